// Control requests that a test holds for a while on the default pipe (a late completion set on
// address 0): the request's effect is immediate, its completion comes from a DPC at the time a
// device's interrupt would bring it.
#include "Sim/Usb/UsbBus.h"

#include "Sim/Core/Kernel.h"

#include <mutex>

namespace Sim::Usb {

namespace {

constexpr ULONG kLateControlTag = 'cHsU';

struct LateControl
{
    KDPC dpc;
    PIRP irp;
    USBD_STATUS status;
};

void LateControlDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* late = static_cast<LateControl*>(context);
    PIRP irp = late->irp;
    NTSTATUS status = StatusForUsbd(late->status);
    ExFreePoolWithTag(late, kLateControlTag);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

uint64_t TakeControlDelay(Port& port)
{
    auto found = port.faults.find(0);
    if (found == port.faults.end() || found->second.kind != FaultKind::LateCompletion) {
        return 0;
    }
    uint64_t lateBy = static_cast<uint64_t>(found->second.value) * 10;
    if (--found->second.transfers == 0) {
        port.faults.erase(found);
    }
    return lateBy;
}

NTSTATUS CompleteControlLater(PIRP irp, USBD_STATUS status, uint64_t lateBy)
{
    auto* late = static_cast<LateControl*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(LateControl), kLateControlTag));
    if (late == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    late->irp = irp;
    late->status = status;
    KeInitializeDpc(&late->dpc, LateControlDpc, late);
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    CurrentKernel().ScheduleInterrupt(&late->dpc, CurrentKernel().Now() + lateBy);
    return STATUS_PENDING;
}

} // namespace Sim::Usb
