// Opening, cleaning up and closing a unit's control device, the per-unit request gate with the
// refusal of a stopped or removed unit's requests, and the refusal of every other request.
#include "ControlDispatch.h"
#include "AdapterObject.h"
#include "DriverGlobals.h"
#include "UnitHandlers.h"

namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A new handle takes a reference on the unit only while the unit runs and its object is alive.
// A control device whose unit has already been detached from it is being deleted.
NTSTATUS DispatchOpen(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    BOOLEAN named;
    AdapterObject* adapter = ReferenceUnitToOpen(deviceObject, &named);
    if (adapter != nullptr && UnitAcceptsOpens(adapter)) {
        return Complete(irp, STATUS_SUCCESS); // the reference is the handle's
    }
    Complete(irp, STATUS_DELETE_PENDING);
    if (adapter != nullptr) {
        ReleaseAdapter(adapter);
    }
    return STATUS_DELETE_PENDING;
}

// One request at a time per unit. Whether the unit still serves is decided under the gate, where
// its stop or removal decides it too: a request either ends before the unit lets its device go,
// or is refused as a removed device's are.
NTSTATUS DispatchControl(PDEVICE_OBJECT deviceObject, AdapterObject* adapter, PIRP irp)
{
    KeWaitForSingleObject(&adapter->requestGate, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status;
    if (InterlockedCompareExchange(&adapter->requestsRefused, 0, 0) != 0) {
        status = Complete(irp, STATUS_DELETE_PENDING);
    } else {
        status = DispatchPrivateIoctl(deviceObject, irp);
    }
    KeSetEvent(&adapter->requestGate, IO_NO_INCREMENT, FALSE);
    return status;
}

// The last handle of a file went: what the file set up is released under the gate, before the
// process's address space goes (a process's handles are closed before its memory is checked for
// locked pages). A stopped unit has released everything already.
NTSTATUS DispatchCleanup(AdapterObject* adapter, PIRP irp)
{
    KeWaitForSingleObject(&adapter->requestGate, Executive, KernelMode, FALSE, nullptr);
    if (InterlockedCompareExchange(&adapter->requestsRefused, 0, 0) == 0) {
        AsioCleanup(&adapter->usbDevice, IoGetCurrentIrpStackLocation(irp)->FileObject);
    }
    KeSetEvent(&adapter->requestGate, IO_NO_INCREMENT, FALSE);
    return Complete(irp, STATUS_SUCCESS);
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchControlDevice(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        return DispatchOpen(deviceObject, irp);
    }
    // The file's own reference keeps the object; the request takes one of its own all the same,
    // as every request that finds the unit through an extension does.
    BOOLEAN named;
    AdapterObject* adapter = ReferenceUnitOf(deviceObject, &named);
    if (adapter == nullptr) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    NTSTATUS status;
    switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE:
        status = Complete(irp, STATUS_SUCCESS);
        // The file's reference; the request's goes below.
        ReleaseAdapter(adapter);
        break;
    case IRP_MJ_CLEANUP:
        status = DispatchCleanup(adapter, irp);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = DispatchControl(deviceObject, adapter, irp);
        break;
    default:
        // Every other major, port class's among them: the control device is not port class's.
        status = Complete(irp, STATUS_NOT_IMPLEMENTED);
        break;
    }
    ReleaseAdapter(adapter);
    return status;
}

} // namespace

void RefuseControlRequests(AdapterObject* adapter)
{
    PAGED_CODE();
    if (InterlockedCompareExchange(&adapter->requestsRefused, 0, 0) != 0) {
        return;
    }
    // A request under way ends first; every later one finds the unit gone.
    KeWaitForSingleObject(&adapter->requestGate, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&adapter->requestsRefused, 1);
    KeSetEvent(&adapter->requestGate, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CommonDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const DeviceKind* kind = ExtensionPartOf(deviceObject)->kind;
    if (kind != nullptr && kind->IsPortClassDevice() != 0) {
        return DispatchPortClassDevice(deviceObject, irp);
    }
    return DispatchControlDevice(deviceObject, irp);
}
