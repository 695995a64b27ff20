// Port class's power handling for a port class device: device power changes reach the adapter's
// IAdapterPowerManagement in order, and system power changes become device power requests, as
// the device's power policy owner makes them.
#include "Platform/PortCls/PortClsPrivate.h"

namespace Platform::PortCls {

namespace {

NTSTATUS SignalPowerDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a device power request (set power) to the top of the device's stack and waits for it,
// as a power policy owner's request through the power manager would arrive.
void RequestDevicePower(DeviceContext* context, DEVICE_POWER_STATE state)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(context->self);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp != NULL) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_SET_POWER;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = state;
        next->Parameters.Power.ShutdownType = PowerActionNone;
        IoSetCompletionRoutine(irp, SignalPowerDone, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
        IoFreeIrp(irp);
    }
    ObDereferenceObject(top);
}

// Tells the adapter, while it is registered, holding it for the call.
void ChangeAdapterPower(DeviceContext* context, POWER_STATE newState)
{
    PADAPTERPOWERMANAGEMENT power = ReferencePower(context);
    if (power != NULL) {
        power->PowerChangeState(newState);
        power->Release();
    }
}

NTSTATUS SetDevicePower(DeviceContext* context, PIRP irp, DEVICE_POWER_STATE state)
{
    POWER_STATE newState;
    newState.DeviceState = state;
    if (state == context->devicePower || state <= PowerDeviceUnspecified || state >= PowerDeviceMaximum) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    }
    if (state > context->devicePower) {
        // Going down: the adapter saves its state while the hardware still answers.
        ChangeAdapterPower(context, newState);
        context->devicePower = state;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    }
    // Coming up: the lower drivers power the hardware first.
    NTSTATUS status = ForwardAndWait(context, irp);
    if (NT_SUCCESS(status)) {
        context->devicePower = state;
        ChangeAdapterPower(context, newState);
    }
    return Complete(irp, status);
}

NTSTATUS SetSystemPower(DeviceContext* context, PIRP irp, SYSTEM_POWER_STATE state)
{
    // The system request goes down first; on its way back the policy owner asks for the device
    // state that matches (D0 in the working state, D3 in any sleep), and completes the system
    // request once the device request is done.
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = ForwardAndWait(context, irp);
    context->systemPower = state;
    DEVICE_POWER_STATE wanted = state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    bool running = context->state == PnpState::Started || context->state == PnpState::StopPending ||
                   context->state == PnpState::RemovePending;
    if (NT_SUCCESS(status) && running && wanted != context->devicePower) {
        RequestDevicePower(context, wanted);
    }
    return Complete(irp, status);
}

NTSTATUS QueryPower(DeviceContext* context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PADAPTERPOWERMANAGEMENT power =
        stack->Parameters.Power.Type == DevicePowerState ? ReferencePower(context) : NULL;
    if (power != NULL) {
        NTSTATUS status = power->QueryPowerChangeState(stack->Parameters.Power.State);
        power->Release();
        if (!NT_SUCCESS(status)) {
            return Complete(irp, status);
        }
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(context, irp);
}

} // namespace

// Power requests go on with IoCallDriver: on the systems the driver targets, PoCallDriver is the
// same call and PoStartNextPowerIrp has nothing left to do.
NTSTATUS DispatchPower(DeviceContext* context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_POWER:
        return QueryPower(context, irp);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            return SetDevicePower(context, irp, stack->Parameters.Power.State.DeviceState);
        }
        return SetSystemPower(context, irp, stack->Parameters.Power.State.SystemState);
    default:
        return PassDown(context, irp);
    }
}

} // namespace Platform::PortCls
