// The device's registry keys: the simulation attaches a hardware (device) key and a software
// (driver) key path to a device object; IoOpenDeviceRegistryKey opens or creates that key.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/Registry.h"

#include <vector>

using namespace Platform;

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    IopRequirePassiveLevel("IoOpenDeviceRegistryKey", std::source_location::current());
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
    std::vector<WCHAR> buffer(path.begin(), path.end());
    UNICODE_STRING name;
    name.Buffer = buffer.data();
    name.Length = name.MaximumLength = USHORT(buffer.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(DeviceRegKey, DesiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}
