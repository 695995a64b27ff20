// ExSetTimerResolution as documented: a request changes the resolution only toward a finer one
// (at most the finest the clock offers), the default comes back only when every request has
// been withdrawn, and the value answered is the resolution in force; the machine's timers tick
// at that resolution.
#include "Platform/Nt/KeTimerHost.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"

#include <gtest/gtest.h>

namespace {

constexpr ULONG kDefault = 156250; // 15.625 ms
constexpr ULONG kOneMs = 10000;
constexpr ULONG kFinest = 5000;

struct Step
{
    const char* what;
    bool set;
    ULONG desired;
    // What the call answers, then the resolution in force and the requests outstanding.
    ULONG answered;
    ULONG requests;
};

struct Sequence
{
    const char* name;
    std::vector<Step> steps;
};

TEST(TimerResolution, RequestsAndWithdrawalsPair)
{
    const Sequence sequences[] = {
        {"one request", {{"1 ms", true, kOneMs, kOneMs, 1}, {"withdraw", false, 0, kDefault, 0}}},
        {"a coarser request keeps the finer one",
         {{"1 ms", true, kOneMs, kOneMs, 1},
          {"5 ms", true, 50000, kOneMs, 2},
          {"withdraw", false, 0, kOneMs, 1},
          {"withdraw", false, 0, kDefault, 0}}},
        {"a finer request wins and stays until every request is withdrawn",
         {{"5 ms", true, 50000, 50000, 1},
          {"1 ms", true, kOneMs, kOneMs, 2},
          {"withdraw", false, 0, kOneMs, 1},
          {"withdraw", false, 0, kDefault, 0}}},
        {"below the finest gives the finest",
         {{"1 unit", true, 1, kFinest, 1}, {"withdraw", false, 0, kDefault, 0}}},
        {"above the default keeps the default, and counts",
         {{"20 ms", true, 200000, kDefault, 1},
          {"1 ms", true, kOneMs, kOneMs, 2},
          {"withdraw", false, 0, kOneMs, 1},
          {"withdraw", false, 0, kDefault, 0}}},
        {"a withdrawal with nothing outstanding changes nothing",
         {{"withdraw", false, 0, kDefault, 0},
          {"1 ms", true, kOneMs, kOneMs, 1},
          {"withdraw", false, kOneMs, kDefault, 0},
          {"withdraw again", false, 0, kDefault, 0}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        Sim::Machine machine;
        EXPECT_EQ(Platform::TimerResolution(), kDefault);
        EXPECT_EQ(Platform::TimerResolutionRequests(), 0u);
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE(step.what);
            EXPECT_EQ(ExSetTimerResolution(step.desired, step.set ? TRUE : FALSE), step.answered);
            EXPECT_EQ(Platform::TimerResolution(), step.answered);
            EXPECT_EQ(Platform::TimerResolutionRequests(), step.requests);
        }
    }
}

struct Fired
{
    KEVENT event;
};

void SignalFired(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(&static_cast<Fired*>(context)->event, 0, FALSE);
}

// How long a 0.8 ms timer set on a tick takes: one tick of the resolution in force.
ULONGLONG ShortTimerTakes()
{
    LARGE_INTEGER delay;
    delay.QuadPart = -1;
    KeDelayExecutionThread(KernelMode, FALSE, &delay); // onto a tick
    Fired fired;
    KeInitializeEvent(&fired.event, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SignalFired, &fired);
    KTIMER timer;
    KeInitializeTimer(&timer);
    ULONGLONG start = KeQueryInterruptTime();
    LARGE_INTEGER due;
    due.QuadPart = -8000;
    KeSetTimer(&timer, due, &dpc);
    KeWaitForSingleObject(&fired.event, Executive, KernelMode, FALSE, nullptr);
    return KeQueryInterruptTime() - start;
}

// The first timer after a change still ends on the tick due at the old period; the ones after
// follow the resolution in force.
TEST(TimerResolution, TimersTickAtTheResolutionInForce)
{
    Sim::Machine machine;
    EXPECT_EQ(ShortTimerTakes(), kDefault);
    ExSetTimerResolution(50000, TRUE);
    ShortTimerTakes();
    EXPECT_EQ(ShortTimerTakes(), 50000u);
    ExSetTimerResolution(kOneMs, TRUE);
    ShortTimerTakes();
    EXPECT_EQ(ShortTimerTakes(), kOneMs);
    ExSetTimerResolution(0, FALSE); // one request left: 1 ms stays in force
    EXPECT_EQ(ShortTimerTakes(), kOneMs);
    ExSetTimerResolution(0, FALSE);
    ShortTimerTakes();
    EXPECT_EQ(ShortTimerTakes(), kDefault);
}

} // namespace
