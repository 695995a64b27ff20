// Virtual time: the clock ticks at the timer resolution; timers and timed waits end on a tick;
// the interrupt time moves by whole ticks, the precise clocks are exact; stalls spend time.
#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Process.h"

#include "Tests/Support/Verifier.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

constexpr ULONG kDefaultTick = 156250; // 15.625 ms
constexpr ULONG kOneMs = 10000;

struct TimerFired
{
    KEVENT event;
    ULONGLONG at = 0;
    KIRQL irql = PASSIVE_LEVEL;
};

void RecordTime(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* fired = static_cast<TimerFired*>(context);
    fired->at = KeQueryInterruptTime();
    fired->irql = KeGetCurrentIrql();
    KeSetEvent(&fired->event, 0, FALSE);
}

void Delay(LONGLONG relative)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -relative;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The shortest delay ends on the next tick: afterwards the clock sits exactly on a tick.
ULONGLONG AlignToTick()
{
    Delay(1);
    ULONGLONG tick = KeQueryInterruptTime();
    EXPECT_EQ(KeQueryInterruptTimePrecise(nullptr), tick);
    return tick;
}

ULONGLONG FireShortTimerOnATick()
{
    AlignToTick();
    TimerFired fired;
    KeInitializeEvent(&fired.event, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordTime, &fired);
    KTIMER timer;
    KeInitializeTimer(&timer);
    ULONGLONG setAt = KeQueryInterruptTime();
    LARGE_INTEGER due;
    due.QuadPart = -8000; // 0.8 ms
    KeSetTimer(&timer, due, &dpc);
    EXPECT_EQ(KeWaitForSingleObject(&fired.event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_EQ(fired.irql, DISPATCH_LEVEL);
    return fired.at - setAt;
}

TEST(KernelTime, ShortTimerFiresOnTheNextTickOfTheResolution)
{
    Sim::Machine machine;
    EXPECT_EQ(FireShortTimerOnATick(), kDefaultTick);

    EXPECT_EQ(ExSetTimerResolution(kOneMs, TRUE), kOneMs);
    EXPECT_EQ(FireShortTimerOnATick(), kOneMs);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), kDefaultTick);
}

TEST(KernelTime, ResolutionRequestsAreCounted)
{
    Sim::Machine machine;
    EXPECT_EQ(ExSetTimerResolution(kOneMs, TRUE), kOneMs);
    EXPECT_EQ(ExSetTimerResolution(kOneMs, TRUE), kOneMs);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), kOneMs);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), kDefaultTick);
    EXPECT_EQ(ExSetTimerResolution(1, TRUE), 5000u); // the finest the clock offers
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), kDefaultTick);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), kDefaultTick); // nothing left to withdraw
}

// A new resolution takes effect at the next tick: the tick already due at the old period still
// comes, the ticks after it follow the new period; the interrupt time never runs backwards.
TEST(KernelTime, ResolutionChangeTakesEffectAtTheNextTick)
{
    Sim::Machine machine;
    Delay(kDefaultTick + 3 * kOneMs); // 18.625 ms ends on the tick at 31.25 ms
    ASSERT_EQ(KeQueryInterruptTime(), 2u * kDefaultTick);
    KeStallExecutionProcessor(2000); // 2 ms past the tick, between ticks
    ExSetTimerResolution(kOneMs, TRUE);
    EXPECT_EQ(KeQueryInterruptTime(), 2u * kDefaultTick);
    Delay(1);
    EXPECT_EQ(KeQueryInterruptTime(), 3u * kDefaultTick); // the old period's tick
    Delay(1);
    EXPECT_EQ(KeQueryInterruptTime(), 3u * kDefaultTick + kOneMs); // then every millisecond
    KeStallExecutionProcessor(500);
    ExSetTimerResolution(0, FALSE);
    Delay(1);
    EXPECT_EQ(KeQueryInterruptTime(), 3u * kDefaultTick + 2 * kOneMs); // the 1 ms tick still due
    Delay(1);
    EXPECT_EQ(KeQueryInterruptTime(), 4u * kDefaultTick + 2 * kOneMs);
}

struct TimedWaitCase
{
    const char* name;
    ULONG resolution;
    LONGLONG timeout; // relative, 100 ns
    ULONGLONG elapsed;
};

// Timed waits and delays end on the first tick at or after their time-out, measured from an
// aligned start.
TEST(KernelTime, TimedWaitsEndOnTheFirstTickAtOrAfterTheirTimeout)
{
    const TimedWaitCase cases[] = {
        {"100 ms at 15.625 ms", kDefaultTick, 100 * kOneMs, 7 * kDefaultTick},
        {"exactly two ticks", kDefaultTick, 2 * kDefaultTick, 2 * kDefaultTick},
        {"one unit waits a whole tick", kDefaultTick, 1, kDefaultTick},
        {"100 ms at 1 ms", kOneMs, 100 * kOneMs, 100 * kOneMs},
        {"0.3 ms at 1 ms", kOneMs, 3000, kOneMs},
        {"1.5 ms at 0.5 ms", 5000, 15000, 15000},
    };
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("waits.exe", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool raised = c.resolution != kDefaultTick;
        if (raised) {
            ExSetTimerResolution(c.resolution, TRUE);
        }
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -c.timeout;

        ULONGLONG start = AlignToTick();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        EXPECT_EQ(KeQueryInterruptTime() - start, c.elapsed) << "KeWaitForSingleObject";

        start = AlignToTick();
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        EXPECT_EQ(KeQueryInterruptTime() - start, c.elapsed) << "KeDelayExecutionThread";

        LARGE_INTEGER absolute; // an absolute time-out is system time
        start = AlignToTick();
        KeQuerySystemTime(&absolute);
        absolute.QuadPart += c.timeout;
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
        EXPECT_EQ(KeQueryInterruptTime() - start, c.elapsed) << "absolute time-out";

        if (c.timeout % kOneMs == 0) {
            Sim::ProcessScope scope(process);
            HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD ms = static_cast<DWORD>(c.timeout / kOneMs);
            start = AlignToTick();
            Sleep(ms);
            EXPECT_EQ(KeQueryInterruptTime() - start, c.elapsed) << "Sleep";
            start = AlignToTick();
            EXPECT_EQ(WaitForSingleObject(handle, ms), WAIT_TIMEOUT);
            EXPECT_EQ(KeQueryInterruptTime() - start, c.elapsed) << "WaitForSingleObject";
            start = AlignToTick();
            EXPECT_EQ(WaitForMultipleObjects(1, &handle, TRUE, ms), WAIT_TIMEOUT);
            EXPECT_EQ(KeQueryInterruptTime() - start, c.elapsed) << "WaitForMultipleObjects";
            CloseHandle(handle);
        }
        if (raised) {
            ExSetTimerResolution(0, FALSE);
        }
    }
}

TEST(KernelTime, PollsAndPastTimeoutsDoNotWait)
{
    Sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeStallExecutionProcessor(10); // off the tick
    ULONGLONG before = KeQueryInterruptTimePrecise(nullptr);
    LARGE_INTEGER timeout;
    timeout.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    timeout.QuadPart = static_cast<LONGLONG>(Sim::Kernel::kBootSystemTime); // absolute, in the past
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTimePrecise(nullptr), before);
    KeSetEvent(&event, 0, FALSE);
    timeout.QuadPart = -kOneMs; // a signalled object ends the wait at once, between ticks
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryInterruptTimePrecise(nullptr), before);
}

// Between ticks only the precise clocks move; the tick-driven clocks all read the last tick.
TEST(KernelTime, TickClocksMoveByWholeTicksPreciseClocksAreExact)
{
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("clock.exe", false);
    Delay(3 * kDefaultTick);
    KeStallExecutionProcessor(5000); // 5 ms
    ULONG64 qpc = 0;
    EXPECT_EQ(KeQueryInterruptTimePrecise(&qpc), 3u * kDefaultTick + 50000);
    EXPECT_EQ(qpc, 3u * kDefaultTick + 50000);
    LARGE_INTEGER frequency;
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, static_cast<LONGLONG>(qpc));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(KeQueryInterruptTime(), 3u * kDefaultTick);
    LARGE_INTEGER value;
    KeQueryTickCount(&value);
    EXPECT_EQ(value.QuadPart, 3);
    EXPECT_EQ(KeQueryTimeIncrement(), kDefaultTick);
    KeQuerySystemTime(&value);
    EXPECT_EQ(static_cast<ULONGLONG>(value.QuadPart), Sim::Kernel::kBootSystemTime + 3 * kDefaultTick);
    Sim::ProcessScope scope(process);
    EXPECT_EQ(GetTickCount64(), 3u * kDefaultTick / kOneMs); // 46 ms
    EXPECT_EQ(GetTickCount(), 46u);
}

struct StallCase
{
    const char* name;
    KIRQL irql;
};

// A stall busy-waits at any IRQL: the clock moves by exactly the stall, and a timer falling due
// on the way fires (its DPC runs on a processor, not on the stalling thread).
TEST(KernelTime, StallSpendsVirtualTimeAtAnyIrql)
{
    const StallCase cases[] = {
        {"passive", PASSIVE_LEVEL}, {"dispatch", DISPATCH_LEVEL}, {"high", HIGH_LEVEL}};
    Sim::Machine machine;
    ExSetTimerResolution(kOneMs, TRUE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlignToTick();
        TimerFired fired;
        KeInitializeEvent(&fired.event, NotificationEvent, FALSE);
        KDPC dpc;
        KeInitializeDpc(&dpc, RecordTime, &fired);
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due;
        due.QuadPart = -2 * static_cast<LONGLONG>(kOneMs);
        KeSetTimer(&timer, due, &dpc);
        ULONGLONG start = KeQueryInterruptTimePrecise(nullptr);
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        KeStallExecutionProcessor(2500);
        EXPECT_EQ(KeQueryInterruptTimePrecise(nullptr) - start, 25000u);
        KeLowerIrql(old);
        EXPECT_TRUE(KeReadStateTimer(&timer));
        EXPECT_EQ(KeWaitForSingleObject(&fired.event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(fired.at - start, 2u * kOneMs);
        EXPECT_EQ(fired.irql, DISPATCH_LEVEL);
    }
    ExSetTimerResolution(0, FALSE);
}

TEST(KernelTime, WaitWithATimeoutAtDispatchLevelIsReported)
{
    Sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kOneMs;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExpectVerifierFailure([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); },
                          "IRQL_NOT_LESS_OR_EQUAL", "KernelTimeTests.cpp");
    KeLowerIrql(old);
}

TEST(KernelTime, PeriodicTimerFiresEveryPeriodAndStopsWhenCancelled)
{
    Sim::Machine machine;
    ExSetTimerResolution(kOneMs, TRUE);
    ULONGLONG start = AlignToTick();
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -50000; // 5 ms, then every 10 ms
    KeSetTimerEx(&timer, due, 10, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(50000 + i * 100000));
    }
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    ExSetTimerResolution(0, FALSE);
}

// A period shorter than the tick fires once per tick, not once per period.
TEST(KernelTime, PeriodShorterThanTheTickFiresOncePerTick)
{
    Sim::Machine machine;
    ULONGLONG start = AlignToTick();
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(kOneMs);
    KeSetTimerEx(&timer, due, 1, nullptr);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(i) * kDefaultTick);
    }
    KeCancelTimer(&timer);
}

// Fast mode: time jumps whenever every thread waits, so ten seconds of waiting in 1 ms steps
// take far less wall time than virtual time.
TEST(KernelTime, FastModeRunsFasterThanTheWallClock)
{
    Sim::Machine machine;
    ExSetTimerResolution(kOneMs, TRUE);
    ULONGLONG start = AlignToTick();
    auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
        Delay(kOneMs);
    }
    auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_EQ(KeQueryInterruptTime() - start, 10u * 10000000);
    EXPECT_LT(wall, std::chrono::seconds(10));
    ExSetTimerResolution(0, FALSE);
}

TEST(KernelTime, RealTimeModeFollowsTheWallClock)
{
    Sim::MachineOptions options;
    options.clockMode = Sim::ClockMode::RealTime;
    Sim::Machine machine(options);
    auto wallStart = std::chrono::steady_clock::now();
    machine.RunFor(20 * Sim::kMillisecond);
    EXPECT_GE(std::chrono::steady_clock::now() - wallStart, std::chrono::milliseconds(20));
    EXPECT_GE(machine.Now(), 20 * Sim::kMillisecond);
}

} // namespace
