// Building, sending and waiting for the manager's IRPs.
#include "Sim/Pnp/PnpRequests.h"

#include "Platform/Nt/ExHost.h"

#include <cstring>
#include <functional>

namespace Sim::Pnp {

namespace {

// An empty resource list: a count of zero, in a block the size of a list with one descriptor.
constexpr SIZE_T kResourceListBytes = 40;
// Pool tag shared by both resource-list allocations in SendStart; each ExFreePoolWithTag there
// must pass the same tag.
constexpr ULONG kResourceTag = 'RpnP';

// Completion routine for every IRP that Send builds. It wakes the waiting sender, and by returning
// STATUS_MORE_PROCESSING_REQUIRED it stops the I/O manager from finishing the IRP, so Send can
// still read IoStatus and free the IRP itself.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
              const std::function<void(PIO_STACK_LOCATION)>& fill)
{
    // The request goes to the top of the attached stack, not to `device` itself. The reference
    // taken here is released on both the failure path and the success path.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    // One stack location for each device in the top object's stack, so every driver below can pass
    // the IRP down.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    // Parameters go in the next location, which becomes the top driver's current location once
    // IoCallDriver runs.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    // `fill` runs before IoCallDriver, so any pointers it stores must stay valid until Send
    // returns.
    if (fill) {
        fill(stack);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // Waits with no timeout. Send returns only after the stack has completed the IRP, which is
    // what lets callers free buffers as soon as it returns.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

} // namespace

NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor)
{
    return Send(device, IRP_MJ_PNP, minor, {});
}

NTSTATUS SendStart(PDEVICE_OBJECT device)
{
    // Both lists are allocated before either is used. If either allocation fails, whichever one
    // succeeded is freed and the IRP is never sent.
    auto raw = static_cast<PCM_RESOURCE_LIST>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kResourceListBytes, kResourceTag));
    auto translated = static_cast<PCM_RESOURCE_LIST>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kResourceListBytes, kResourceTag));
    if (raw == nullptr || translated == nullptr) {
        if (raw != nullptr) {
            ExFreePoolWithTag(raw, kResourceTag);
        }
        if (translated != nullptr) {
            ExFreePoolWithTag(translated, kResourceTag);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(raw, 0, kResourceListBytes);
    std::memset(translated, 0, kResourceListBytes);
    // The lambda captures by reference. This is safe because Send calls it synchronously, before
    // it returns.
    NTSTATUS status = Send(device, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.StartDevice.AllocatedResources = raw;
        stack->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
    // Freed only after Send has waited for completion.
    ExFreePoolWithTag(raw, kResourceTag);
    ExFreePoolWithTag(translated, kResourceTag);
    return status;
}

NTSTATUS SendCapabilitiesQuery(PDEVICE_OBJECT device, DEVICE_CAPABILITIES& caps)
{
    // `caps` is zeroed and stamped before the send. What a driver leaves untouched keeps these
    // starting values.
    std::memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    return Send(device, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                [&](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = &caps; });
}

NTSTATUS SendSystemPower(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state)
{
    // ShutdownType is always PowerActionSleep and SystemContext is always 0, for every minor code
    // and target state, S0 included.
    return Send(device, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.SystemContext = 0;
        stack->Parameters.Power.Type = SystemPowerState;
        stack->Parameters.Power.State.SystemState = state;
        stack->Parameters.Power.ShutdownType = PowerActionSleep;
    });
}

} // namespace Sim::Pnp
