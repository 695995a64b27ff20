// The COM conventions (the standard unknown, identities, unknown identifiers), the registration
// of power management, and the IRQL rows of port class's routines.
#include "Tests/PortCls/PortClsTestDriver.h"
#include "Platform/Nt/ExHost.h"

#include "Tests/Support/Verifier.h"

#include <functional>
#include <new>

namespace PortClsTest {
namespace {

constexpr ULONG kObjectTag = 0x6A625450; // "PTbj"

// An object with no power interface, counting its destructions.
int destroyed = 0;
class PlainObject : public CUnknown
{
public:
    using CUnknown::CUnknown;
    ~PlainObject() override { ++destroyed; }
};

PlainObject* NewPlain(PUNKNOWN outer = nullptr)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PlainObject), kObjectTag);
    auto object = new (memory) PlainObject(outer);
    object->NonDelegatingAddRef();
    return object;
}

class PortClsCom : public PortClsFixture
{
};

TEST_F(PortClsCom, TheStandardUnknownCountsAndDeletesAtZero)
{
    destroyed = 0;
    PlainObject* object = NewPlain();
    PVOID unknown = nullptr;
    ASSERT_EQ(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    // The identity answers through the outer unknown, which is the object itself.
    EXPECT_EQ(static_cast<PUNKNOWN>(unknown), object->GetOuterUnknown());
    EXPECT_EQ(static_cast<PUNKNOWN>(unknown)->AddRef(), 3u);
    EXPECT_EQ(static_cast<PUNKNOWN>(unknown)->Release(), 2u);
    EXPECT_EQ(static_cast<PUNKNOWN>(unknown)->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kObjectTag).allocations, 0u);
}

TEST_F(PortClsCom, UnknownIdentifiersAreInvalidParameters)
{
    destroyed = 0;
    PlainObject* object = NewPlain();
    PRESOURCELIST resources = nullptr;
    ASSERT_EQ(PcNewResourceList(&resources, nullptr, NonPagedPoolNx, nullptr, nullptr), STATUS_SUCCESS);
    const GUID* unknownToThem[] = {&IID_IAdapterPowerManagement, &IID_IMiniport, &IID_IPortMidi,
                                   &IID_IDrmAudioStream};
    for (const GUID* iid : unknownToThem) {
        PVOID answer = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(object->NonDelegatingQueryInterface(*iid, &answer), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(answer, nullptr);
        answer = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(resources->QueryInterface(*iid, &answer), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(answer, nullptr);
    }
    PVOID same = nullptr;
    ASSERT_EQ(resources->QueryInterface(IID_IResourceList, &same), STATUS_SUCCESS);
    EXPECT_EQ(same, resources);
    EXPECT_EQ(resources->Release(), 1u);
    EXPECT_EQ(resources->Release(), 0u);
    object->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(PortClsCom, IdentifiersCarryTheirPublishedValues)
{
    EXPECT_EQ(IID_IAdapterPowerManagement.Data1, 0x793417D0u);
    EXPECT_EQ(IID_IResourceList.Data1, 0x22C6AC60u);
    EXPECT_EQ(IID_IUnknown.Data4[0], 0xC0);
    EXPECT_EQ(IID_IUnknown.Data4[7], 0x46);
    EXPECT_TRUE(IsEqualGUIDAligned(IID_IPortMidi, IID_IPortMidi));
    EXPECT_FALSE(IsEqualGUIDAligned(IID_IPortMidi, IID_IMiniportMidi));
    EXPECT_FALSE(IsEqualGUIDAligned(IID_IDmaChannel, IID_IServiceGroup)); // differ in Data1 only
}

TEST_F(PortClsCom, ResourceListsViewTheStartsDescriptors)
{
    CM_RESOURCE_LIST translated = {};
    translated.Count = 1;
    translated.List[0].PartialResourceList.Count = 1;
    translated.List[0].PartialResourceList.PartialDescriptors[0].Type = CmResourceTypeInterrupt;
    PRESOURCELIST resources = nullptr;
    ASSERT_EQ(PcNewResourceList(&resources, nullptr, NonPagedPoolNx, &translated, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(resources->NumberOfEntries(), 1u);
    EXPECT_EQ(resources->NumberOfEntriesOfType(CmResourceTypeInterrupt), 1u);
    EXPECT_EQ(resources->NumberOfEntriesOfType(CmResourceTypeMemory), 0u);
    EXPECT_EQ(resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0),
              &translated.List[0].PartialResourceList.PartialDescriptors[0]);
    EXPECT_EQ(resources->FindTranslatedEntry(CmResourceTypeInterrupt, 1), nullptr);
    EXPECT_EQ(resources->FindUntranslatedEntry(CmResourceTypeInterrupt, 0), nullptr);
    EXPECT_EQ(resources->TranslatedList(), &translated);
    resources->Release();
    EXPECT_EQ(PcNewResourceList(nullptr, nullptr, NonPagedPoolNx, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(PcNewResourceList(&resources, nullptr, NonPagedPoolNx, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(resources, nullptr);
}

TEST_F(PortClsCom, PowerManagementRegistration)
{
    destroyed = 0;
    PlainObject* object = NewPlain();
    // An object without the interface answers its own status and is not kept.
    EXPECT_EQ(PcRegisterAdapterPowerManagement(object->GetOuterUnknown(), fdo), STATUS_INVALID_PARAMETER);
    object->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
    // The start registers the adapter; a second registration is refused and takes no reference.
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    auto extension = reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                                         PORT_CLASS_DEVICE_EXTENSION_SIZE);
    auto adapter = static_cast<PADAPTERPOWERMANAGEMENT>(extension->adapter);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(adapter, fdo), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(adapter->AddRef(), 2u); // port class's reference and this one
    adapter->Release();
    // A device that is not port class's is a broken rule.
    ExpectVerifierFailure([&] { PcRegisterAdapterPowerManagement(adapter, pdo); },
                          "DRIVER_VERIFIER_DETECTED_VIOLATION", "PortClsComAndRulesTests.cpp");
}

struct IrqlCase
{
    const char* name;
    KIRQL irql;
    std::function<void(PortClsFixture&)> call;
};

class PortClsIrql : public PortClsFixture
{
protected:
    void Raised(KIRQL irql, const std::function<void()>& call)
    {
        KIRQL old;
        KeRaiseIrql(irql, &old);
        try {
            call();
        } catch (...) {
            KeLowerIrql(old);
            throw;
        }
        KeLowerIrql(old);
    }
};

TEST_F(PortClsIrql, RoutinesRefuseTheIrqlTheirRowsForbid)
{
    PRESOURCELIST resources = nullptr;
    // A power request handed straight to port class, as a driver's own dispatch routine would.
    PIRP pnp = IoAllocateIrp(fdo->StackSize, FALSE);
    IoSetNextIrpStackLocation(pnp);
    IoGetCurrentIrpStackLocation(pnp)->MajorFunction = IRP_MJ_POWER;
    IoGetCurrentIrpStackLocation(pnp)->MinorFunction = IRP_MN_POWER_SEQUENCE;
    const std::pair<const char*, std::function<void()>> passiveOnly[] = {
        {"PcInitializeAdapterDriver",
         [&] {
             PcInitializeAdapterDriver(adapterDriver, nullptr, adapterDriver->DriverExtension->AddDevice);
         }},
        {"PcAddAdapterDevice", [&] { PcAddAdapterDevice(adapterDriver, nullptr, nullptr, 1, 0); }},
        {"PcRegisterAdapterPowerManagement", [&] { PcRegisterAdapterPowerManagement(nullptr, fdo); }},
        {"PcNewResourceList",
         [&] { PcNewResourceList(&resources, nullptr, NonPagedPoolNx, nullptr, nullptr); }},
        {"PcDispatchIrp(PnP or power)", [&] { PcDispatchIrp(fdo, pnp); }},
    };

    for (const auto& [name, call] : passiveOnly) {
        ExpectVerifierFailure([&] { Raised(APC_LEVEL, call); }, "IRQL_NOT_LESS_OR_EQUAL");
        ExpectVerifierFailure([&] { Raised(APC_LEVEL, call); }, name);
    }
    IoFreeIrp(pnp);
    if (resources != nullptr) {
        resources->Release();
    }
    // Creates may come at DISPATCH_LEVEL; only above it is reported.
    Raised(DISPATCH_LEVEL, [&] { EXPECT_EQ(SendFileRequest(IRP_MJ_CLOSE), STATUS_SUCCESS); });
}

} // namespace
} // namespace PortClsTest
