// A simulated thread: the kernel's record of one real host thread that takes part in the
// simulation (a system or user thread, a simulated processor, or the thread that created the
// machine), and the thread object that handles and waits refer to.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Ps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>

namespace Sim {

class Process;
class Processor;

struct ThreadRecord
{
    std::string name;
    ULONG id = 0;
    Process* process = nullptr;
    PKTHREAD object = nullptr; // the thread object (null for processors)
    Processor* processor = nullptr;
    bool systemThread = false;

    KIRQL irql = PASSIVE_LEVEL;
    unsigned spinLocksHeld = 0;
    uint32_t lastError = 0;
    // Set between KeSetEvent (or KeReleaseMutex) with Wait TRUE and the wait that must follow.
    bool signalThenWait = false;
    KIRQL irqlBeforeSignal = PASSIVE_LEVEL;
    const char* signalRoutine = nullptr;
    const char* signalFile = nullptr;
    unsigned signalLine = 0;

    // Wait state, guarded by the kernel lock.
    std::condition_variable wakeup;
    bool blocked = false;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    PKWAIT_BLOCK waitBlocks = nullptr;
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    bool hasDeadline = false;
    std::multimap<uint64_t, ThreadRecord*>::iterator deadline;
    KWAIT_BLOCK ownBlocks[THREAD_WAIT_OBJECTS];
    const char* waitSite = nullptr; // for deadlock reports
    unsigned waitLine = 0;

    // Termination (TerminateThread, a killed process): asked for, with the exit status. It takes
    // effect where the thread is in user mode: a Win32 wait (userModeWait) ends at once, and the
    // thread ends at its next Win32 wait or on entering or leaving a device request. A thread
    // inside a kernel wait goes on until it is back in user mode, as on the platform.
    std::atomic<bool> terminationRequested{false};
    std::atomic<NTSTATUS> terminationStatus{STATUS_SUCCESS};
    std::atomic<bool> userModeWait{false};

    // A processor's record: the host clock when its current DPC began (benchmarks measure the
    // processor time from there).
    std::chrono::steady_clock::time_point dpcStarted;
    // The spin lock it spins on, waiting for another holder; null when it spins on none.
    std::atomic<PKSPIN_LOCK> spinningOn{nullptr};
    // The processor whose DPC it busy-waits for (simulated hardware does); -1: none.
    std::atomic<int> awaitsProcessor{-1};
};

// The calling host thread's record, or null when it takes no part in the simulation.
ThreadRecord* CurrentThreadRecord();
// As above, but a platform call from outside the simulation is fatal.
ThreadRecord& RequireThread(const char* caller);
void SetCurrentThreadRecord(ThreadRecord* record);

// Scheduling points of the deterministic schedule, for platform routines outside the kernel
// core (spin locks): nothing happens in the other schedules. SpinPause is called while waiting
// for a spin lock another thread holds.
void SchedulingPoint();
void SpinPause();
// The holder of the spin lock `spinner` spins on, or null (Platform/Nt/KeIrql.cpp). Only for
// comparison: the holder may have released it since.
const ThreadRecord* SpinLockHolderAwaited(const ThreadRecord& spinner);

// Thrown to end a simulated thread (PsTerminateSystemThread, ExitThread, termination); caught by
// the thread's entry.
struct ThreadExit
{
    NTSTATUS status;
};

// A point where a user thread is in user mode: when its termination was asked for, it ends here
// (ThreadExit), unless it is already unwinding.
void TerminationPoint();

// Marks a Win32 wait of the calling thread: the wait that a termination ends at once.
class UserModeWaitScope
{
public:
    UserModeWaitScope();
    ~UserModeWaitScope();
    UserModeWaitScope(const UserModeWaitScope&) = delete;
    UserModeWaitScope& operator=(const UserModeWaitScope&) = delete;
};

} // namespace Sim

struct _KTHREAD
{
    DISPATCHER_HEADER Header;  // signalled when the thread has ended
    Sim::ThreadRecord* Record; // null once the thread has ended
    KPRIORITY Priority;
    NTSTATUS ExitStatus;
    ULONG ThreadId;
    BOOLEAN System;
    BOOLEAN Terminated;
    Sim::Process* Process;
};

struct _ETHREAD
{
    _KTHREAD Tcb;
};
