// A unit's AdapterObject: its creation, the control device with its name and link, and the
// reference count that decides when the unit's objects are deleted.
#include "AdapterObject.h"
#include "DriverGlobals.h"
#include "PoolNew.h"
#include "PoolTags.h"

// Shared constant objects whose address, stored in an extension's kind field, tells the two device
// types apart.
constinit const PortClassDeviceKind g_PortClassDeviceKind;
constinit const ControlDeviceKind g_ControlDeviceKind;

namespace {

// Unit number n uses slot n - 1 of g_Driver.units, so the table must have room for kMaxUnits
// entries.
static_assert(kMaxUnits <= kDriverUnitSlots, "every unit number has a slot");

// The rate that both currentRate and wantedRate hold until something else sets them.
constexpr ULONG kDefaultRate = 44100;
// bcdDevice sits at bytes 12 and 13 of the standard USB device descriptor.
constexpr ULONG kDeviceDescriptorBcdOffset = 12;

// Points string at buffer and counts characters up to the first null, stopping at kUnitNameChars;
// Length is in bytes, so a 17-character name gives 34, while MaximumLength covers the whole
// buffer.
void SetCountedString(UNICODE_STRING* string, WCHAR* buffer)
{
    SIZE_T length = 0;
    while (length < kUnitNameChars && buffer[length] != UNICODE_NULL) {
        ++length;
    }
    string->Buffer = buffer;
    string->Length = (USHORT)(length * sizeof(WCHAR));
    string->MaximumLength = (USHORT)(kUnitNameChars * sizeof(WCHAR));
}

} // namespace

USHORT BcdDeviceOf(const UsbDevice* usbDevice)
{
    // A descriptor shorter than 14 bytes cannot hold the field, so the answer is 0, as it is
    // without a descriptor.
    if (usbDevice->deviceDescriptor == nullptr ||
        usbDevice->deviceDescriptorLength < kDeviceDescriptorBcdOffset + 2) {
        return 0;
    }
    const UCHAR* bytes = usbDevice->deviceDescriptor;
    // Little-endian: bytes 0x10 and 0x01 give 0x0110.
    return (USHORT)(bytes[kDeviceDescriptorBcdOffset] | (bytes[kDeviceDescriptorBcdOffset + 1] << 8));
}

AdapterObject* AdapterObjectCreate(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    AdapterObject* adapter = new (NonPagedPoolNx, kTagAdapter) AdapterObject();
    if (adapter == nullptr) {
        return nullptr;
    }
    adapter->driverObject = driverObject;
    adapter->physicalDeviceObject = physicalDeviceObject;
    adapter->busTarget = physicalDeviceObject;
    // The count starts at 0; ReferenceLiveUnit adds nothing while it is 0, and ReleaseAdapter
    // frees the object when a decrement brings it back to 0.
    adapter->referenceCount = 0;
    // Both events start signalled, so the first waiter on either passes at once; as
    // synchronization events, each signal lets exactly one waiter through.
    KeInitializeEvent(&adapter->requestGate, SynchronizationEvent, TRUE);
    KeInitializeEvent(&adapter->releaseLock, SynchronizationEvent, TRUE);

    UsbDevice* usbDevice = &adapter->usbDevice;
    usbDevice->physicalDeviceObject = physicalDeviceObject;
    SetUnitState(usbDevice, UnitNotStarted);
    KeInitializeEvent(&usbDevice->deviceMutex, SynchronizationEvent, TRUE);
    DeviceParamBlockInitialize(&usbDevice->paramBlock, usbDevice);
    WorkerThreadInit(&usbDevice->midiWorker);
    usbDevice->midiWorker.owner = usbDevice;
    MidiOutPipeInitialize(&usbDevice->midiOut, usbDevice, &usbDevice->midiOutPipe);
    MidiInPipeInitialize(&usbDevice->midiIn, usbDevice, &usbDevice->midiInPipe);
    TickTimerInit(&adapter->tickTimer, adapter);
    TimerResolutionInit(&usbDevice->timerUse);

    ConfigBinding* binding = &usbDevice->binding;
    KeInitializeSpinLock(&binding->bindingLock);
    binding->owner = usbDevice;
    KIRQL oldIrql;
    KeAcquireSpinLock(&binding->bindingLock, &oldIrql);
    binding->settingsService.function = SettingsService;
    binding->settingsService.context = g_Driver.settings;
    KeReleaseSpinLock(&binding->bindingLock, oldIrql);
    binding->settings = g_Driver.settings;
    binding->highSpeed = 0;
    binding->currentRate = kDefaultRate;
    binding->wantedRate = kDefaultRate;
    return adapter;
}

NTSTATUS CreateControlDevice(AdapterObject* adapter)
{
    PAGED_CODE();
    // Tries numbers 1 to kMaxUnits in order; IoCreateDevice fails for a name that another unit's
    // control device already holds, and any failure moves on to the next number. With units 001
    // and 002 present, the third unit gets 003 and index 2.
    for (ULONG number = 1; number <= kMaxUnits; ++number) {
        NTSTATUS status = RtlStringCchPrintfW(adapter->controlDeviceNameBuffer, kUnitNameChars,
                                              L"\\Device\\%s%03d", UNIT_BASE_NAME, number);
        if (NT_SUCCESS(status)) {
            status = RtlStringCchPrintfW(adapter->controlLinkNameBuffer, kUnitNameChars,
                                         L"\\DosDevices\\%s%03d", UNIT_BASE_NAME, number);
        }
        // A formatting failure ends the search at once instead of trying another number.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        SetCountedString(&adapter->controlDeviceName, adapter->controlDeviceNameBuffer);
        SetCountedString(&adapter->controlLinkName, adapter->controlLinkNameBuffer);

        PDEVICE_OBJECT controlDevice = nullptr;
        status = IoCreateDevice(adapter->driverObject, kDeviceExtensionSize, &adapter->controlDeviceName,
                                FILE_DEVICE_UNKNOWN, 0, FALSE, &controlDevice);
        if (!NT_SUCCESS(status)) {
            continue;
        }
        DeviceExtensionPart* part = ExtensionPartOf(controlDevice);
        part->kind = &g_ControlDeviceKind;
        KIRQL oldIrql;
        // The extension and the units table are published together under the adapter lock, the
        // same lock that ReferenceUnitOf and DeleteControlDevice take.
        KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
        part->adapter = adapter;
        g_Driver.units[number - 1] = adapter;
        KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
        controlDevice->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
        // Clearing the initializing flag lets requests reach the new device.
        controlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        adapter->controlDevice = controlDevice;
        // Counted only on success, so AnotherUnitNumberFree compares only control devices that
        // were actually created.
        InterlockedIncrement(&g_Driver.numberedUnits);
        adapter->unitIndex = number - 1;
        adapter->usbDevice.unitIndex = (USHORT)(number - 1);
        return STATUS_SUCCESS;
    }
    // Reached only when every number from 1 to kMaxUnits failed.
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "%ws: no free unit number, %u units run already\n",
               UNIT_BASE_NAME, kMaxUnits);
    return STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS CreateControlLink(AdapterObject* adapter)
{
    PAGED_CODE();
    // The link needs the device's name, which only a created control device has.
    if (adapter->controlDevice == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&adapter->controlLinkName, &adapter->controlDeviceName);
    if (NT_SUCCESS(status)) {
        adapter->controlLinkCreated = TRUE;
    }
    return status;
}

void DeleteControlDevice(AdapterObject* adapter)
{
    PDEVICE_OBJECT controlDevice = adapter->controlDevice;
    if (controlDevice == nullptr) {
        return;
    }
    // The link goes first, so no user-mode open can reach the device through it.
    if (adapter->controlLinkCreated) {
        IoDeleteSymbolicLink(&adapter->controlLinkName);
        adapter->controlLinkCreated = FALSE;
    }
    // From here on no CREATE finds the unit through its control device.
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    ExtensionPartOf(controlDevice)->adapter = nullptr;
    // The slot is cleared only if it still names this object.
    if (g_Driver.units[adapter->unitIndex] == adapter) {
        g_Driver.units[adapter->unitIndex] = nullptr;
    }
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    // The device is deleted outside the spin lock, and the count of numbered units drops only
    // after that deletion.
    adapter->controlDevice = nullptr;
    IoDeleteDevice(controlDevice);
    InterlockedDecrement(&g_Driver.numberedUnits);
}

BOOLEAN AnotherUnitNumberFree()
{
    // An interlocked read of the count; the answer may change once the call returns.
    return InterlockedCompareExchange(&g_Driver.numberedUnits, 0, 0) < (LONG)kMaxUnits;
}

AdapterObject* ReferenceLiveUnit(AdapterObject* adapter)
{
    AdapterObject* referenced = nullptr;
    if (adapter != nullptr) {
        // At zero the object is being freed; its release clears the extension under this lock.
        LONG count = InterlockedCompareExchange(&adapter->referenceCount, 0, 0);
        // A compare-exchange loop that raises the count only from a positive value: with 2 it
        // tries 2 to 3; if another thread moved it to 1 meanwhile, seen is 1 and the next try is 1
        // to 2; once seen is 0 the loop stops and returns nullptr.
        while (count > 0 && referenced == nullptr) {
            LONG seen = InterlockedCompareExchange(&adapter->referenceCount, count + 1, count);
            referenced = seen == count ? adapter : nullptr;
            count = seen;
        }
    }
    return referenced;
}

AdapterObject* ReferenceUnitOf(PDEVICE_OBJECT deviceObject, BOOLEAN* named)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    AdapterObject* adapter = ExtensionPartOf(deviceObject)->adapter;
    AdapterObject* referenced = ReferenceLiveUnit(adapter);
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    *named = adapter != nullptr;
    return referenced;
}

AdapterObject* ReferenceUnitToOpen(PDEVICE_OBJECT deviceObject, BOOLEAN* named)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    AdapterObject* adapter = ExtensionPartOf(deviceObject)->adapter;
    // A queried stop counts the object's references under this lock: an open either was counted
    // or takes no reference at all (a refused open's passing one would keep the unit's number
    // past the stop).
    AdapterObject* referenced = nullptr;
    // Once a stop was queried no reference is taken, though *named still reports the unit.
    if (adapter != nullptr && InterlockedCompareExchange(&adapter->stopQueried, 0, 0) == 0) {
        referenced = ReferenceLiveUnit(adapter);
    }
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    *named = adapter != nullptr;
    return referenced;
}

LONG MarkStopQueried(AdapterObject* adapter)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    // The flag is set and the count read under the lock that ReferenceUnitToOpen holds, so the
    // count returned includes every open that got past the flag.
    InterlockedExchange(&adapter->stopQueried, 1);
    LONG references = InterlockedCompareExchange(&adapter->referenceCount, 0, 0);
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    return references;
}

void AdapterAddRef(AdapterObject* adapter)
{
    // Unlike ReferenceLiveUnit, this raises the count from any value, including 0.
    InterlockedIncrement(&adapter->referenceCount);
}

void ReleaseAdapter(AdapterObject* adapter)
{
    // Only the decrement that reaches 0 goes on; every earlier one returns at once.
    if (InterlockedDecrement(&adapter->referenceCount) > 0) {
        return;
    }
    // The control device goes first, which clears its extension and its units slot under the
    // adapter lock.
    DeleteControlDevice(adapter);
    if (adapter->portClassDevice != nullptr) {
        // The port class device's CREATE and CLOSE no longer find the freed object.
        KIRQL oldIrql;
        KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
        DeviceExtensionPart* part = ExtensionPartOf(adapter->portClassDevice);
        // Cleared only while the extension still names this object.
        if (part->adapter == adapter) {
            part->adapter = nullptr;
        }
        KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
        // Drops one reference on the port class device and forgets the pointer.
        ObDereferenceObject(adapter->portClassDevice);
        adapter->portClassDevice = nullptr;
    }
    // References the unit's stop has not dropped go with the unit.
    DeviceParamBlockRelease(&adapter->usbDevice.paramBlock);
    // The object came from a placement new, so its destructor runs explicitly before the pool
    // memory is returned with the tag it was allocated with.
    adapter->~AdapterObject();
    ExFreePoolWithTag(adapter, kTagAdapter);
}
