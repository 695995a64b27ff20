// The kernel's clock: blocking and waking, the idle clock of fast mode, ticks at the timer
// resolution, timers, and the wall-clock thread of real-time mode.
#include "Sim/Core/Kernel.h"

#include "Platform/Nt/Ex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Sim {

uint64_t Kernel::Now() const
{
    if (mode_ == ClockMode::RealTime) {
        auto elapsed = std::chrono::steady_clock::now() - wallStart_;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
                                     100);
    }
    return now_.load(std::memory_order_acquire);
}

uint64_t Kernel::InterruptTime()
{
    std::lock_guard<std::mutex> lock(lock_);
    return InterruptTimeAt(Now());
}

// The last tick at or before `time`.
uint64_t Kernel::InterruptTimeAt(uint64_t time) const
{
    if (time < tickAnchor_) {
        return tickBefore_;
    }
    return tickAnchor_ + (time - tickAnchor_) / resolution_ * resolution_;
}

// The first tick at or after `time` (for a time already past: a tick no later than now).
uint64_t Kernel::TickAtOrAfter(uint64_t time) const
{
    if (time <= tickAnchor_) {
        return time <= tickBefore_ ? tickBefore_ : tickAnchor_;
    }
    return tickAnchor_ + (time - tickAnchor_ + resolution_ - 1) / resolution_ * resolution_;
}

// ---- Blocking and the idle clock -----------------------------------------------------------

void Kernel::Block(std::unique_lock<std::mutex>& lock, ThreadRecord& thread)
{
    thread.blocked = true;
    --runnable_;
    OnPossiblyIdle(lock);
    if (Deterministic()) {
        PassBaton(&thread);
        AwaitBaton(lock, thread);
        return;
    }
    while (thread.blocked) {
        thread.wakeup.wait(lock);
    }
}

void Kernel::Wake(ThreadRecord& thread)
{
    if (thread.blocked) {
        thread.blocked = false;
        ++runnable_;
        if (Deterministic()) {
            if (!baton_) {
                GiveBaton(&thread); // nobody ran: the woken thread goes on
            }
            thread.wakeup.notify_one();
            return;
        }
        thread.wakeup.notify_one();
    }
}

// A thread may run due DPCs as their processor when it is below DISPATCH_LEVEL holding no spin
// lock (an idle processor's own thread qualifies): it is inside a platform wait or queueing a
// DPC, so it holds no platform lock other than the kernel's, which the DPC runs without.
bool Kernel::MayRunDpcsHere(const ThreadRecord* thread) const
{
    return schedule_ == Schedule::Fast && thread && thread->irql < DISPATCH_LEVEL &&
           thread->spinLocksHeld == 0 && !(thread->processor && thread->processor->running_);
}

void Kernel::OnPossiblyIdle(std::unique_lock<std::mutex>& lock)
{
    if (mode_ != ClockMode::Fast) {
        return;
    }
    bool here = MayRunDpcsHere(CurrentThreadRecord());
    if (here) {
        if (drainingIdle_ || runnable_ != 0) {
            return; // another thread is running the due DPCs, or the machine is not idle
        }
        drainingIdle_ = true;
    }
    for (;;) {
        if (here && RunQueuedDpcHere(lock)) {
            continue;
        }
        if (runnable_ != 0) {
            break;
        }
        uint64_t now = now_.load(std::memory_order_relaxed);
        if (ProcessExpirations(now)) {
            continue;
        }
        uint64_t next = NextDeadline();
        if (next == UINT64_MAX) {
            if (stopping_) {
                break; // the machine is shutting down: nothing needs to run any more
            }
            ReportDeadlock();
        }
        now_.store(next, std::memory_order_release);
        ClockMoved(next);
        ProcessExpirations(next);
    }
    if (here) {
        drainingIdle_ = false;
    }
}

uint64_t Kernel::NextDeadline() const
{
    uint64_t next = UINT64_MAX;
    if (!timers_.empty()) {
        next = timers_.begin()->first;
    }
    if (!deadlines_.empty()) {
        next = std::min(next, deadlines_.begin()->first);
    }
    next = next == UINT64_MAX ? next : TickAtOrAfter(next);
    // Device interrupts come at their exact time.
    if (!interrupts_.empty()) {
        next = std::min(next, interrupts_.begin()->first);
    }
    return next;
}

// Fires the timers and ends the time-outs that are due at the last tick at or before `now`.
// A periodic timer fires at most once per tick: periods the clock jumped over are skipped.
bool Kernel::ProcessExpirations(uint64_t now)
{
    uint64_t tick = InterruptTimeAt(now);
    bool any = false;
    std::vector<PKTIMER>& fired = firedTimers_;
    fired.clear();
    while (!timers_.empty() && timers_.begin()->first <= tick) {
        PKTIMER timer = timers_.begin()->second;
        timers_.erase(timers_.begin());
        timer->Header.Inserted = FALSE;
        fired.push_back(timer);
    }
    for (size_t i = 0; i < fired.size(); ++i) {
        PKTIMER timer = fired[i];
        any = true;
        timer->Header.SignalState = 1;
        Signalled(&timer->Header);
        if (timer->Period > 0) {
            uint64_t period = static_cast<uint64_t>(timer->Period) * 10000;
            uint64_t due = static_cast<uint64_t>(timer->DueTime.QuadPart) + period;
            if (due <= tick) {
                due += (tick - due) / period * period + period;
            }
            InsertTimer(timer, due);
        }
        if (timer->Dpc) {
            QueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(tick & 0xFFFFFFFF)),
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(tick >> 32)), true);
        }
    }
    while (!deadlines_.empty() && deadlines_.begin()->first <= tick) {
        EndWait(*deadlines_.begin()->second, STATUS_TIMEOUT);
        any = true;
    }
    while (!interrupts_.empty() && interrupts_.begin()->first <= now) {
        PKDPC dpc = interrupts_.begin()->second;
        interrupts_.erase(interrupts_.begin());
        QueueDpcLocked(dpc, nullptr, nullptr, true);
        any = true;
    }
    return any;
}

void Kernel::ScheduleInterrupt(PKDPC dpc, uint64_t due)
{
    CancelInterrupt(dpc);
    interrupts_.emplace(due, dpc);
    if (mode_ == ClockMode::RealTime) {
        clockWake_.notify_one();
    }
}

void Kernel::CancelInterrupt(PKDPC dpc)
{
    for (auto it = interrupts_.begin(); it != interrupts_.end(); ++it) {
        if (it->second == dpc) {
            interrupts_.erase(it);
            return;
        }
    }
}

uint64_t Kernel::AddTimeHook(std::function<void(uint64_t now)> hook)
{
    std::lock_guard<std::mutex> lock(lock_);
    timeHooks_.emplace_back(nextTimeHook_, std::move(hook));
    return nextTimeHook_++;
}

void Kernel::RemoveTimeHook(uint64_t id)
{
    std::lock_guard<std::mutex> lock(lock_);
    std::erase_if(timeHooks_, [id](const auto& entry) { return entry.first == id; });
}

void Kernel::ClockMoved(uint64_t now)
{
    for (auto& entry : timeHooks_) {
        entry.second(now);
    }
}

// A stall keeps its thread busy: it never counts as blocked. With the fast clock the thread
// moves the clock forward by the stall itself, firing what falls due on the way; in real time
// it spins on the wall clock.
void Kernel::Stall(uint64_t duration)
{
    if (mode_ == ClockMode::RealTime) {
        uint64_t end = Now() + duration;
        while (Now() < end) {
            std::this_thread::yield();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        uint64_t end = now_.load(std::memory_order_relaxed) + duration;
        now_.store(end, std::memory_order_release);
        ClockMoved(end);
        ProcessExpirations(end);
    }
    YieldPoint();
}

void Kernel::ClockLoop()
{
    std::unique_lock<std::mutex> lock(lock_);
    while (!clockStop_) {
        ClockMoved(Now());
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
    std::fprintf(stderr,
                 "*** simulated machine: every thread waits and no timer or time-out is pending "
                 "(%s schedule, seed %llu)\n",
                 ScheduleName(schedule_), static_cast<unsigned long long>(seed_));
    for (ThreadRecord* thread : allThreads_) {
        std::fprintf(stderr, "    %-24s %s %s:%u\n", thread->name.c_str(),
                     thread->blocked ? "waits at" : "runs", thread->waitSite ? thread->waitSite : "?",
                     thread->waitLine);
    }
    std::fflush(stderr);
    std::abort();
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

// As documented: a request changes the resolution only when it asks for a finer one than the
// one in force (asking below the finest gives the finest), and the default comes back only when
// every request has been withdrawn; a withdrawal with none outstanding changes nothing. So
// while any request is outstanding the finest asked since there were none stays in force. A
// change takes effect at the next tick: the tick already due at the old period still comes,
// and the ticks after it follow the new period.
ULONG Kernel::SetResolution(ULONG desired, bool set)
{
    if (set) {
        ++resolutionRequests_;
        requestedResolution_ =
            std::min(requestedResolution_, std::clamp(desired, kFinestResolution, kDefaultResolution));
    } else if (resolutionRequests_ > 0 && --resolutionRequests_ == 0) {
        requestedResolution_ = kDefaultResolution;
    }
    ULONG resolution = requestedResolution_;
    if (resolution != resolution_) {
        uint64_t now = Now();
        uint64_t last = InterruptTimeAt(now);
        tickAnchor_ = TickAtOrAfter(now + 1);
        tickBefore_ = last;
        resolution_ = resolution;
    }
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
    for (auto& entry : interrupts_) {
        if (inside(entry.second)) {
            return "a DPC awaiting a device interrupt";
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

} // namespace Sim
