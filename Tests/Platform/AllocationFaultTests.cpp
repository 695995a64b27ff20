// The low-resources simulation: every kind of allocation the platform makes for a driver fails
// when asked to, cleanly, and is attributed to the caller's line; the counted sweep numbers the
// allocations of a scope of files and fails the chosen one.
#include "Platform/Nt/AllocationFaultHost.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/IoHost.h"
#include "Platform/Usb/Usb.h"
#include "Sim/Core/Process.h"
#include "Tests/Platform/IoTestDriver.h"
#include "Tests/Support/UserBuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace IoTest {
namespace {

using Platform::AllocationKind;

// A device control code that the test driver refuses, so a request built with it completes inside
// IoCallDriver.
constexpr ULONG kUnknownCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xFFF, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The thread ends at once. The thread case only creates it, then waits for it to finish.
void NoThread(PVOID)
{
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Opens or creates a key under SOFTWARE: whether a handle was had (and closed again).
bool KeyHandle(bool create)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Registry\\Machine\\SOFTWARE\\FaultKey");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    // A volatile key is used for the create case. In Cases, ZwOpenKey comes after ZwCreateKey, so
    // the key exists by the time it is opened.
    NTSTATUS status =
        create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr)
               : ZwOpenKey(&key, KEY_READ, &attributes);
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
    if (NT_SUCCESS(status)) {
        ZwClose(key);
    }
    return NT_SUCCESS(status);
}

// A configuration of one interface without endpoints, as USBD_CreateConfigurationRequest takes.
struct OneInterfaceConfiguration
{
    // The interface descriptor follows the configuration directly, and wTotalLength covers both.
    USB_CONFIGURATION_DESCRIPTOR configuration;
    USB_INTERFACE_DESCRIPTOR interface;
};

// Makes a target device whose driver key path is set. The IoRequest case and the
// IoOpenDeviceRegistryKey case use it. Every pending failure and any sweep are cleared on
// destruction, so no armed failure reaches the next test.
class AllocationFaults : public DriverFixture
{
protected:
    AllocationFaults()
    {
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &target), STATUS_SUCCESS);
        Platform::SetDeviceRegistryKeyPath(target, PLUGPLAY_REGKEY_DRIVER,
                                           L"\\Registry\\Machine\\SYSTEM\\Drivers\\Fault\\0000");
    }
    ~AllocationFaults() override
    {
        IoDeleteDevice(target);
        // A count of 0 disarms the kind.
        for (size_t kind = 0; kind < size_t(AllocationKind::Count); ++kind) {
            Platform::AllocationFailNext(AllocationKind(kind), 0);
        }
        Platform::AllocationSweepStop();
    }

    // One allocation of each kind made as a driver makes it: answers whether it was had, and
    // gives back what it got.
    struct Case
    {
        AllocationKind kind;
        const char* routine;
        std::function<bool()> allocate;
    };

    // Each case frees what it got, so that a failure leaves nothing behind and the outstanding
    // pool for the tag returns to zero. Each case returns true only when its allocation was had.
    std::vector<Case> Cases()
    {
        return {
            {AllocationKind::Pool, "ExAllocatePoolWithTag",
             [] {
                 PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'tlaF');
                 if (p != nullptr) {
                     ExFreePoolWithTag(p, 'tlaF');
                 }
                 return p != nullptr;
             }},
            {AllocationKind::ContiguousMemory, "MmAllocateContiguousMemory",
             [] {
                 PHYSICAL_ADDRESS highest;
                 // All bits set puts no upper bound on the physical address.
                 highest.QuadPart = -1;
                 PVOID p = MmAllocateContiguousMemory(PAGE_SIZE, highest);
                 if (p != nullptr) {
                     MmFreeContiguousMemory(p);
                 }
                 return p != nullptr;
             }},
            {AllocationKind::Irp, "IoAllocateIrp",
             [] {
                 PIRP irp = IoAllocateIrp(2, FALSE);
                 if (irp != nullptr) {
                     IoFreeIrp(irp);
                 }
                 return irp != nullptr;
             }},
            {AllocationKind::IoRequest, "IoBuildDeviceIoControlRequest",
             [this] {
                 KEVENT done;
                 KeInitializeEvent(&done, NotificationEvent, FALSE);
                 IO_STATUS_BLOCK status;
                 // The event and status block are on this frame. The request is expected to
                 // complete within IoCallDriver, before the lambda returns.
                 PIRP irp = IoBuildDeviceIoControlRequest(kUnknownCode, target, nullptr, 0, nullptr, 0, FALSE,
                                                          &done, &status);
                 if (irp != nullptr) {
                     // The test driver refuses the code and completes the request.
                     IoCallDriver(target, irp);
                 }
                 return irp != nullptr;
             }},
            {AllocationKind::Mdl, "IoAllocateMdl",
             [] {
                 UCHAR buffer[64];
                 PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
                 if (mdl != nullptr) {
                     IoFreeMdl(mdl);
                 }
                 return mdl != nullptr;
             }},
            {AllocationKind::Mapping, "MmMapLockedPagesSpecifyCache",
             [this] {
                 // The buffer lives in the client process's address space, so that process is made
                 // current for the probe and lock. This case allocates an MDL before the mapping,
                 // which is why the sweep expects one MDL more than the cases list.
                 Sim::ProcessScope scope(client);
                 TestSupport::UserBuffer<UCHAR> buffer(client, 64);
                 PMDL mdl = IoAllocateMdl(buffer.get(), 64, FALSE, FALSE, nullptr);
                 MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
                 PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
                 MmUnlockPages(mdl);
                 IoFreeMdl(mdl);
                 return system != nullptr;
             }},
            {AllocationKind::Thread, "PsCreateSystemThread",
             [] {
                 HANDLE handle = nullptr;
                 NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                        NoThread, nullptr);
                 EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
                 if (handle != nullptr) {
                     PVOID thread = nullptr;
                     // The thread object is referenced before its handle is closed, so that the
                     // wait still has an object to wait on.
                     ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                               nullptr);
                     ZwClose(handle);
                     KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
                     ObDereferenceObject(thread);
                 }
                 return NT_SUCCESS(status) && handle != nullptr;
             }},
            {AllocationKind::DeviceObject, "IoCreateDevice",
             [this] {
                 PDEVICE_OBJECT device = nullptr;
                 NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                 EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
                 if (device != nullptr) {
                     IoDeleteDevice(device);
                 }
                 return NT_SUCCESS(status) && device != nullptr;
             }},
            {AllocationKind::SymbolicLink, "IoCreateSymbolicLink",
             [] {
                 UNICODE_STRING link;
                 UNICODE_STRING target;
                 RtlInitUnicodeString(&link, L"\\DosDevices\\FaultLink");
                 RtlInitUnicodeString(&target, L"\\Device\\FaultTarget");
                 NTSTATUS status = IoCreateUnprotectedSymbolicLink(&link, &target);
                 EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
                 if (NT_SUCCESS(status)) {
                     IoDeleteSymbolicLink(&link);
                 }
                 return NT_SUCCESS(status);
             }},
            {AllocationKind::UsbdRequest, "USBD_CreateConfigurationRequest",
             [] {
                 OneInterfaceConfiguration descriptor = {};
                 descriptor.configuration.bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
                 descriptor.configuration.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
                 descriptor.configuration.wTotalLength = sizeof(descriptor);
                 descriptor.configuration.bNumInterfaces = 1;
                 descriptor.interface.bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
                 descriptor.interface.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
                 // Starts non-zero so that a failed request can be checked to have written 0 into
                 // size.
                 USHORT size = 0xFFFF;
                 PURB urb = USBD_CreateConfigurationRequest(&descriptor.configuration, &size);
                 if (urb != nullptr) {
                     ExFreePool(urb);
                 } else {
                     EXPECT_EQ(size, 0u);
                 }
                 return urb != nullptr;
             }},
            {AllocationKind::RegistryKey, "ZwCreateKey", [] { return KeyHandle(true); }},
            {AllocationKind::RegistryKey, "ZwOpenKey", [] { return KeyHandle(false); }},
            {AllocationKind::RegistryKey, "IoOpenDeviceRegistryKey",
             [this] {
                 HANDLE key = nullptr;
                 NTSTATUS status = IoOpenDeviceRegistryKey(target, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
                 EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
                 if (NT_SUCCESS(status)) {
                     ZwClose(key);
                 }
                 return NT_SUCCESS(status);
             }},
        };
    }

    PDEVICE_OBJECT target = nullptr; // the I/O request's device
};

// Fail count 1 takes exactly the next allocation of that kind: it fails once, and the one after is
// had again.
TEST_F(AllocationFaults, EachKindFailsWhenAskedAndIsHadAgainAfter)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(Platform::AllocationKindName(c.kind));
        EXPECT_TRUE(c.allocate());
        Platform::AllocationFailNext(c.kind, 1);
        EXPECT_FALSE(c.allocate());
        EXPECT_TRUE(c.allocate());
    }
    EXPECT_EQ(Platform::PoolOutstandingForTag('tlaF').allocations, 0u);
}

TEST_F(AllocationFaults, AFailureByKindCanBeKeptToTheCallersFiles)
{
    // A failure kept to another file leaves this file's allocation of that kind unaffected.
    Platform::AllocationFailNext(AllocationKind::Irp, 1, "Elsewhere.cpp");
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    IoFreeIrp(irp);
    Platform::AllocationFailNext(AllocationKind::Irp, 1, "AllocationFaultTests.cpp");
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
}

TEST_F(AllocationFaults, TheSweepCountsEachKindAtTheCallersLineAndFailsTheChosenOne)
{
    std::vector<Case> cases = Cases();
    // Ordinal 0 counts and records sites without failing any, so every case is expected to succeed
    // here.
    Platform::AllocationSweepStart("AllocationFaultTests.cpp", 0);
    for (const Case& c : cases) {
        EXPECT_TRUE(c.allocate());
    }
    std::vector<Platform::AllocationSite> sites = Platform::AllocationSweepSites();
    // Each allocation attributed to this file, once: the pool that an MDL, a contiguous block,
    // a URB or a key object is made of, and the keys a device key's open makes on its way, are
    // not counted again (the mapping's case allocates an MDL too).
    std::map<AllocationKind, int> counts;
    for (const Platform::AllocationSite& site : sites) {
        EXPECT_NE(site.file.find("AllocationFaultTests.cpp"), std::string::npos);
        EXPECT_GT(site.line, 0u);
        counts[site.kind]++;
    }
    std::map<AllocationKind, int> expected;
    for (const Case& c : cases) {
        expected[c.kind]++;
    }
    expected[AllocationKind::Mdl]++;
    EXPECT_EQ(counts, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::AllocationKindName(c.kind));
        ULONG ordinal = 0;
        // The search stops at the first site of the same kind and routine. For the MDL case, that
        // is its own IoAllocateMdl and not the later one in the mapping case. ZwCreateKey and
        // ZwOpenKey share a kind and are told apart by routine. The ordinal is 1-based.
        for (size_t i = 0; i < sites.size() && ordinal == 0; ++i) {
            if (sites[i].kind == c.kind && sites[i].routine == c.routine) {
                ordinal = ULONG(i + 1);
            }
        }
        ASSERT_NE(ordinal, 0u);
        // Run again, all cases in order, failing that allocation only.
        Platform::AllocationSweepStart("AllocationFaultTests.cpp", ordinal);
        for (const Case& other : cases) {
            bool had = other.allocate();
            // Only the chosen case fails. Every other allocation, including the mapping case's own
            // MDL, is had.
            EXPECT_EQ(had, &other != &c);
        }
        auto failed = Platform::AllocationSweepFailed();
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->kind, c.kind);
        EXPECT_EQ(failed->routine, c.routine);
        // The failure is reported at the same line where the counting pass recorded that site.
        EXPECT_EQ(failed->line, sites[ordinal - 1].line);
    }
    Platform::AllocationSweepStop();
}

} // namespace
} // namespace IoTest
