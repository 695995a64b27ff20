// Power manager routines: device power IRPs requested by a power policy owner, passing power
// IRPs down, and the power state each device object records.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/PoHost.h"
#include "Platform/Nt/VerifierHost.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Process.h"

namespace Platform {

namespace {

// Pool tag for the PowerRequest records. It is used for the allocation and for every free, so the
// tags always match.
constexpr ULONG kRequestTag = IopTag("PoRq");

// Bookkeeping for one requested power IRP. PoRequestPowerIrp allocates it and passes it as the
// completion context; PowerRequestDone frees it, together with the IRP and the reference on top.
struct PowerRequest
{
    PDEVICE_OBJECT target; // as the requester named it
    PDEVICE_OBJECT top;    // referenced until the IRP completes
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// Completion routine installed on every requested IRP. It calls the requester back with the device
// it named, not the top of the stack, and with the final IoStatus. It then frees the IRP, drops
// the reference on top and frees the record. Answering STATUS_MORE_PROCESSING_REQUIRED stops
// completion processing from touching the IRP it has just freed.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto request = static_cast<PowerRequest*>(context);
    if (request->completion != nullptr) {
        request->completion(request->target, request->minor, request->state, request->context,
                            &irp->IoStatus);
    }
    IoFreeIrp(irp);
    ObDereferenceObject(request->top);
    ExFreePoolWithTag(request, kRequestTag);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

} // namespace Platform

using namespace Platform;

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp,
                           const std::source_location& where)
{
    CheckIrql("PoRequestPowerIrp", where);
    // *Irp is cleared first so every failing return leaves the caller holding no IRP.
    if (Irp != nullptr) {
        *Irp = nullptr;
    }
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // The record is allocated before the stack reference is taken, so this failure has nothing to
    // undo.
    auto request = static_cast<PowerRequest*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PowerRequest), kRequestTag, where));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject, where);
    // Sized to the stack counted from the top device object, one location for each driver the IRP
    // can pass through.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE, where);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        ExFreePoolWithTag(request, kRequestTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *request = PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    // Power IRPs start as STATUS_NOT_SUPPORTED, so a stack in which no driver handles the request
    // completes with that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The next location is filled because IoCallDriver moves the IRP onto it before calling the
    // top driver.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    // A wait-wake request carries only a system state. Set and query requests carry the device
    // state with no system context and no shutdown action.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.SystemContext = 0;
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    }
    // The routine is invoked on success, error and cancel alike, so the record and the IRP are
    // freed in every outcome.
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // What IoCallDriver returns is not passed on; the caller learns the result only through the
    // completion function.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        IoCallDriver(top, irp, where);
        return STATUS_PENDING;
    }
    // Asked from DISPATCH_LEVEL: the IRP reaches the stack at PASSIVE_LEVEL, from a system thread,
    // as the power manager sends device power IRPs to drivers whose code may be paged.
    Sim::Kernel& kernel = Sim::CurrentKernel();
    PKTHREAD thread =
        kernel.StartThread(Sim::Machine::Current().SystemProcess(), true, "PowerIrp", [top, irp] {
            IoCallDriver(top, irp);
            return STATUS_SUCCESS;
        });
    // With no thread the IRP was never sent, so everything is undone here and the caller's pointer
    // is reset.
    if (thread == nullptr) {
        IoFreeIrp(irp);
        ObDereferenceObject(top);
        ExFreePoolWithTag(request, kRequestTag);
        if (Irp != nullptr) {
            *Irp = nullptr;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Drops the thread object pointer that StartThread answered; the thread goes on running.
    ObDereferenceObject(thread);
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& where)
{
    CheckIrql("PoCallDriver", where);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Checked only when a next location exists, that is when CurrentLocation is above 1. The
    // caller must have set that location to IRP_MJ_POWER.
    if (Irp->CurrentLocation > 1 && next->MajorFunction != IRP_MJ_POWER) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "PoCallDriver: the IRP is not a power IRP",
                     where);
    }
    return IoCallDriver(DeviceObject, Irp, where);
}

void PoStartNextPowerIrp(PIRP Irp, const std::source_location& where)
{
    CheckIrql("PoStartNextPowerIrp", where);
    // CurrentLocation above StackCount means the IRP has no current location yet, so it has not
    // reached a driver.
    if (Irp->CurrentLocation > Irp->StackCount ||
        IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "PoStartNextPowerIrp: the IRP is not a power IRP",
                     where);
    }
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State,
                            const std::source_location& where)
{
    // A device going to D0 is checked under its own routine name, so the IRQL rules can treat that
    // call apart from the others.
    bool toD0 = Type == DevicePowerState && State.DeviceState == PowerDeviceD0;
    CheckIrql(toD0 ? "PoSetPowerState(D0)" : "PoSetPowerState", where);
    POWER_STATE previous{};
    // The database lock keeps the read of the old state and the write of the new one together. It
    // is the same lock RecordedDevicePowerState reads under.
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    IoDeviceData* data = IopDeviceData(DeviceObject);
    // Any Type other than DevicePowerState is recorded as the system state.
    if (Type == DevicePowerState) {
        previous.DeviceState = data->devicePowerState;
        data->devicePowerState = State.DeviceState;
    } else {
        previous.SystemState = data->systemPowerState;
        data->systemPowerState = State.SystemState;
    }
    return previous;
}

namespace Platform {

DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    return IopDeviceData(device)->devicePowerState;
}

} // namespace Platform
