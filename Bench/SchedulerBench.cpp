// Virtual seconds per wall second of the simulated machine on three wake-up loops:
//   (a) a 1 ms periodic kernel timer whose DPC sets an event that a system thread waits on,
//   (b) a 1 ms periodic kernel timer with only a DPC,
//   (c) a user thread that sleeps 1 ms at a time.
// Usage: scheduler_bench [virtual seconds per loop, default 60]
#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Time values here are in the 100-nanosecond units that KeSetTimerEx and ExSetTimerResolution
// take, so 10000 units is one millisecond.
constexpr ULONG kOneMillisecond = 10000;

// Shared by the timer DPC and the waiting thread for one loop. It lives on the stack of the loop
// function, which cancels the timer, stops the thread and flushes DPCs before returning.
struct TimerLoop
{
    KTIMER timer;
    KDPC dpc;
    KEVENT tick;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dpcs{0};
    std::atomic<uint64_t> wakeups{0};
    // False for the DPC-only loop, where no thread waits and the DPC only counts.
    bool setEvent = true;
};

void OnTimer(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* loop = static_cast<TimerLoop*>(context);
    loop->dpcs.fetch_add(1, std::memory_order_relaxed);
    // The event is a synchronization event, so several DPCs that fire before the thread runs again
    // yield a single wakeup, and wakeups can fall below dpcs.
    if (loop->setEvent) {
        KeSetEvent(&loop->tick, 0, FALSE);
    }
}

void WaitForTicks(PVOID context)
{
    auto* loop = static_cast<TimerLoop*>(context);
    // The flag is checked only after a wakeup, so shutdown has to set the event once more after
    // raising it.
    while (!loop->stop.load()) {
        KeWaitForSingleObject(&loop->tick, Executive, KernelMode, FALSE, nullptr);
        loop->wakeups.fetch_add(1, std::memory_order_relaxed);
    }
}

void StartPeriodicTimer(TimerLoop& loop)
{
    KeInitializeTimerEx(&loop.timer, NotificationTimer);
    KeInitializeDpc(&loop.dpc, OnTimer, &loop);
    LARGE_INTEGER due;
    // A negative due time is relative: the first expiry comes 1 ms after the call, and the period
    // argument of 1 ms repeats it from then on.
    due.QuadPart = -static_cast<LONGLONG>(kOneMillisecond);
    KeSetTimerEx(&loop.timer, due, 1, &loop.dpc);
}

struct Result
{
    double virtualSeconds;
    double wallSeconds;
    uint64_t events;
};

// Runs body(machine) for `seconds` of virtual time and measures the wall time it took.
Result Measure(unsigned seconds, const std::function<uint64_t(Sim::Machine&, unsigned)>& body)
{
    Sim::Machine machine;
    // Each loop runs on its own new machine, with 1 ms timer resolution requested for the whole
    // body and released afterwards with FALSE.
    ExSetTimerResolution(kOneMillisecond, TRUE);
    uint64_t startVirtual = machine.Now();
    auto startWall = std::chrono::steady_clock::now();
    uint64_t events = body(machine, seconds);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
    // Virtual time comes from the machine clock, so it shows how far body advanced it, e.g. 60 s
    // for the default argument.
    double virt = static_cast<double>(machine.Now() - startVirtual) / Sim::kSecond;
    ExSetTimerResolution(0, FALSE);
    return Result{virt, wall, events};
}

uint64_t TimerEventThread(Sim::Machine& machine, unsigned seconds)
{
    TimerLoop loop;
    KeInitializeEvent(&loop.tick, SynchronizationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, WaitForTicks, &loop);
    StartPeriodicTimer(loop);
    machine.RunFor(seconds * Sim::kSecond);
    // Cancelling first stops new expiries. The raised flag plus one last KeSetEvent then wakes the
    // thread so it leaves its loop, and that last wakeup is counted too.
    KeCancelTimer(&loop.timer);
    loop.stop = true;
    KeSetEvent(&loop.tick, 0, FALSE);
    PVOID thread = nullptr;
    // Waiting on the thread object returns once WaitForTicks has exited, and KeFlushQueuedDpcs
    // waits out any DPC still queued, so neither touches loop after it leaves scope.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ZwClose(handle);
    KeFlushQueuedDpcs();
    return loop.wakeups.load();
}

uint64_t TimerDpcOnly(Sim::Machine& machine, unsigned seconds)
{
    TimerLoop loop;
    loop.setEvent = false;
    StartPeriodicTimer(loop);
    machine.RunFor(seconds * Sim::kSecond);
    KeCancelTimer(&loop.timer);
    KeFlushQueuedDpcs();
    return loop.dpcs.load();
}

// These are globals because the thread gets no parameter; UserThreadSleeping resets them so each
// run counts from zero.
std::atomic<bool> gSleeperStop{false};
std::atomic<uint64_t> gSleeps{0};

DWORD WINAPI Sleeper(LPVOID)
{
    while (!gSleeperStop.load()) {
        Sleep(1);
        gSleeps.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

uint64_t UserThreadSleeping(Sim::Machine& machine, unsigned seconds)
{
    gSleeperStop = false;
    gSleeps = 0;
    Sim::Process& process = machine.CreateProcess("bench.exe", false);
    HANDLE thread = nullptr;
    {
        Sim::ProcessScope scope(process);
        thread = CreateThread(nullptr, 0, Sleeper, nullptr, 0, nullptr);
    }
    machine.RunFor(seconds * Sim::kSecond);
    // The flag is checked between sleeps, so the thread finishes its current Sleep(1), counts it
    // and returns; the wait covers that before the handle is closed.
    gSleeperStop = true;
    Sim::ProcessScope scope(process);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return gSleeps.load();
}

void Print(const char* name, const Result& result)
{
    std::printf("%-44s %10.1f %10.3f %12.0f %10llu\n", name, result.virtualSeconds, result.wallSeconds,
                result.virtualSeconds / result.wallSeconds, static_cast<unsigned long long>(result.events));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric or zero argument makes atoi yield 0, which falls back to 60 seconds.
    unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 60;
    if (seconds == 0) {
        seconds = 60;
    }
    std::printf("%-44s %10s %10s %12s %10s\n", "loop", "virtual s", "wall s", "virtual/wall", "events");
    Print("(a) 1 ms timer -> DPC -> event -> thread", Measure(seconds, TimerEventThread));
    Print("(b) 1 ms timer -> DPC", Measure(seconds, TimerDpcOnly));
    Print("(c) user thread Sleep(1)", Measure(seconds, UserThreadSleeping));
    return 0;
}
