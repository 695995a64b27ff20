// The device's registry keys: the simulation attaches a hardware (device) key and a software
// (driver) key path to a device object; IoOpenDeviceRegistryKey opens that key, creating it and
// any missing parent as Windows has them in place for every device it enumerates.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/Registry.h"

#include <vector>

namespace {

NTSTATUS CreateKey(const std::u16string& path, ACCESS_MASK access, PHANDLE handle)
{
    std::vector<WCHAR> buffer(path.begin(), path.end());
    UNICODE_STRING name;
    name.Buffer = buffer.data();
    name.Length = name.MaximumLength = USHORT(buffer.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    return ZwCreateKey(handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

} // namespace

using namespace Platform;

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey, const std::source_location& where)
{
    CheckIrql("IoOpenDeviceRegistryKey", where);
    std::u16string path;
    {
        std::lock_guard<std::mutex> lock(IopDatabaseLock());
        IoDeviceData* data = IopDeviceData(DeviceObject);
        if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
            path = data->deviceKeyPath;
        } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
            path = data->driverKeyPath;
        }
    }
    // Windows answers so for a device that is no physical device object of Plug and Play.
    if (path.empty() || path.size() > 0x7FFE / sizeof(WCHAR)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The key's handle is what low resources refuse; the opens made here for it are not counted.
    if (AllocationRefused(AllocationKind::RegistryKey, "IoOpenDeviceRegistryKey", where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NestedAllocations nested;
    // Parents first ("\Registry" and its roots exist; creating them again opens them).
    for (size_t slash = path.find(u'\\', 1); slash != std::u16string::npos;
         slash = path.find(u'\\', slash + 1)) {
        HANDLE parent = nullptr;
        if (NT_SUCCESS(CreateKey(path.substr(0, slash), KEY_READ, &parent))) {
            ZwClose(parent);
        }
    }
    return CreateKey(path, DesiredAccess, DeviceRegKey);
}
