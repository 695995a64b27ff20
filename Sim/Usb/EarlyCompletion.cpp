// Isochronous transfers that complete before IoCallDriver returns: the transfer is handled at
// once and completed from a DPC on another processor, while the submitting thread, still inside
// IoCallDriver, stays busy until the completion routine has returned (as an interrupt would keep
// it on its own processor).
#include "Sim/Usb/UsbBus.h"

#include "Sim/Core/Kernel.h"

#include <atomic>
#include <thread>

namespace Sim::Usb {

namespace {

constexpr ULONG kEarlyTag = 'eHsU';
constexpr int kEarlyTurns = 20000;

// EarlyCompletion::state: the sender waits; the completion has run; the sender stopped waiting.
// Whichever of the DPC and the sender comes second frees the record.
constexpr int kWaiting = 0;
constexpr int kCompleted = 1;
constexpr int kGaveUp = 2;

struct EarlyCompletion
{
    KDPC dpc;
    PIRP irp;
    std::atomic<int> state;
};

void EarlyCompletionDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* early = static_cast<EarlyCompletion*>(context);
    IoCompleteRequest(early->irp, IO_NO_INCREMENT);
    if (early->state.exchange(kCompleted, std::memory_order_acq_rel) == kGaveUp) {
        ExFreePoolWithTag(early, kEarlyTag);
    }
}

} // namespace

NTSTATUS CompleteEarly(PIRP irp)
{
    auto* early = static_cast<EarlyCompletion*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EarlyCompletion), kEarlyTag));
    if (early == nullptr) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    early->irp = irp;
    new (&early->state) std::atomic<int>(kWaiting);
    KeInitializeDpc(&early->dpc, EarlyCompletionDpc, early);
    // Queued at DISPATCH_LEVEL, the DPC runs on a processor's own thread, never on this one.
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    KeInsertQueueDpc(&early->dpc, nullptr, nullptr);
    // Busy without spending virtual time: the completion comes at this very bus time. A sender
    // that is itself a DPC may hold the processor the DPC waits for: it stops waiting after a
    // while, and the completion comes after IoCallDriver returns.
    for (int turn = 0; turn < kEarlyTurns && early->state.load(std::memory_order_acquire) == kWaiting;
         ++turn) {
        CurrentKernel().YieldPoint();
        std::this_thread::yield();
    }
    if (early->state.exchange(kGaveUp, std::memory_order_acq_rel) == kCompleted) {
        ExFreePoolWithTag(early, kEarlyTag);
    }
    KeLowerIrql(oldIrql);
    return STATUS_PENDING;
}

} // namespace Sim::Usb
