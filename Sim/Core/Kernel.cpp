#include "Sim/Core/Kernel.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"

#include "Platform/Nt/Ex.h"
#include "Sim/Core/Process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Sim {

namespace {

thread_local ThreadRecord* tlsThread = nullptr;

// The clock ticks every 15.625 ms unless a driver asks for a finer resolution; 0.5 ms is the
// finest the platform offers.
constexpr ULONG kDefaultResolution = 156250;
constexpr ULONG kFinestResolution = 5000;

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

ThreadRecord& RequireThread(const char* caller)
{
    if (!tlsThread) {
        std::fprintf(stderr, "*** simulated machine: %s called from a thread outside the simulation\n",
                     caller);
        std::abort();
    }
    return *tlsThread;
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

Kernel::Kernel(Machine& machine, const MachineOptions& options)
    : machine_(machine), mode_(options.clockMode), resolution_(kDefaultResolution)
{
    wallStart_ = std::chrono::steady_clock::now();
    unsigned count = std::max(1u, options.processors);
    for (unsigned i = 0; i < count; ++i) {
        processors_.push_back(std::make_unique<Processor>(*this, i));
    }
}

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
        }
    }
    for (auto& processor : processors_) {
        if (processor->thread_.joinable()) {
            processor->thread_.join();
        }
    }
}

void Kernel::StopClock()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        clockStop_ = true;
    }
    clockWake_.notify_all();
    if (clockThread_.joinable()) {
        clockThread_.join();
    }
}

void Kernel::Boot(Process& system)
{
    AdoptCurrentThread(system, "machine");
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& processor : processors_) {
        Processor* p = processor.get();
        p->record_.process = &system;
        ++runnable_;
        allThreads_.push_back(&p->record_);
        p->thread_ = std::thread([this, p] { ProcessorLoop(*p); });
    }
    if (mode_ == ClockMode::RealTime) {
        clockThread_ = std::thread([this] { ClockLoop(); });
    }
}

uint64_t Kernel::Now() const
{
    if (mode_ == ClockMode::RealTime) {
        auto elapsed = std::chrono::steady_clock::now() - wallStart_;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
                                     100);
    }
    return now_.load(std::memory_order_acquire);
}

// ---- Threads ------------------------------------------------------------------------------

void Kernel::AdoptCurrentThread(Process& process, const char* name)
{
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
        object->Header.SignalState = 1;
        object->Terminated = TRUE;
        object->Record = nullptr;
        Signalled(&object->Header);
    }
    ObfDereferenceObject(object);
    tlsThread = nullptr;
    adopted_.reset();
}

PKTHREAD Kernel::NewThreadObject(ThreadRecord& record, Process& process, bool system)
{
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
    ObfReferenceObject(object); // held by the host thread entry until it is joined
    record->object = object;

    std::lock_guard<std::mutex> lock(lock_);
    threads_.push_back(HostThread{});
    HostThread& host = threads_.back();
    host.record = std::move(record);
    host.object = object;
    ThreadRecord* rec = host.record.get();
    ++runnable_;
    allThreads_.push_back(rec);
    host.thread = std::thread([this, rec, object, &host, body = std::move(body)] {
        tlsThread = rec;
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
        std::unique_lock<std::mutex> lock(lock_);
        object->ExitStatus = status;
        object->Terminated = TRUE;
        object->Record = nullptr;
        object->Header.SignalState = 1;
        Signalled(&object->Header);
        allThreads_.remove(rec);
        host.finished = true;
        --runnable_;
        OnPossiblyIdle(lock);
        tlsThread = nullptr;
    });
    return object;
}

void Kernel::ReapFinishedThreads()
{
    std::list<HostThread> finished;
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
        host.thread.join();
        ObfDereferenceObject(host.object);
    }
}

bool Kernel::WaitForThreadsToEnd(uint64_t timeout)
{
    ThreadRecord& me = RequireThread("WaitForThreadsToEnd");
    uint64_t deadline = Now() + timeout;
    for (;;) {
        std::unique_lock<std::mutex> lock(lock_);
        PKTHREAD pending = nullptr;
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
            return false;
        }
    }
    ReapFinishedThreads();
    return true;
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

// ---- Blocking and the idle clock -----------------------------------------------------------

void Kernel::Block(std::unique_lock<std::mutex>& lock, ThreadRecord& thread)
{
    thread.blocked = true;
    --runnable_;
    OnPossiblyIdle(lock);
    while (thread.blocked) {
        thread.wakeup.wait(lock);
    }
}

void Kernel::Wake(ThreadRecord& thread)
{
    if (thread.blocked) {
        thread.blocked = false;
        ++runnable_;
        thread.wakeup.notify_one();
    }
}

void Kernel::OnPossiblyIdle(std::unique_lock<std::mutex>&)
{
    if (mode_ != ClockMode::Fast) {
        return;
    }
    while (runnable_ == 0) {
        uint64_t now = now_.load(std::memory_order_relaxed);
        if (ProcessExpirations(now)) {
            continue;
        }
        uint64_t next = NextDeadline();
        if (next == UINT64_MAX) {
            if (stopping_) {
                return; // the machine is shutting down: nothing needs to run any more
            }
            ReportDeadlock();
        }
        now_.store(next, std::memory_order_release);
        ProcessExpirations(next);
    }
}

uint64_t Kernel::FireTime(uint64_t due) const
{
    uint64_t resolution = resolution_;
    return (due + resolution - 1) / resolution * resolution;
}

uint64_t Kernel::NextDeadline() const
{
    uint64_t next = UINT64_MAX;
    if (!timers_.empty()) {
        next = FireTime(timers_.begin()->first);
    }
    if (!deadlines_.empty()) {
        next = std::min(next, deadlines_.begin()->first);
    }
    return next;
}

bool Kernel::ProcessExpirations(uint64_t now)
{
    bool any = false;
    while (!timers_.empty() && FireTime(timers_.begin()->first) <= now) {
        PKTIMER timer = timers_.begin()->second;
        timers_.erase(timers_.begin());
        timer->Header.Inserted = FALSE;
        any = true;
        timer->Header.SignalState = 1;
        Signalled(&timer->Header);
        if (timer->Period > 0) {
            InsertTimer(timer, timer->DueTime.QuadPart + static_cast<uint64_t>(timer->Period) * kMillisecond);
        }
        if (timer->Dpc) {
            QueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now & 0xFFFFFFFF)),
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now >> 32)), true);
        }
    }
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        EndWait(*deadlines_.begin()->second, STATUS_TIMEOUT);
        any = true;
    }
    return any;
}

void Kernel::ClockLoop()
{
    std::unique_lock<std::mutex> lock(lock_);
    while (!clockStop_) {
        ProcessExpirations(Now());
        uint64_t next = NextDeadline();
        if (next == UINT64_MAX) {
            clockWake_.wait(lock);
        } else {
            clockWake_.wait_until(lock, wallStart_ + std::chrono::nanoseconds(next * 100));
        }
    }
}

void Kernel::ReportDeadlock()
{
    std::fprintf(stderr, "*** simulated machine: every thread waits and no timer or time-out is pending\n");
    for (ThreadRecord* thread : allThreads_) {
        std::fprintf(stderr, "    %-24s %s %s:%u\n", thread->name.c_str(),
                     thread->blocked ? "waits at" : "runs", thread->waitSite ? thread->waitSite : "?",
                     thread->waitLine);
    }
    std::fflush(stderr);
    std::abort();
}

// ---- Waiting --------------------------------------------------------------------------------

NTSTATUS Kernel::Wait(std::unique_lock<std::mutex>& lock, ThreadRecord& thread, ULONG count, PVOID objects[],
                      WAIT_TYPE type, uint64_t deadline, PKWAIT_BLOCK blocks)
{
    if (!blocks) {
        blocks = thread.ownBlocks;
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
    if (count > 0 && TrySatisfy(thread)) {
        return thread.waitStatus;
    }
    if (deadline <= Now()) {
        return STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        InsertTailList(&header->WaitListHead, &blocks[i].WaitListEntry);
    }
    if (deadline != UINT64_MAX) {
        thread.deadline = deadlines_.emplace(deadline, &thread);
        thread.hasDeadline = true;
        if (mode_ == ClockMode::RealTime) {
            clockWake_.notify_one();
        }
    }
    Block(lock, thread);
    return thread.waitStatus;
}

bool Kernel::TrySatisfy(ThreadRecord& thread)
{
    PKWAIT_BLOCK blocks = thread.waitBlocks;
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
        if (entry->Flink) {
            RemoveEntryList(entry);
            entry->Flink = entry->Blink = nullptr;
        }
    }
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

// ---- Timers ---------------------------------------------------------------------------------

void Kernel::InsertTimer(PKTIMER timer, uint64_t due)
{
    timer->DueTime.QuadPart = due;
    timer->Header.Inserted = TRUE;
    timers_.emplace(due, timer);
    if (mode_ == ClockMode::RealTime) {
        clockWake_.notify_one();
    }
}

bool Kernel::RemoveTimer(PKTIMER timer)
{
    if (!timer->Header.Inserted) {
        return false;
    }
    timers_.erase({timer->DueTime.QuadPart, timer});
    timer->Header.Inserted = FALSE;
    return true;
}

// Requests are counted; the finest outstanding one is in effect. A withdrawal removes the
// most recent outstanding request.
ULONG Kernel::SetResolution(ULONG desired, bool set)
{
    if (set) {
        resolutionRequests_.push_back(std::clamp(desired, kFinestResolution, kDefaultResolution));
    } else if (!resolutionRequests_.empty()) {
        resolutionRequests_.pop_back();
    }
    ULONG resolution = kDefaultResolution;
    for (ULONG request : resolutionRequests_) {
        resolution = std::min(resolution, request);
    }
    resolution_ = resolution;
    if (mode_ == ClockMode::RealTime) {
        clockWake_.notify_one();
    }
    return resolution_;
}

const char* Kernel::ActiveObjectIn(uintptr_t begin, size_t bytes)
{
    auto inside = [begin, bytes](const void* object) {
        auto address = reinterpret_cast<uintptr_t>(object);
        return address >= begin && address - begin < bytes;
    };
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& entry : timers_) {
        if (inside(entry.second)) {
            return "an armed timer";
        }
    }
    for (auto& processor : processors_) {
        for (PLIST_ENTRY entry = processor->queue_.Flink; entry != &processor->queue_; entry = entry->Flink) {
            if (inside(CONTAINING_RECORD(entry, KDPC, DpcListEntry))) {
                return "a queued DPC";
            }
        }
    }
    return nullptr;
}

// ---- DPCs -----------------------------------------------------------------------------------

bool Kernel::QueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2)
{
    std::lock_guard<std::mutex> lock(lock_);
    return QueueDpcLocked(dpc, argument1, argument2, false);
}

// A DPC queued by a DPC runs on the same processor; others go round the processors, so that
// the DPCs of several devices can run in parallel.
bool Kernel::QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2, bool fromClock)
{
    if (dpc->DpcData) {
        return false;
    }
    Processor* processor = nullptr;
    if (!fromClock && tlsThread && tlsThread->processor) {
        processor = tlsThread->processor;
    } else {
        processor = processors_[nextProcessor_++ % processors_.size()].get();
    }
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = processor;
    InsertTailList(&processor->queue_, &dpc->DpcListEntry);
    Wake(processor->record_);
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

void Kernel::ProcessorLoop(Processor& processor)
{
    tlsThread = &processor.record_;
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        while (IsListEmpty(&processor.queue_) && !processor.stop_) {
            Block(lock, processor.record_);
        }
        if (IsListEmpty(&processor.queue_)) {
            break;
        }
        auto* dpc = CONTAINING_RECORD(RemoveHeadList(&processor.queue_), KDPC, DpcListEntry);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        dpc->DpcData = nullptr;
        processor.running_ = true;
        lock.unlock();
        processor.record_.irql = DISPATCH_LEVEL;
        routine(dpc, context, argument1, argument2);
        if (processor.record_.irql != DISPATCH_LEVEL || processor.record_.spinLocksHeld != 0) {
            Platform::VerifierFail("IRQL_UNEXPECTED_VALUE",
                                   "a DPC routine returned at another IRQL or holding a spin lock",
                                   std::source_location::current());
        }
        processor.record_.irql = PASSIVE_LEVEL;
        lock.lock();
        processor.running_ = false;
        if (!flushWaiters_.empty() && ProcessorsIdle()) {
            for (ThreadRecord* waiter : flushWaiters_) {
                Wake(*waiter);
            }
            flushWaiters_.clear();
        }
    }
    --runnable_;
    allThreads_.remove(&processor.record_);
    tlsThread = nullptr;
}

} // namespace Sim
