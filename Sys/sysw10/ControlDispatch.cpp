// Opening and closing a unit's control device, the per-unit request gate, and the refusal of
// every other request.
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

bool AcceptsOpen(ULONG unitState)
{
    return unitState == UnitStarted || unitState == UnitResumed || unitState == UnitLowPower;
}

// A new handle's reference on the unit, taken only while the unit runs and its objects are
// alive. A control device whose unit has already been detached from it is being deleted.
NTSTATUS ReferenceForOpen(PDEVICE_OBJECT deviceObject)
{
    NTSTATUS status = STATUS_DELETE_PENDING;
    KIRQL oldIrql;
    KeAcquireSpinLock(&g_Driver.adapterLock, &oldIrql);
    AdapterObject* adapter = ExtensionPartOf(deviceObject)->adapter;
    if (adapter != nullptr && AcceptsOpen(ReadUnitState(&adapter->usbDevice))) {
        LONG count = InterlockedCompareExchange(&adapter->referenceCount, 0, 0);
        while (count > 0) {
            LONG seen = InterlockedCompareExchange(&adapter->referenceCount, count + 1, count);
            if (seen == count) {
                status = STATUS_SUCCESS;
                break;
            }
            count = seen;
        }
    }
    KeReleaseSpinLock(&g_Driver.adapterLock, oldIrql);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchControlDevice(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        return Complete(irp, ReferenceForOpen(deviceObject));
    }
    AdapterObject* adapter = ExtensionPartOf(deviceObject)->adapter;
    if (adapter == nullptr) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE:
        Complete(irp, STATUS_SUCCESS);
        ReleaseAdapter(adapter);
        return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL: {
        KeWaitForSingleObject(&adapter->requestGate, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = DispatchPrivateIoctl(deviceObject, irp);
        KeSetEvent(&adapter->requestGate, IO_NO_INCREMENT, FALSE);
        return status;
    }
    default:
        return Complete(irp, STATUS_NOT_IMPLEMENTED);
    }
}

} // namespace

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
