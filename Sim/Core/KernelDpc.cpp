// DPCs and the simulated processors that run them. A processor is a host thread of its own; in
// the fast schedule a thread that finds the machine idle (or queues a DPC at PASSIVE_LEVEL)
// runs the DPC itself, acting as the processor, so that no host thread switch is paid per DPC.
#include "Sim/Core/Kernel.h"

#include "Platform/Nt/Ex.h"

namespace Sim {

bool Kernel::QueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2)
{
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (!QueueDpcLocked(dpc, argument1, argument2, false)) {
            return false;
        }
        // Fast schedule: queued below DISPATCH_LEVEL, the DPC runs at once, before this
        // routine returns, as the platform's dispatch interrupt would run it.
        // DPCs the DPC queues run here too; a processor whose own thread is awake runs its own.
        if (MayRunDpcsHere(CurrentThreadRecord()) && !drainingIdle_) {
            drainingIdle_ = true;
            while (RunQueuedDpcHere(lock)) {
            }
            drainingIdle_ = false;
            return true;
        }
    }
    YieldPoint();
    return true;
}

void Kernel::TargetDpc(PKDPC dpc, ULONG number)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (number < processors_.size()) {
        dpc->Number = static_cast<USHORT>(number + 1);
    }
}

// Follows the waits from processor to processor; a record met is compared, never read, unless
// it is a processor's (a thread holding a lock may end once it has released it).
bool Kernel::ProcessorWaitsFor(ULONG number, const ThreadRecord& holder) const
{
    for (size_t step = 0; number < processors_.size() && step < processors_.size(); ++step) {
        const ThreadRecord& at = processors_[number]->record_;
        int awaited = at.awaitsProcessor.load(std::memory_order_acquire);
        const ThreadRecord* next = awaited >= 0 && static_cast<size_t>(awaited) < processors_.size()
                                       ? &processors_[awaited]->record_
                                       : SpinLockHolderAwaited(at);
        if (next == &holder) {
            return true;
        }
        number = static_cast<ULONG>(processors_.size());
        for (size_t i = 0; i < processors_.size(); ++i) {
            if (next == &processors_[i]->record_) {
                number = static_cast<ULONG>(i);
            }
        }
    }
    return false;
}

// A targeted DPC goes to its processor; a DPC queued by a DPC runs on the same processor; others
// go round the processors, so that the DPCs of several devices can run in parallel.
bool Kernel::QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2, bool fromClock)
{
    if (dpc->DpcData) {
        return false;
    }
    ThreadRecord* current = CurrentThreadRecord();
    Processor* processor = nullptr;
    bool targeted = dpc->Number != 0;
    if (targeted) {
        processor = processors_[dpc->Number - 1].get();
    } else if (!fromClock && current && current->processor) {
        processor = current->processor;
    } else {
        processor = processors_[nextProcessor_++ % processors_.size()].get();
    }
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = processor;
    InsertTailList(&processor->queue_, &dpc->DpcListEntry);
    // A targeted DPC is run by its processor's own thread (awake, it is no idle thread's to
    // run), in parallel with the queuing one. Otherwise, in the fast schedule, the thread
    // draining the idle machine or the queuing thread (see QueueDpc) runs it; else the
    // processor's own thread does.
    if (targeted || (!drainingIdle_ && (fromClock || !MayRunDpcsHere(current)))) {
        Wake(processor->record_);
    }
    if (targeted && processor->actingAs_ != nullptr) {
        // Its own thread is busy as another processor, whose own thread stands in for it.
        Wake(processor->actingAs_->record_);
        processor->actingAs_->record_.wakeup.notify_one();
    }
    return true;
}

bool Kernel::RemoveDpc(PKDPC dpc)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (!dpc->DpcData) {
        return false;
    }
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    return true;
}

bool Kernel::ProcessorsIdle() const
{
    for (auto& processor : processors_) {
        if (processor->running_ || !IsListEmpty(&processor->queue_)) {
            return false;
        }
    }
    return true;
}

void Kernel::FlushDpcs()
{
    ThreadRecord& me = RequireThread("KeFlushQueuedDpcs");
    std::unique_lock<std::mutex> lock(lock_);
    while (!ProcessorsIdle()) {
        flushWaiters_.push_back(&me);
        Block(lock, me);
    }
}

// Runs the first DPC of the processor's queue at DISPATCH_LEVEL as that processor: on its own
// thread, or on the calling thread, which then takes the processor's record for the duration
// (so IRQL, spin-lock ownership and every verifier check see the processor) and counts as a
// running processor, so the clock stands still meanwhile.
void Kernel::RunDpc(std::unique_lock<std::mutex>& lock, Processor& processor)
{
    auto* dpc = CONTAINING_RECORD(RemoveHeadList(&processor.queue_), KDPC, DpcListEntry);
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    dpc->DpcData = nullptr;
    processor.running_ = true;
    ThreadRecord* previous = CurrentThreadRecord();
    bool borrowed = previous != &processor.record_ || processor.record_.blocked;
    Processor* own = previous != nullptr && previous->processor != nullptr &&
                             previous == &previous->processor->record_ && previous != &processor.record_
                         ? previous->processor
                         : nullptr;
    if (own != nullptr) {
        own->actingAs_ = &processor;
    }
    if (borrowed) {
        ++runnable_;
        SetCurrentThreadRecord(&processor.record_);
    }
    lock.unlock();
    processor.record_.irql = DISPATCH_LEVEL;
    processor.record_.dpcStarted = std::chrono::steady_clock::now();
    routine(dpc, context, argument1, argument2);
    if (processor.record_.irql != DISPATCH_LEVEL || processor.record_.spinLocksHeld != 0) {
        Platform::VerifierFail("IRQL_UNEXPECTED_VALUE",
                               "a DPC routine returned at another IRQL or holding a spin lock",
                               std::source_location::current());
    }
    processor.record_.irql = PASSIVE_LEVEL;
    lock.lock();
    processor.running_ = false;
    if (own != nullptr) {
        own->actingAs_ = nullptr;
    }
    if (borrowed) {
        SetCurrentThreadRecord(previous);
        --runnable_;
        if (previous != &processor.record_ && processor.awaitsRelease_) {
            processor.record_.wakeup.notify_one(); // its own thread waits for the processor
        }
    }
    if (!flushWaiters_.empty() && ProcessorsIdle()) {
        for (ThreadRecord* waiter : flushWaiters_) {
            Wake(*waiter);
        }
        flushWaiters_.clear();
    }
}

// Fast schedule, machine idle: runs one queued DPC of a processor whose own thread sleeps.
bool Kernel::RunQueuedDpcHere(std::unique_lock<std::mutex>& lock)
{
    for (auto& processor : processors_) {
        if (!IsListEmpty(&processor->queue_) && !processor->running_ && processor->record_.blocked) {
            RunDpc(lock, *processor);
            return true;
        }
    }
    return false;
}

// A processor whose own thread runs this processor's DPC, with a DPC of its own queued and not
// running: this processor's own thread runs it in its stead.
Processor* Kernel::StandingInFor(const Processor& processor)
{
    for (auto& other : processors_) {
        if (other->actingAs_ == &processor && !other->running_ && !IsListEmpty(&other->queue_)) {
            return other.get();
        }
    }
    return nullptr;
}

void Kernel::ProcessorLoop(Processor& processor)
{
    SetCurrentThreadRecord(&processor.record_);
    std::unique_lock<std::mutex> lock(lock_);
    if (Deterministic()) {
        AwaitBaton(lock, processor.record_);
    }
    for (;;) {
        if (Processor* other = StandingInFor(processor)) {
            RunDpc(lock, *other);
            continue;
        }
        if (processor.running_) {
            processor.awaitsRelease_ = true; // an idle thread runs this processor's DPC
            processor.record_.wakeup.wait(lock);
            processor.awaitsRelease_ = false;
            continue;
        }
        if (IsListEmpty(&processor.queue_)) {
            if (processor.stop_) {
                break;
            }
            Block(lock, processor.record_);
            continue;
        }
        RunDpc(lock, processor);
        if (Deterministic()) {
            PassBaton(&processor.record_);
            AwaitBaton(lock, processor.record_);
        }
    }
    --runnable_;
    allThreads_.remove(&processor.record_);
    if (Deterministic()) {
        PassBaton(nullptr);
    }
    SetCurrentThreadRecord(nullptr);
}

} // namespace Sim
