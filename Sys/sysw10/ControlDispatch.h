// The driver's dispatch routine for every major but SHUTDOWN, shared by a unit's port class
// device and its control device, and the control device's request handling.
#pragma once

#include "KernelApi.h"

_Function_class_(DRIVER_DISPATCH)
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS CommonDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

struct AdapterObject;

// At the unit's stop or removal, before it lets its device go: waits for the control request
// under way (the request gate) and refuses every later one with STATUS_DELETE_PENDING. Once.
_IRQL_requires_max_(PASSIVE_LEVEL)
void RefuseControlRequests(AdapterObject* adapter);

// Serves one DEVICE_CONTROL request of a control device while the unit's request gate is held;
// completes the request itself and answers its status.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchPrivateIoctl(PDEVICE_OBJECT deviceObject, PIRP irp);

// Serves the device-information and settings requests; answers the status.
class UsbDevice;
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DeviceInfoIoctl(UsbDevice* usbDevice, PIRP irp);
