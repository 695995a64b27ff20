// Port class's dispatch of the requests to a port class device: Plug and Play, create and close
// of the device itself, and the rest (power in PcPower.cpp).
#include "Platform/Nt/IrqlRules.h"
#include "Platform/PortCls/PortClsPrivate.h"

namespace Platform::PortCls {

namespace {

NTSTATUS Start(DeviceContext* context, PIRP irp)
{
    // The lower drivers start the device first; the adapter starts on top of it.
    NTSTATUS status = ForwardAndWait(context, irp);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PRESOURCELIST resources = NULL;
        status = PcNewResourceList(&resources, NULL, NonPagedPoolNx,
                                   stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                   stack->Parameters.StartDevice.AllocatedResources);
        if (NT_SUCCESS(status)) {
            context->devicePower = PowerDeviceD0;
            status = context->start(context->self, irp, resources);
            resources->Release();
        }
        if (NT_SUCCESS(status)) {
            context->state = PnpState::Started;
        } else {
            // A failed start leaves nothing of the adapter registered.
            ReleaseAdapterObjects(context);
        }
    }
    return Complete(irp, status);
}

NTSTATUS Remove(DeviceContext* context, PIRP irp)
{
    ReleaseAdapterObjects(context);
    context->state = PnpState::Removed;
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(context, irp);
    PDEVICE_OBJECT self = context->self;
    IoDetachDevice(context->lower);
    IoDeleteDevice(self);
    return status;
}

NTSTATUS Capabilities(DeviceContext* context, PIRP irp)
{
    // The bus driver fills the capabilities in; the adapter then adjusts them.
    NTSTATUS status = ForwardAndWait(context, irp);
    PADAPTERPOWERMANAGEMENT power = NT_SUCCESS(status) ? ReferencePower(context) : NULL;
    if (power != NULL) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS adjusted = power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
        power->Release();
        if (!NT_SUCCESS(adjusted)) {
            status = adjusted;
        }
    }
    return Complete(irp, status);
}

// Creates of the device itself; a file name (a subdevice's reference string) or a related file
// (a pin of a subdevice's filter) goes to the subdevice.
NTSTATUS Create(DeviceContext* context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (context->state == PnpState::SurpriseRemoved || context->state == PnpState::Removed) {
        return Complete(irp, STATUS_DELETE_PENDING);
    }
    if (stack->FileObject != NULL &&
        (stack->FileObject->FileName.Length != 0 || stack->FileObject->RelatedFileObject != NULL)) {
        return DispatchSubdeviceCreate(context, irp);
    }
    InterlockedIncrement(&context->opens);
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Close(DeviceContext* context, PIRP irp)
{
    InterlockedDecrement(&context->opens);
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

} // namespace

NTSTATUS DispatchPnp(DeviceContext* context, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Start(context, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        context->state = PnpState::StopPending;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        context->state = PnpState::RemovePending;
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        // Cancels go to the lower drivers first, then back to where the device was.
        NTSTATUS status = ForwardAndWait(context, irp);
        if (context->state == PnpState::StopPending || context->state == PnpState::RemovePending) {
            context->state = PnpState::Started;
        }
        return Complete(irp, status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status);
    }
    case IRP_MN_STOP_DEVICE:
        ReleaseAdapterObjects(context);
        context->state = PnpState::Stopped;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        // The device is gone: the adapter's objects go now, the device at the removal.
        ReleaseAdapterObjects(context);
        context->state = PnpState::SurpriseRemoved;
        break;
    case IRP_MN_REMOVE_DEVICE:
        return Remove(context, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return Capabilities(context, irp);
    default:
        return PassDown(context, irp);
    }
    // The state requests above must not fail on their way down.
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(context, irp);
}

} // namespace Platform::PortCls

using namespace Platform::PortCls;

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const auto where = std::source_location::current();
    Platform::CheckIrql("PcDispatchIrp", where);
    DeviceContext* context = ContextOf(DeviceObject, "PcDispatchIrp: not a port class device", where);
    if (context == NULL) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR major = stack->MajorFunction;
    SubdeviceFile* file = major != IRP_MJ_CREATE ? SubdeviceFileOf(stack->FileObject) : NULL;
    if (file != NULL) {
        return DispatchSubdeviceFile(context, Irp, file);
    }
    switch (major) {
    case IRP_MJ_PNP:
    case IRP_MJ_POWER:
        Platform::CheckIrql("PcDispatchIrp(PnP or power)", where);
        return major == IRP_MJ_PNP ? DispatchPnp(context, Irp) : DispatchPower(context, Irp);
    case IRP_MJ_CREATE:
        return Create(context, Irp);
    case IRP_MJ_CLOSE:
        return Close(context, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(context, Irp);
    default:
        // Device controls, reads and writes belong to subdevices' files.
        Irp->IoStatus.Information = 0;
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
