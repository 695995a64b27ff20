// The adapter-common object with its two interfaces and its non-delegating unknown.
#include "AdapterCommon.h"
#include "PoolNew.h"
#include "PoolTags.h"
#include "UnitLifecycle.h"

// The private interface's identifier, the driver's own.
extern const GUID kIidAdapterCommon = {
    0x5b0d8e21, 0x4c7a, 0x4f36, {0x9e, 0x14, 0x7a, 0x2c, 0x63, 0xd9, 0x18, 0x4b}};

namespace {

// The unknown that answers for both interfaces.
class AdapterUnknown
{
public:
    // The non-delegating methods that the forwarding IUnknown methods fall back to when the object
    // has no outer unknown.
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
};

// One reference count serves both interfaces; the object frees itself when the count reaches zero,
// and its destructor runs the unit's teardown, so that count decides how long the unit lives.
class AdapterCommon final : public IAdapterCommon, public IAdapterPowerManagement, public AdapterUnknown
{
public:
    // The count starts at 0: the first reference comes from the query in AdapterCommonCreate,
    // which brings it to 1.
    explicit AdapterCommon(PUNKNOWN outer) : outer_(outer), references_(0) {}

    // Both interfaces forward to the outer unknown, which is this object's own unknown when
    // nobody aggregates it.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override
    {
        return outer_ != nullptr ? outer_->QueryInterface(iid, object)
                                 : NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef();
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease();
    }

    NTSTATUS Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject) override
    {
        UNREFERENCED_PARAMETER(resourceList);
        adapter_ = ExtensionPartOf(deviceObject)->adapter;
        powerState_ = PowerDeviceD0;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override
    {
        if (adapter_ != nullptr) {
            UnitPowerChange(adapter_, &powerState_, newState.DeviceState);
        }
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newState) override
    {
        DEVICE_POWER_STATE state = newState.DeviceState;
        // Only D0 through D3 are accepted; any other device state gets STATUS_NOT_IMPLEMENTED.
        return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override
    {
        capabilities->SurpriseRemovalOK = TRUE;
        return STATUS_SUCCESS;
    }

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override
    {
        // IUnknown and the private identifier both answer the IAdapterCommon pointer, so that
        // pointer also serves as the object's unknown when it is cast to PUNKNOWN for port class.
        if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, kIidAdapterCommon)) {
            *object = static_cast<IAdapterCommon*>(this);
        } else if (IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement)) {
            *object = static_cast<IAdapterPowerManagement*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        // Each successful query hands out a counted reference; a failed one sets *object to
        // nullptr and takes none.
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    ULONG NonDelegatingAddRef() override { return (ULONG)InterlockedIncrement(&references_); }
    ULONG NonDelegatingRelease() override
    {
        // When the count reaches 0 the object destroys itself and returns its memory with the tag
        // it was allocated with; no member may be touched after that.
        LONG references = InterlockedDecrement(&references_);
        if (references == 0) {
            this->~AdapterCommon();
            ExFreePoolWithTag(this, kTagCommon);
        }
        return (ULONG)references;
    }

    // The last reference: the unit goes with it.
    ~AdapterCommon()
    {
        // adapter_ is set only by Init, so an object that never got that far tears nothing down.
        if (adapter_ != nullptr) {
            UnitTeardown(adapter_);
        }
    }

private:
    PUNKNOWN outer_;
    volatile LONG references_;
    AdapterObject* adapter_ = nullptr;
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
};

} // namespace

NTSTATUS AdapterCommonCreate(PDEVICE_OBJECT deviceObject, PRESOURCELIST resourceList, IAdapterCommon** common)
{
    PAGED_CODE();
    *common = nullptr;
    AdapterObject* adapter = ExtensionPartOf(deviceObject)->adapter;
    // No outer unknown: every QueryInterface, AddRef and Release goes to this object's own
    // non-delegating methods.
    AdapterCommon* object = new (NonPagedPoolNx, kTagCommon) AdapterCommon(nullptr);
    if (object == nullptr) {
        // Nothing will release the unit later: it goes now.
        UnitTeardown(adapter);
        return STATUS_UNSUCCESSFUL;
    }
    IAdapterCommon* created = nullptr;
    // Takes the creation reference, bringing the count from 0 to 1.
    NTSTATUS status = object->NonDelegatingQueryInterface(kIidAdapterCommon, (PVOID*)&created);
    if (!NT_SUCCESS(status)) {
        UnitTeardown(adapter);
        // adapter_ is still null here, so the destructor runs no second teardown after the
        // explicit one above.
        object->~AdapterCommon();
        ExFreePoolWithTag(object, kTagCommon);
        return STATUS_UNSUCCESSFUL;
    }
    status = created->Init(resourceList, deviceObject);
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(static_cast<PUNKNOWN>(created), deviceObject);
    }
    if (!NT_SUCCESS(status)) {
        // The last reference runs the teardown.
        created->Release();
        return STATUS_UNSUCCESSFUL;
    }
    // The unit keeps the interface pointer, and the caller receives the same pointer together with
    // the creation reference.
    adapter->adapterCommon = created;
    *common = created;
    return STATUS_SUCCESS;
}
