// The simulated kernel's scheduler: one lock over every dispatcher object (as the kernel's
// dispatcher lock), the virtual clock with its ticks, the timer queue, the simulated processors
// with their DPC queues, and the count of simulated threads that can run. With the fast clock,
// when that count reaches zero the clock jumps to the next tick on which something falls due.
// The schedule (MachineOptions::schedule) decides who runs DPCs and how threads take turns.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Core/HostThread.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace Sim {

class Kernel;

// A simulated processor: a host thread that runs queued DPCs at DISPATCH_LEVEL (in the fast
// schedule an idle thread may run them in its stead).
class Processor
{
public:
    Processor(Kernel& kernel, ULONG number);
    ULONG Number() const { return number_; }

private:
    friend class Kernel;
    Kernel& kernel_;
    ULONG number_;
    ThreadRecord record_;
    LIST_ENTRY queue_;
    bool running_ = false; // running a DPC (on its own thread or on an idle thread)
    bool stop_ = false;
    bool awaitsRelease_ = false; // its own thread waits while an idle thread runs its DPC
    // Fast schedule: the processor whose DPC this one's own thread runs (draining the idle
    // machine); that processor's own thread then runs this one's targeted DPCs in its stead.
    Processor* actingAs_ = nullptr;
    HostThread thread_;
};

class Kernel
{
public:
    Kernel(Machine& machine, const MachineOptions& options);
    ~Kernel();

    std::mutex& Lock() { return lock_; }
    // Exact virtual time (100 ns units since boot): the performance counter's view.
    uint64_t Now() const;
    // The interrupt time: the time of the last clock tick, at the resolution then in effect.
    uint64_t InterruptTime();
    ClockMode Mode() const { return mode_; }
    Schedule GetSchedule() const { return schedule_; }
    uint64_t Seed() const { return seed_; }

    // Starts the processors (and the wall-clock thread in real-time mode) and adopts the
    // calling thread as a simulated thread of the system process.
    void Boot(Process& system);
    // Stops the wall-clock thread of real-time mode: no timer fires any more.
    void StopClock();

    // ---- Threads ----
    // Makes the calling host thread a simulated thread of `process`.
    void AdoptCurrentThread(Process& process, const char* name);
    void ReleaseAdoptedThread();
    // Starts a simulated thread running body(); returns its thread object with one reference
    // held for the caller, or null when there is no pool for it. The thread ends when body
    // returns or throws ThreadExit.
    PKTHREAD StartThread(Process& process, bool system, const std::string& name,
                         std::function<NTSTATUS()> body);
    // Waits (in virtual time) for every thread other than the caller and the processors to end.
    bool WaitForThreadsToEnd(uint64_t timeout);
    std::vector<std::string> LiveThreadNames();
    // Whether a simulated thread with this id is running (a started thread not yet ended, or the
    // adopted thread).
    bool ThreadRunning(ULONG id);
    ULONG NextThreadId() { return nextThreadId_.fetch_add(4); }
    // Asks a user thread to end with `status` (TerminateThread, a killed process): a Win32 wait
    // it is in ends at once, and it ends at its next point in user mode (see ThreadRecord).
    // Answers false for a system thread or one that has ended.
    bool RequestTermination(PKTHREAD thread, NTSTATUS status);
    // The live user threads that `process` created, each referenced for the caller.
    std::vector<PKTHREAD> UserThreadsOf(Process& process);

    // ---- Waiting (kernel lock held by the caller) ----
    // Object pointers start with a DISPATCHER_HEADER. deadline is absolute virtual time, or
    // UINT64_MAX for no time-out; a time-out ends on the first tick at or after it. Answers
    // STATUS_WAIT_0 + index, or STATUS_TIMEOUT.
    NTSTATUS Wait(std::unique_lock<std::mutex>& lock, ThreadRecord& thread, ULONG count, PVOID objects[],
                  WAIT_TYPE type, uint64_t deadline, PKWAIT_BLOCK blocks);
    // Satisfies the waits that the object's new signal state allows.
    void Signalled(DISPATCHER_HEADER* header);

    // Busy-waits the calling thread for `duration` of virtual time (KeStallExecutionProcessor).
    void Stall(uint64_t duration);

    // ---- Timers (kernel lock held) ----
    void InsertTimer(PKTIMER timer, uint64_t due);
    bool RemoveTimer(PKTIMER timer);
    ULONG Resolution() const { return resolution_; }
    ULONG SetResolution(ULONG desired, bool set);
    // ExSetTimerResolution requests set on and not yet withdrawn.
    ULONG ResolutionRequests() const { return resolutionRequests_; }

    // Names an armed timer or a queued DPC that lies in [begin, begin + bytes), or null: memory
    // holding one must not be freed.
    const char* ActiveObjectIn(uintptr_t begin, size_t bytes);

    // ---- Device interrupts (kernel lock held) ----
    // Queues the DPC at exactly `due` (virtual time, not rounded to a tick), as a device's
    // interrupt would: simulated hardware (the USB host controller) uses it for its completions.
    // Scheduling a DPC again moves it to the new time.
    void ScheduleInterrupt(PKDPC dpc, uint64_t due);
    void CancelInterrupt(PKDPC dpc);
    // Called under the kernel lock whenever the clock moves forward (before what falls due is
    // fired), with the new time, so that simulated hardware can catch up lazily. The hook must
    // not call platform routines. Answers an id for RemoveTimeHook.
    uint64_t AddTimeHook(std::function<void(uint64_t now)> hook);
    void RemoveTimeHook(uint64_t id);

    // ---- DPCs ----
    bool QueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2);
    // Sends the DPC's later queuings to processor `number` (KeSetTargetProcessorDpc); a number at
    // or beyond the processor count changes nothing.
    void TargetDpc(PKDPC dpc, ULONG number);
    // Whether processor `number` (its DPC) waits for `holder`: spins on a spin lock it holds, or
    // waits for a processor that does, through processors only.
    bool ProcessorWaitsFor(ULONG number, const ThreadRecord& holder) const;
    bool RemoveDpc(PKDPC dpc);
    void FlushDpcs();
    ULONG ProcessorCount() const { return static_cast<ULONG>(processors_.size()); }

    // ---- The deterministic schedule ----
    // Lets the scheduler pick who runs next (the caller may go on). Nothing in other schedules.
    void YieldPoint();
    // Called, under the kernel lock, whenever the baton passes to another thread or processor.
    // It must not call platform routines.
    void SetSwitchHook(std::function<void(ThreadRecord&)> hook);
    // A hash of every scheduling decision so far, and their number: equal for two runs of one
    // seed, different (almost always) for two seeds that interleave differently.
    uint64_t TraceHash();
    uint64_t Decisions();

    // The clock ticks every 15.625 ms unless a driver asks for a finer resolution; 0.5 ms is
    // the finest the platform offers.
    static constexpr ULONG kDefaultResolution = 156250;
    static constexpr ULONG kFinestResolution = 5000;

    // Interrupt time at boot is 0; system time starts at this value (100 ns since 1601).
    static constexpr uint64_t kBootSystemTime = 134116992000000000ULL; // 2026-01-01

private:
    friend class Processor;

    void Block(std::unique_lock<std::mutex>& lock, ThreadRecord& thread);
    void Wake(ThreadRecord& thread);
    void OnPossiblyIdle(std::unique_lock<std::mutex>& lock);
    bool ProcessExpirations(uint64_t now);
    uint64_t NextDeadline() const;
    uint64_t InterruptTimeAt(uint64_t time) const;
    uint64_t TickAtOrAfter(uint64_t time) const;
    bool TrySatisfy(ThreadRecord& thread);
    void Consume(DISPATCHER_HEADER* header, ThreadRecord& thread);
    void EndWait(ThreadRecord& thread, NTSTATUS status);
    void ProcessorLoop(Processor& processor);
    bool QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2, bool fromClock);
    bool ProcessorsIdle() const;
    void RunDpc(std::unique_lock<std::mutex>& lock, Processor& processor);
    bool RunQueuedDpcHere(std::unique_lock<std::mutex>& lock);
    Processor* StandingInFor(const Processor& processor);
    bool MayRunDpcsHere(const ThreadRecord* thread) const;
    PKTHREAD NewThreadObject(ThreadRecord& record, Process& process, bool system);
    void ReapFinishedThreads();
    void ClockLoop();
    [[noreturn]] void ReportDeadlock();

    // Deterministic schedule (kernel lock held).
    bool Deterministic() const { return schedule_ == Schedule::Deterministic; }
    void PassBaton(ThreadRecord* self);
    void AwaitBaton(std::unique_lock<std::mutex>& lock, ThreadRecord& thread);
    void GiveBaton(ThreadRecord* next);

    Machine& machine_;
    ClockMode mode_;
    Schedule schedule_;
    uint64_t seed_;
    std::mutex lock_;
    std::atomic<uint64_t> now_{0};
    std::chrono::steady_clock::time_point wallStart_;
    int runnable_ = 0;
    bool stopping_ = false; // the machine's own thread has left: idleness is no deadlock

    // Ticks: tickBefore_ is the last tick at the previous resolution, tickAnchor_ the first at
    // resolution_; from it, a tick every resolution_.
    uint64_t tickBefore_ = 0;
    uint64_t tickAnchor_ = 0;
    ULONG resolution_;
    // Requests outstanding, and the finest asked since there were none.
    ULONG resolutionRequests_ = 0;
    ULONG requestedResolution_;
    std::set<std::pair<uint64_t, PKTIMER>> timers_;
    std::multimap<uint64_t, ThreadRecord*> deadlines_;
    std::vector<PKTIMER> firedTimers_; // kept to spare an allocation per tick
    std::set<std::pair<uint64_t, PKDPC>> interrupts_;
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> timeHooks_;
    uint64_t nextTimeHook_ = 1;
    void ClockMoved(uint64_t now);

    std::vector<std::unique_ptr<Processor>> processors_;
    unsigned nextProcessor_ = 0;
    std::vector<ThreadRecord*> flushWaiters_;
    // Fast schedule: an idle thread is running due DPCs, so queueing one wakes no processor.
    bool drainingIdle_ = false;

    struct StartedThread
    {
        HostThread thread;
        std::unique_ptr<ThreadRecord> record;
        PKTHREAD object; // referenced until joined
        bool finished = false;
    };
    std::list<StartedThread> threads_;
    std::list<ThreadRecord*> allThreads_; // every live simulated thread, for reports
    std::unique_ptr<ThreadRecord> adopted_;
    std::atomic<ULONG> nextThreadId_{0x100};

    // Deterministic schedule: who may run, the scheduler's generator and its trace.
    ThreadRecord* baton_ = nullptr;
    std::mt19937_64 random_;
    uint64_t trace_ = 14695981039346656037ULL;
    uint64_t decisions_ = 0;
    std::function<void(ThreadRecord&)> switchHook_;

    HostThread clockThread_;
    std::condition_variable clockWake_;
    bool clockStop_ = false;
};

Kernel& CurrentKernel();

} // namespace Sim
