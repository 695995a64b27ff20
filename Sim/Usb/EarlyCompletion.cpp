// Isochronous transfers that complete before IoCallDriver returns: the transfer is handled at
// once and completed from a DPC on another processor, while the submitting thread, still inside
// IoCallDriver, stays busy until the completion routine has returned (as an interrupt would keep
// it on its own processor).
#include "Sim/Usb/UsbBus.h"

#include "Sim/Core/Kernel.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Sim::Usb {

namespace {

constexpr ULONG kEarlyTag = 'eHsU';
// How long the sender waits for the completion: turns of the deterministic schedule (so that a
// seed replays), and in the other schedules host time too, so that a loaded host slow to run the
// completion's processor thread is not taken for a completion that cannot come.
constexpr int kEarlyTurns = 20000;
constexpr auto kEarlyHostTime = std::chrono::milliseconds(100);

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

NTSTATUS CompleteEarly(Port& port, PIRP irp)
{
    ThreadRecord* sender = &RequireThread("IoCallDriver");
    bool fromDpc = sender->processor != nullptr;
    auto* early = static_cast<EarlyCompletion*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EarlyCompletion), kEarlyTag));
    if (early == nullptr) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    early->irp = irp;
    new (&early->state) std::atomic<int>(kWaiting);
    KeInitializeDpc(&early->dpc, EarlyCompletionDpc, early);
    // The completion runs on another processor's own thread: a sending DPC holds its processor;
    // a thread sender holds none, and the completion goes to a processor that does not wait for
    // it (never to an idle thread busy with other DPCs).
    Kernel& kernel = CurrentKernel();
    ULONG processors = KeQueryActiveProcessorCount(nullptr);
    ULONG target = 0;
    if (fromDpc) {
        target = (KeGetCurrentProcessorNumber() + 1) % processors;
    } else {
        while (target + 1 < processors && kernel.ProcessorWaitsFor(target, *sender)) {
            ++target;
        }
    }
    if (processors > 1) {
        KeSetTargetProcessorDpc(&early->dpc, static_cast<CCHAR>(target));
    }
    // A sending DPC on the only processor: its completion cannot come before it returns.
    bool wait = !(fromDpc && processors == 1);
    bool held = false;
    bool deterministic = kernel.GetSchedule() == Schedule::Deterministic;
    auto until = std::chrono::steady_clock::now() + kEarlyHostTime;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    KeInsertQueueDpc(&early->dpc, nullptr, nullptr);
    sender->awaitsProcessor.store(wait ? static_cast<int>(target) : -1, std::memory_order_release);
    // Busy without spending virtual time: the completion comes at this very bus time. On Windows
    // the sender would not wait at all; it waits here so that the completion routine runs while
    // it is inside IoCallDriver. It stops waiting once the completion's processor (its DPC, or
    // one ahead of it) waits for the sender (spins on a lock it holds, or waits for a processor
    // that does), and after a bound; it then returns, frees its locks, and the completion
    // proceeds after IoCallDriver has returned.
    for (int turn = 0; wait && early->state.load(std::memory_order_acquire) == kWaiting; ++turn) {
        kernel.YieldPoint();
        std::this_thread::yield();
        held = kernel.ProcessorWaitsFor(target, *sender);
        wait =
            !held && (turn + 1 < kEarlyTurns || (!deterministic && std::chrono::steady_clock::now() < until));
    }
    sender->awaitsProcessor.store(-1, std::memory_order_release);
    bool inside = early->state.exchange(kGaveUp, std::memory_order_acq_rel) == kCompleted;
    if (inside) {
        ExFreePoolWithTag(early, kEarlyTag);
    }
    {
        std::lock_guard<std::mutex> lock(kernel.Lock());
        ++(fromDpc ? port.early.fromDpcs : port.early.fromThreads);
        if (inside) {
            ++(fromDpc ? port.early.fromDpcsInside : port.early.fromThreadsInside);
        } else if (held) {
            ++port.early.heldBySender;
        }
    }
    KeLowerIrql(oldIrql);
    return STATUS_PENDING;
}

EarlyCompletionCounts HostController::EarlyCompletions(const Port& port)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return port.early;
}

} // namespace Sim::Usb
