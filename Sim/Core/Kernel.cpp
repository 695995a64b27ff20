/*
 * Keeps simulated threads and the dispatcher-object waits of the simulated kernel. Each simulated
 * thread has a ThreadRecord, reached through a thread-local pointer, and a kernel thread object.
 * StartThread runs the body on a HostThread; when the body ends, the thread records its exit
 * status, signals its thread object and leaves the runnable count, all under lock_.
 * ReapFinishedThreads later joins finished host threads and drops the reference they held. Wait
 * fills wait blocks and tries to satisfy them at once. Otherwise it links them onto the objects'
 * wait lists and registers a deadline, and Signalled later satisfies waiters oldest first through
 * TrySatisfy, Consume and EndWait.
 */
#include "Sim/Core/Kernel.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"

#include "Platform/Nt/Ex.h"
#include "Sim/Core/Process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace Sim {

namespace {

thread_local ThreadRecord* tlsThread = nullptr;

// A mutant already owned by this thread counts as signalled even at a SignalState of zero or less,
// so its owner can acquire it again; any other object needs a positive SignalState.
bool IsSignalled(DISPATCHER_HEADER* header, ThreadRecord& thread)
{
    if (header->Type == MutantObject) {
        auto* mutant = reinterpret_cast<PKMUTANT>(header);
        return header->SignalState > 0 || (mutant->OwnerThread && mutant->OwnerThread == thread.object);
    }
    return header->SignalState > 0;
}

} // namespace

ThreadRecord* CurrentThreadRecord()
{
    return tlsThread;
}

void SetCurrentThreadRecord(ThreadRecord* record)
{
    tlsThread = record;
}

// Aborts with the caller's name instead of returning null, so callers may use the record
// unchecked.
ThreadRecord& RequireThread(const char* caller)
{
    if (!tlsThread) {
        std::fprintf(stderr, "*** simulated machine: %s called from a thread outside the simulation\n",
                     caller);
        std::abort();
    }
    return *tlsThread;
}

// Throws only when no exception is already unwinding, since throwing then would call
// std::terminate; the ThreadExit is caught in StartThread's wrapper and becomes the exit status.
void TerminationPoint()
{
    ThreadRecord* thread = CurrentThreadRecord();
    if (thread != nullptr && thread->terminationRequested && std::uncaught_exceptions() == 0) {
        throw ThreadExit{thread->terminationStatus};
    }
}

// Waits started inside this scope count as Win32 waits: Wait refuses them, and RequestTermination
// ends them, with STATUS_ALERTED.
UserModeWaitScope::UserModeWaitScope()
{
    RequireThread("UserModeWaitScope").userModeWait = true;
}

UserModeWaitScope::~UserModeWaitScope()
{
    RequireThread("UserModeWaitScope").userModeWait = false;
}

Kernel& CurrentKernel()
{
    return Machine::Current().GetKernel();
}

Processor::Processor(Kernel& kernel, ULONG number) : kernel_(kernel), number_(number)
{
    InitializeListHead(&queue_);
    record_.name = "processor " + std::to_string(number);
    record_.processor = this;
}

// The real-time clock forces the parallel schedule whatever options.schedule says, and a processor
// count of 0 still gives one processor.
Kernel::Kernel(Machine& machine, const MachineOptions& options)
    : machine_(machine), mode_(options.clockMode),
      schedule_(options.clockMode == ClockMode::RealTime ? Schedule::Parallel : options.schedule),
      seed_(options.seed), resolution_(kDefaultResolution), requestedResolution_(kDefaultResolution),
      random_(options.seed)
{
    wallStart_ = std::chrono::steady_clock::now();
    unsigned count = std::max(1u, options.processors);
    for (unsigned i = 0; i < count; ++i) {
        processors_.push_back(std::make_unique<Processor>(*this, i));
    }
}

// The clock stops first so that no timer fires during teardown. Finished threads are reaped next,
// and any entry left over means a thread is still live. Only then are the processors flagged and
// woken under the lock, and joined after it is released.
Kernel::~Kernel()
{
    StopClock();
    ReapFinishedThreads();
    if (!threads_.empty()) {
        std::fprintf(stderr, "*** simulated machine: a thread was started during shutdown\n");
        std::abort();
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto& processor : processors_) {
            processor->stop_ = true;
            Wake(processor->record_);
            processor->record_.wakeup.notify_one();
        }
    }
    for (auto& processor : processors_) {
        if (processor->thread_.Joinable()) {
            processor->thread_.Join();
        }
    }
}

void Kernel::StopClock()
{
    {
        // The flag is set under lock_ so that a clock loop waiting on clockWake_ cannot miss it
        // between checking and sleeping.
        std::lock_guard<std::mutex> lock(lock_);
        clockStop_ = true;
    }
    clockWake_.notify_all();
    // Only real-time mode starts the clock thread, and a second call finds it already joined.
    if (clockThread_.Joinable()) {
        clockThread_.Join();
    }
}

void Kernel::Boot(Process& system)
{
    // Adopting first makes the caller a simulated thread before any processor thread exists.
    AdoptCurrentThread(system, "machine");
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& processor : processors_) {
        Processor* p = processor.get();
        p->record_.process = &system;
        ++runnable_;
        allThreads_.push_back(&p->record_);
        // Each processor's record counts as runnable and is listed like a thread.
        p->thread_ = HostThread([this, p] { ProcessorLoop(*p); });
    }
    if (mode_ == ClockMode::RealTime) {
        clockThread_ = HostThread([this] { ClockLoop(); });
    }
}

// ---- Threads ------------------------------------------------------------------------------

void Kernel::AdoptCurrentThread(Process& process, const char* name)
{
    // The adopted thread is not in threads_, so ReapFinishedThreads never touches it;
    // ReleaseAdoptedThread ends it and drops its object.
    adopted_ = std::make_unique<ThreadRecord>();
    adopted_->name = name;
    adopted_->id = NextThreadId();
    adopted_->process = &process;
    adopted_->systemThread = true;
    adopted_->object = NewThreadObject(*adopted_, process, true);
    std::lock_guard<std::mutex> lock(lock_);
    ++runnable_;
    allThreads_.push_back(adopted_.get());
    tlsThread = adopted_.get();
    // Under the deterministic schedule the adopted thread holds the baton first, so it runs before
    // any thread it starts.
    if (Deterministic()) {
        GiveBaton(adopted_.get());
    }
}

void Kernel::ReleaseAdoptedThread()
{
    if (!adopted_) {
        return;
    }
    PKTHREAD object = adopted_->object;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
        --runnable_;
        allThreads_.remove(adopted_.get());
        // The thread object is signalled as if the thread had ended, so waiters on it proceed;
        // Record is cleared so that RequestTermination answers false.
        object->Header.SignalState = 1;
        object->Terminated = TRUE;
        object->Record = nullptr;
        Signalled(&object->Header);
        if (Deterministic()) {
            PassBaton(nullptr);
        }
    }
    // Drops the reference created with the object, after lock_ is released.
    ObfDereferenceObject(object);
    tlsThread = nullptr;
    adopted_.reset();
}

PKTHREAD Kernel::NewThreadObject(ThreadRecord& record, Process& process, bool system)
{
    // Answers null when the object cannot be created; Record points back to the ThreadRecord until
    // the thread ends, and ExitStatus stays STATUS_PENDING until then.
    auto* object = static_cast<PKTHREAD>(Platform::CreateObject(*PsThreadType, sizeof(_ETHREAD)));
    if (!object) {
        return nullptr;
    }
    object->Header.Type = ThreadObject;
    object->Header.SignalState = 0;
    InitializeListHead(&object->Header.WaitListHead);
    object->Record = &record;
    object->Priority = 8;
    object->ExitStatus = STATUS_PENDING;
    object->ThreadId = record.id;
    object->System = system ? TRUE : FALSE;
    object->Process = &process;
    return object;
}

PKTHREAD Kernel::StartThread(Process& process, bool system, const std::string& name,
                             std::function<NTSTATUS()> body)
{
    // Reaping before each start keeps threads_ from growing over a long run with thousands of
    // threads.
    ReapFinishedThreads();
    auto record = std::make_unique<ThreadRecord>();
    record->name = name;
    record->id = NextThreadId();
    record->process = &process;
    record->systemThread = system;
    PKTHREAD object = NewThreadObject(*record, process, system);
    if (!object) {
        return nullptr; // no pool for the thread object
    }
    // The object now has two references: the one from creation goes to the caller, and this one is
    // dropped by ReapFinishedThreads after the join.
    ObfReferenceObject(object); // held by the host thread entry until it is joined
    record->object = object;

    std::lock_guard<std::mutex> lock(lock_);
    // A std::list keeps the host reference valid while other entries are added or spliced away, so
    // the body may capture &host.
    threads_.push_back(StartedThread{});
    StartedThread& host = threads_.back();
    host.record = std::move(record);
    host.object = object;
    ThreadRecord* rec = host.record.get();
    ++runnable_;
    allThreads_.push_back(rec);
    host.thread = HostThread([this, rec, object, &host, body = std::move(body)] {
        tlsThread = rec;
        // Under the deterministic schedule a new thread waits for the baton before running its
        // body.
        if (Deterministic()) {
            std::unique_lock<std::mutex> start(lock_);
            AwaitBaton(start, *rec);
        }
        NTSTATUS status = STATUS_SUCCESS;
        try {
            status = body();
        } catch (const ThreadExit& exit) {
            status = exit.status;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "*** simulated thread '%s' ended by an exception: %s\n", rec->name.c_str(),
                         error.what());
            std::abort();
        }
        if (rec->irql != PASSIVE_LEVEL || rec->spinLocksHeld != 0) {
            Platform::VerifierFail("IRQL_NOT_LESS_OR_EQUAL",
                                   "thread '" + rec->name +
                                       "' ended above PASSIVE_LEVEL or holding a spin lock",
                                   std::source_location::current());
        }
        // The end is published under lock_ in one step: exit status, signalled object, removal
        // from the live list, finished flag and runnable count.
        std::unique_lock<std::mutex> lock(lock_);
        object->ExitStatus = status;
        object->Terminated = TRUE;
        object->Record = nullptr;
        object->Header.SignalState = 1;
        Signalled(&object->Header);
        allThreads_.remove(rec);
        host.finished = true;
        --runnable_;
        // With one runnable thread fewer, the machine may have become idle, so the idle check runs
        // here, still under the lock.
        OnPossiblyIdle(lock);
        if (Deterministic()) {
            PassBaton(nullptr);
        }
        tlsThread = nullptr;
    });
    return object;
}

// Finished entries are spliced out under the lock, then joined and dereferenced without it, so
// waiting for a host thread never holds the kernel lock.
void Kernel::ReapFinishedThreads()
{
    std::list<StartedThread> finished;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            if (it->finished) {
                finished.splice(finished.end(), threads_, it);
            }
            it = next;
        }
    }
    for (auto& host : finished) {
        host.thread.Join();
        ObfDereferenceObject(host.object);
    }
}

bool Kernel::WaitForThreadsToEnd(uint64_t timeout)
{
    ThreadRecord& me = RequireThread("WaitForThreadsToEnd");
    // The deadline is fixed once, so the whole loop, not each wait, is bounded by timeout.
    uint64_t deadline = Now() + timeout;
    for (;;) {
        std::unique_lock<std::mutex> lock(lock_);
        PKTHREAD pending = nullptr;
        // Waits on one unfinished thread at a time and rescans after each end, because a thread
        // may start others before ending; the caller's own entry is skipped.
        for (auto& host : threads_) {
            if (!host.finished && host.record.get() != &me) {
                pending = host.object;
                break;
            }
        }
        if (!pending) {
            break;
        }
        PVOID objects[1] = {pending};
        if (Wait(lock, me, 1, objects, WaitAny, deadline, nullptr) == STATUS_TIMEOUT) {
            // Answers false on a timeout without reaping.
            return false;
        }
    }
    ReapFinishedThreads();
    return true;
}

bool Kernel::ThreadRunning(ULONG id)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (adopted_ && adopted_->id == id) {
        return true;
    }
    for (auto& host : threads_) {
        if (!host.finished && host.record->id == id) {
            return true;
        }
    }
    return false;
}

// A null Record means the thread has ended; a second request keeps the first status.
bool Kernel::RequestTermination(PKTHREAD thread, NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(lock_);
    ThreadRecord* record = thread->Record;
    if (record == nullptr || thread->System) {
        return false;
    }
    if (!record->terminationRequested) {
        record->terminationRequested = true;
        record->terminationStatus = status;
    }
    // A Win32 wait ends at once; a wait in the kernel goes on.
    if (record->blocked && record->userModeWait && (record->waitCount != 0 || record->hasDeadline)) {
        EndWait(*record, STATUS_ALERTED);
    }
    return true;
}

std::vector<PKTHREAD> Kernel::UserThreadsOf(Process& process)
{
    std::vector<PKTHREAD> threads;
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& host : threads_) {
        if (!host.finished && !host.object->System && host.object->Process == &process) {
            // Each object gets a reference for the caller, who must release it.
            ObfReferenceObject(host.object);
            threads.push_back(host.object);
        }
    }
    return threads;
}

std::vector<std::string> Kernel::LiveThreadNames()
{
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::string> names;
    for (auto& host : threads_) {
        if (!host.finished) {
            names.push_back(host.record->name);
        }
    }
    return names;
}

// ---- Waiting --------------------------------------------------------------------------------

NTSTATUS Kernel::Wait(std::unique_lock<std::mutex>& lock, ThreadRecord& thread, ULONG count, PVOID objects[],
                      WAIT_TYPE type, uint64_t deadline, PKWAIT_BLOCK blocks)
{
    if (!blocks) {
        blocks = thread.ownBlocks;
    }
    if (thread.terminationRequested && thread.userModeWait) {
        return STATUS_ALERTED; // a thread being terminated starts no Win32 wait
    }
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Thread = &thread;
        blocks[i].Object = objects[i];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
    }
    thread.waitBlocks = blocks;
    thread.waitCount = count;
    thread.waitType = type;
    // A count of zero skips this step, so such a wait is a pure delay until the deadline.
    if (count > 0 && TrySatisfy(thread)) {
        return thread.waitStatus;
    }
    // A deadline already reached makes this a poll: nothing is linked and STATUS_TIMEOUT is
    // returned at once.
    if (deadline <= Now()) {
        if (Deterministic()) {
            lock.unlock();
            YieldPoint(); // a poll is a scheduling point too
            lock.lock();
        }
        return STATUS_TIMEOUT;
    }
    // Tail insertion keeps each wait list in arrival order, which Signalled relies on.
    for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        InsertTailList(&header->WaitListHead, &blocks[i].WaitListEntry);
    }
    if (deadline != UINT64_MAX) {
        // The multimap iterator is kept so EndWait can erase this exact entry; the clock thread is
        // woken so it can look at the new, possibly earlier, deadline.
        thread.deadline = deadlines_.emplace(deadline, &thread);
        thread.hasDeadline = true;
        if (mode_ == ClockMode::RealTime) {
            clockWake_.notify_one();
        }
    }
    // Block returns after EndWait has set waitStatus.
    Block(lock, thread);
    return thread.waitStatus;
}

bool Kernel::TrySatisfy(ThreadRecord& thread)
{
    PKWAIT_BLOCK blocks = thread.waitBlocks;
    // WaitAny takes the first signalled object in index order and consumes only it; with objects 1
    // and 2 both signalled the answer is STATUS_WAIT_0 + 1.
    if (thread.waitType == WaitAny) {
        for (ULONG i = 0; i < thread.waitCount; ++i) {
            auto* header = static_cast<DISPATCHER_HEADER*>(blocks[i].Object);
            if (IsSignalled(header, thread)) {
                Consume(header, thread);
                thread.waitStatus = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // WaitAll checks every object before consuming any, so an unsignalled object leaves all of
    // them untouched.
    for (ULONG i = 0; i < thread.waitCount; ++i) {
        if (!IsSignalled(static_cast<DISPATCHER_HEADER*>(blocks[i].Object), thread)) {
            return false;
        }
    }
    for (ULONG i = 0; i < thread.waitCount; ++i) {
        Consume(static_cast<DISPATCHER_HEADER*>(blocks[i].Object), thread);
    }
    thread.waitStatus = STATUS_WAIT_0;
    return true;
}

void Kernel::Consume(DISPATCHER_HEADER* header, ThreadRecord& thread)
{
    // Synchronization events and timers reset to 0. A mutant passes to the waiter and its count
    // falls by one, so a free mutant at 1 goes to 0 and a recursive acquire takes it to -1. Other
    // types, such as thread objects, stay signalled for every waiter.
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case MutantObject: {
        auto* mutant = reinterpret_cast<PKMUTANT>(header);
        mutant->OwnerThread = thread.object;
        header->SignalState = header->SignalState - 1;
        break;
    }
    default:
        break;
    }
}

void Kernel::EndWait(ThreadRecord& thread, NTSTATUS status)
{
    for (ULONG i = 0; i < thread.waitCount; ++i) {
        PLIST_ENTRY entry = &thread.waitBlocks[i].WaitListEntry;
        // A null Flink marks a block that is no longer linked, so a block cleared earlier is not
        // unlinked twice.
        if (entry->Flink) {
            RemoveEntryList(entry);
            entry->Flink = entry->Blink = nullptr;
        }
    }
    // A zero waitCount tells RequestTermination that the thread no longer waits on objects.
    thread.waitCount = 0;
    if (thread.hasDeadline) {
        deadlines_.erase(thread.deadline);
        thread.hasDeadline = false;
    }
    thread.waitStatus = status;
    Wake(thread);
}

// Waiters are satisfied in the order in which they began to wait (first in, first out), as
// the platform documents for its dispatcher objects.
void Kernel::Signalled(DISPATCHER_HEADER* header)
{
    // After each satisfied waiter the scan starts again from the head, because EndWait unlinked
    // the entry the loop stood on. It stops when the state is consumed or a full pass satisfies
    // nobody. A synchronization event at 1 thus wakes only its oldest waiter, while a thread
    // object wakes every waiter, one pass each.
    bool progress = true;
    while (progress && header->SignalState > 0) {
        progress = false;
        for (PLIST_ENTRY entry = header->WaitListHead.Flink; entry != &header->WaitListHead;
             entry = entry->Flink) {
            auto* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
            auto* thread = static_cast<ThreadRecord*>(block->Thread);
            if (TrySatisfy(*thread)) {
                EndWait(*thread, thread->waitStatus);
                progress = true;
                break;
            }
        }
    }
}

} // namespace Sim
