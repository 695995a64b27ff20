// Host side of the I/O manager: what the simulation does around the driver (loading and
// unloading drivers, the system's shutdown, the registry keys that Plug and Play gives devices).
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Io.h"
#include "Platform/Nt/VerifierHost.h"

#include <cstdint>
#include <functional>

namespace Platform {

// Loads a driver: creates its driver object "\Driver\<serviceName>" and calls
// driverEntry(driver, "\Registry\Machine\System\CurrentControlSet\Services\<serviceName>") on
// the calling simulated thread (PASSIVE_LEVEL). Devices created in DriverEntry have
// DO_DEVICE_INITIALIZING cleared afterwards. On failure the driver object is gone again.
NTSTATUS LoadDriver(PCWSTR serviceName, PDRIVER_INITIALIZE driverEntry, PDRIVER_OBJECT* driverObject);
// Calls the driver's unload routine and releases the driver object. Every device of the
// driver must have been deleted by then; a device left over breaks a rule (the driver then
// stays loaded).
void UnloadDriver(PDRIVER_OBJECT driverObject, PLATFORM_WHERE);

// Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification, the most
// recently registered first, and waits for each (the system shutting down).
void ShutdownSystem();

// Gives a device the registry key that IoOpenDeviceRegistryKey opens for `which`
// (PLUGPLAY_REGKEY_DEVICE or PLUGPLAY_REGKEY_DRIVER), a full path such as
// "\Registry\Machine\System\CurrentControlSet\Control\Class\{...}\0000".
void SetDeviceRegistryKeyPath(PDEVICE_OBJECT device, ULONG which, PCWSTR path);

// Calls `hook(device)` on the closing thread each time the last open file of a device is closed
// (after its IRP_MJ_CLOSE), with no platform lock held; the device may be deleted by then, so
// the pointer only names it. Plug and Play waits on this for a removal. Answers an id.
uint64_t AddDeviceClosedHook(std::function<void(PDEVICE_OBJECT device)> hook);
void RemoveDeviceClosedHook(uint64_t id);

} // namespace Platform
