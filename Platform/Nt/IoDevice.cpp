// Device objects: creation and deletion, device stacks, and the device database that guards
// them. A device object is an object of the object manager: IoDeleteDevice drops the creation
// reference, and the device is freed once no open file and no other reference holds it.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/IoHost.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace Platform {

namespace {

// Both extensions in a device body start at multiples of this. It must be a power of two for
// AlignUp's mask to work.
constexpr size_t kDeviceAlignment = 16;

// Rounds up to the next multiple of 16. For example, 40 becomes 48, and 48 stays 48.
size_t AlignUp(size_t value)
{
    return (value + kDeviceAlignment - 1) & ~(kDeviceAlignment - 1);
}

// Delete callback of the Device object type, run when the last object reference goes. It frees the
// platform data and drops the driver reference that IoCreateDevice took.
void DeleteDevice(PVOID body)
{
    auto device = static_cast<PDEVICE_OBJECT>(body);
    delete IopDeviceData(device);
    device->DeviceObjectExtension->PlatformDeviceData = nullptr;
    if (device->DriverObject != nullptr) {
        ObDereferenceObject(device->DriverObject);
    }
}

} // namespace

// A single mutex, built on first use, that guards the namespace, the drivers' device lists,
// attachment links and devices' ReferenceCount.
std::mutex& IopDatabaseLock()
{
    static std::mutex lock;
    return lock;
}

// A routine with its own IRQL rule is checked by that rule. Any other routine must run at exactly
// PASSIVE_LEVEL.
void IopRequirePassiveLevel(const char* routine, const std::source_location& where)
{
    if (FindIrqlRule(routine)) {
        CheckIrql(routine, where);
    } else {
        CheckIrqlRange(routine, PASSIVE_LEVEL, PASSIVE_LEVEL, where); // an entry point of the simulation
    }
}

POBJECT_TYPE IopDeviceObjectType()
{
    // Created once, on the first call. Every device object is an object of this type and is freed
    // through DeleteDevice.
    static POBJECT_TYPE type = CreateObjectType({"Device", DeleteDevice, nullptr});
    return type;
}

// Reads the pointer that IoCreateDevice stored in the DEVOBJ_EXTENSION. DeleteDevice sets it to
// null.
IoDeviceData* IopDeviceData(PDEVICE_OBJECT device)
{
    return static_cast<IoDeviceData*>(device->DeviceObjectExtension->PlatformDeviceData);
}

// Removes the device from its driver's singly linked DeviceObject list. Callers hold the database
// lock. A device that is not found leaves the list untouched, and NextDevice is cleared either
// way.
void IopUnlinkDevice(PDEVICE_OBJECT device)
{
    // Walking a pointer to the link, rather than to the node, lets the list head and an inner
    // NextDevice be rewritten the same way.
    PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
    while (*link != nullptr && *link != device) {
        link = &(*link)->NextDevice;
    }
    if (*link == device) {
        *link = device->NextDevice;
    }
    device->NextDevice = nullptr;
}

namespace {

// Callbacks that run when a device loses its last open-file reference, each keyed by an id so it
// can be removed later.
struct ClosedHooks
{
    std::mutex lock;
    // Ids start at 1 and only increase, so a removed id is not given out again.
    uint64_t next = 1;
    std::vector<std::pair<uint64_t, std::function<void(PDEVICE_OBJECT)>>> hooks;
};

ClosedHooks& DeviceClosedHooks()
{
    static ClosedHooks hooks;
    return hooks;
}

} // namespace

// Returns the id that RemoveDeviceClosedHook takes. For example, the first hook gets 1 and the
// second gets 2.
uint64_t AddDeviceClosedHook(std::function<void(PDEVICE_OBJECT device)> hook)
{
    ClosedHooks& hooks = DeviceClosedHooks();
    std::lock_guard<std::mutex> lock(hooks.lock);
    hooks.hooks.emplace_back(hooks.next, std::move(hook));
    return hooks.next++;
}

// Removes every entry with that id. An unknown id does nothing.
void RemoveDeviceClosedHook(uint64_t id)
{
    ClosedHooks& hooks = DeviceClosedHooks();
    std::lock_guard<std::mutex> lock(hooks.lock);
    std::erase_if(hooks.hooks, [id](const auto& entry) { return entry.first == id; });
}

// Drops one open-file count (ReferenceCount) and one object reference on the device. When the
// count reaches zero, a deleted device leaves its driver's list and every closed hook runs.
void IopReleaseDeviceForFile(PDEVICE_OBJECT device)
{
    bool last;
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        device->ReferenceCount--;
        last = device->ReferenceCount == 0;
        // IoDeleteDevice leaves the device linked while files are open, so the last close unlinks
        // it here.
        if (last && (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)) {
            IopUnlinkDevice(device);
        }
    }
    // Dropped outside the database lock, because this can be the last reference and run
    // DeleteDevice.
    ObDereferenceObject(device);
    if (!last) {
        return;
    }
    // Hooks are copied under their lock and called after it is released, so a hook can add or
    // remove hooks without waiting on that mutex.
    std::vector<std::function<void(PDEVICE_OBJECT)>> calls;
    {
        ClosedHooks& hooks = DeviceClosedHooks();
        std::lock_guard<std::mutex> lock(hooks.lock);
        for (const auto& entry : hooks.hooks) {
            calls.push_back(entry.second);
        }
    }
    for (const auto& call : calls) {
        call(device);
    }
}

// Stores a device or driver registry key path in the platform data. Any other `which` is reported
// and stores nothing.
void SetDeviceRegistryKeyPath(PDEVICE_OBJECT device, ULONG which, PCWSTR path)
{
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    IoDeviceData* data = IopDeviceData(device);
    if (which == PLUGPLAY_REGKEY_DEVICE) {
        data->deviceKeyPath = IopString(path);
    } else if (which == PLUGPLAY_REGKEY_DRIVER) {
        data->driverKeyPath = IopString(path);
    } else {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "SetDeviceRegistryKeyPath: `which` is PLUGPLAY_REGKEY_DEVICE or PLUGPLAY_REGKEY_DRIVER",
                     std::source_location::current());
    }
}

} // namespace Platform

using namespace Platform;

// Builds one object body: the DEVICE_OBJECT, then the device extension, then the DEVOBJ_EXTENSION,
// each starting on a 16-byte boundary. On success the device is named if asked, put at the head of
// its driver's list, and left DO_DEVICE_INITIALIZING.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject, const std::source_location& where)
{
    IopRequirePassiveLevel("IoCreateDevice", where);
    if (DriverObject == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    if (AllocationRefused(AllocationKind::DeviceObject, "IoCreateDevice", where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string name;
    // A null or empty name gives an unnamed device, unless FILE_AUTOGENERATED_DEVICE_NAME asks for
    // a generated one.
    if (DeviceName != nullptr && DeviceName->Length != 0) {
        // Length counts bytes, so an odd count cannot be whole WCHARs. For example, a Length of 7
        // is rejected.
        if (DeviceName->Buffer == nullptr || DeviceName->Length % sizeof(WCHAR) != 0) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        name = IopString(DeviceName);
        if (name[0] != u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }

    // Example: if DEVICE_OBJECT rounds to S bytes and DeviceExtensionSize is 20, the device
    // extension starts at S and the DEVOBJ_EXTENSION at S + 32.
    size_t extensionOffset = AlignUp(sizeof(DEVICE_OBJECT));
    size_t deviceExtensionOffset = extensionOffset + AlignUp(DeviceExtensionSize);
    auto body = static_cast<PUCHAR>(
        CreateObject(IopDeviceObjectType(), deviceExtensionOffset + sizeof(DEVOBJ_EXTENSION)));
    if (body == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto device = reinterpret_cast<PDEVICE_OBJECT>(body);
    auto extension = reinterpret_cast<PDEVOBJ_EXTENSION>(body + deviceExtensionOffset);
    auto data = new IoDeviceData;
    extension->Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
    extension->Size = sizeof(DEVOBJ_EXTENSION);
    extension->DeviceObject = device;
    extension->PlatformDeviceData = data;

    device->Type = IO_TYPE_DEVICE;
    // Counts the device object and the unrounded extension, leaving out the padding and the
    // DEVOBJ_EXTENSION, cut to 16 bits.
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // Paired with the ObDereferenceObject in DeleteDevice, so the driver object outlives each of
    // its devices.
    ObReferenceObject(DriverObject);
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    // A zero size gets a null DeviceExtension.
    device->DeviceExtension = DeviceExtensionSize != 0 ? body + extensionOffset : nullptr;
    device->DeviceType = DeviceType;
    // Starts at 1 for a device on its own. IoAttachDeviceToDeviceStack raises it to one more than
    // the device it lands on.
    device->StackSize = 1;
    device->DeviceObjectExtension = extension;
    InitializeListHead(&device->Queue.ListEntry);
    InitializeListHead(&device->DeviceQueue.DeviceListHead);
    KeInitializeSpinLock(&device->DeviceQueue.Lock);
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);

    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        IoNamespace& names = IoNamespace::Current();
        // Tries successive counter values, written as eight hex digits, until a name is free. For
        // example, 42 gives \Device\0000002a.
        if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
            char generated[32];
            do {
                std::snprintf(generated, sizeof(generated), "\\Device\\%08lx",
                              (unsigned long)names.NextAutomaticNameNumber());
                name.assign(generated, generated + std::char_traits<char>::length(generated));
            } while (names.Find(name) != nullptr);
        }
        // Insert fails when the name is already present. An unnamed device needs no entry.
        if (!name.empty() && !names.Insert(name, {IoNameEntry::Kind::Device, device, {}})) {
            // The cleared name leaves *DeviceObject null, which the check below turns into a
            // collision. The driver's list is left untouched.
            name.clear();
        } else {
            data->name = name;
            if (!name.empty()) {
                device->Flags |= DO_DEVICE_HAS_NAME;
            }
            device->NextDevice = DriverObject->DeviceObject;
            DriverObject->DeviceObject = device;
            *DeviceObject = device;
        }
    }
    // Only the creation reference holds the body, so dropping it frees the device through
    // DeleteDevice.
    if (*DeviceObject == nullptr) {
        ObDereferenceObject(device);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    return STATUS_SUCCESS;
}

// Refuses a second delete, and a device still attached to a lower device. Otherwise it marks the
// device delete-pending, removes its name, and drops the creation reference.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject, const std::source_location& where)
{
    IopRequirePassiveLevel("IoDeleteDevice", where);
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        PDEVOBJ_EXTENSION extension = DeviceObject->DeviceObjectExtension;
        if (extension->ExtensionFlags & DOE_DELETE_PENDING) {
            VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         "IoDeleteDevice: the device object was deleted before", where);
            return;
        }
        if (extension->AttachedTo != nullptr) {
            VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         "IoDeleteDevice: the device is still attached to a lower device; IoDetachDevice "
                         "must come first",
                         where);
            return;
        }
        extension->ExtensionFlags |= DOE_DELETE_PENDING;
        IoDeviceData* data = IopDeviceData(DeviceObject);
        if (!data->name.empty()) {
            IoNamespace::Current().Remove(data->name);
        }
        // With files still open the device stays in its driver's list until the last closes.
        if (DeviceObject->ReferenceCount == 0) {
            IopUnlinkDevice(DeviceObject);
        }
        // Read under the lock, while the unregistration below runs after the lock is released.
        registered = (DeviceObject->Flags & DO_SHUTDOWN_REGISTERED) != 0;
    }
    if (registered) {
        IoUnregisterShutdownNotification(DeviceObject);
    }
    ObDereferenceObject(DeviceObject);
}

// Attaches above the current top of TargetDevice's stack and returns that top. If the top is
// marked for delete or unload, nothing is attached and nullptr comes back.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                           const std::source_location& where)
{
    CheckIrql("IoAttachDeviceToDeviceStack", where);
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    if (top->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) {
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    // Each layer needs one more stack location than the layer below. For example, a top with
    // StackSize 2 gives 3.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->SectorSize = top->SectorSize;
    // IoDeleteDevice refuses to delete while this is set, and IoDetachDevice clears it.
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    return top;
}

// Breaks only the link above TargetDevice and leaves the upper device's StackSize as it is.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice, const std::source_location& where)
{
    CheckIrql("IoDetachDevice", where);
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper != nullptr) {
        upper->DeviceObjectExtension->AttachedTo = nullptr;
    }
    TargetDevice->AttachedDevice = nullptr;
}

// Returns the top of the stack without taking a reference, unlike IoGetAttachedDeviceReference.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject, const std::source_location& where)
{
    CheckIrql("IoGetAttachedDevice", where);
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject, const std::source_location& where)
{
    CheckIrql("IoGetAttachedDeviceReference", where);
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    // Taken while the lock still holds the stack, and the caller owns this reference.
    ObReferenceObject(DeviceObject);
    return DeviceObject;
}

// Requests on a file go to the top of the stack that its device belongs to.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject, const std::source_location& where)
{
    CheckIrql("IoGetRelatedDeviceObject", where);
    return IoGetAttachedDevice(FileObject->DeviceObject);
}
