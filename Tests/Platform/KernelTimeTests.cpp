// Virtual time: timers on the clock's ticks, exact wait time-outs, and fast mode.
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

struct TimerFired
{
    KEVENT event;
    ULONGLONG at = 0;
};

void RecordTime(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* fired = static_cast<TimerFired*>(context);
    fired->at = KeQueryInterruptTime();
    KeSetEvent(&fired->event, 0, FALSE);
}

// Waits until the clock sits exactly on a tick of the current resolution.
void AlignToTick(ULONG resolution)
{
    ULONGLONG now = KeQueryInterruptTime();
    ULONGLONG next = (now / resolution + 1) * resolution;
    LARGE_INTEGER delay;
    delay.QuadPart = -static_cast<LONGLONG>(next - now);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ASSERT_EQ(KeQueryInterruptTime() % resolution, 0u);
}

ULONGLONG FireShortTimerOnATick(ULONG resolution)
{
    AlignToTick(resolution);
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
    return fired.at - setAt;
}

TEST(KernelTime, ShortTimerFiresOnTheNextTickOfTheResolution)
{
    Sim::Machine machine;
    EXPECT_EQ(FireShortTimerOnATick(156250), 156250u); // 15.625 ms at the default resolution

    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(FireShortTimerOnATick(10000), 10000u); // 1 ms
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
}

TEST(KernelTime, ResolutionRequestsAreCounted)
{
    Sim::Machine machine;
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
    EXPECT_EQ(ExSetTimerResolution(1, TRUE), 5000u); // the finest the clock offers
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u); // nothing left to withdraw
}

TEST(KernelTime, WaitTimesOutAfterExactlyItsTimeout)
{
    Sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100 * 10000; // 100 ms
    ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime() - before, 100u * 10000);

    timeout.QuadPart = 0; // a poll does not wait
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime() - before, 100u * 10000);

    LARGE_INTEGER absolute; // an absolute time-out is system time
    KeQuerySystemTime(&absolute);
    absolute.QuadPart += 30 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime() - before, 130u * 10000);
}

TEST(KernelTime, PeriodicTimerFiresEveryPeriodAndStopsWhenCancelled)
{
    Sim::Machine machine;
    ExSetTimerResolution(10000, TRUE);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -50000; // 5 ms, then every 10 ms
    ULONGLONG start = KeQueryInterruptTime();
    KeSetTimerEx(&timer, due, 10, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(50000 + i * 100000));
    }
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    ExSetTimerResolution(0, FALSE);
}

// Fast mode: time jumps whenever every thread waits, so ten seconds of waiting in 1 ms steps
// take far less wall time than virtual time.
TEST(KernelTime, FastModeRunsFasterThanTheWallClock)
{
    Sim::Machine machine;
    auto wallStart = std::chrono::steady_clock::now();
    ULONGLONG start = KeQueryInterruptTime();
    LARGE_INTEGER step;
    step.QuadPart = -10000;
    for (int i = 0; i < 10000; ++i) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_EQ(KeQueryInterruptTime() - start, 10u * 10000000);
    EXPECT_LT(wall, std::chrono::seconds(10));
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
