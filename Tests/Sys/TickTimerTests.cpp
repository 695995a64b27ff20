// The unit's tick: its 0.8 ms heartbeat rounded up to the timer resolution, the elapsed time it
// hands the engine, which units it serves, arming twice, and a cancel racing a running tick on
// another processor (Concurrency suite: parallel schedule, ThreadSanitizer).
#include "DriverFixture.h"

#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/TickTimer.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace SysTest {
namespace {

constexpr ULONG kOneMs = 10000;
constexpr ULONG kDefaultResolution = 156250;

// Waits for the next clock tick, so that the clock sits exactly on one.
void AlignToTick()
{
    LARGE_INTEGER interval;
    interval.QuadPart = -1;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

PlaceholderTicks& TicksOf(TestUnit* unit)
{
    return unit->adapter->usbDevice.paramBlock.placeholderCalls.ticks;
}

LONG EngineTicks(TestUnit* unit)
{
    return InterlockedCompareExchange(&TicksOf(unit).engineTicks, 0, 0);
}

class TickTimerTest : public DriverFixture
{
protected:
    void TearDown() override
    {
        for (TestUnit* unit : armed_) {
            if (!unit->stopped) {
                TickTimerCancel(&unit->adapter->tickTimer);
            }
        }
        DriverFixture::TearDown();
    }

    // The unit's start arms its tick; these tests arm it themselves from an unarmed timer.
    TestUnit* StartUnit(const UnitOptions& options = {})
    {
        TestUnit* unit = DriverFixture::StartUnit(options);
        if (unit != nullptr) {
            TickTimerCancel(&unit->adapter->tickTimer);
        }
        return unit;
    }

    void Arm(TestUnit* unit)
    {
        armed_.push_back(unit);
        EXPECT_TRUE(TickTimerArm(&unit->adapter->tickTimer));
    }

    std::vector<TestUnit*> armed_;
};

struct HeartbeatCase
{
    const char* name;
    bool oneMsResolution;
    ULONG period;
    ULONG runMs;
};

class TickHeartbeatTest : public TickTimerTest, public ::testing::WithParamInterface<HeartbeatCase>
{
};

// The 0.8 ms due time is rounded up to the timer resolution: once per millisecond while the
// 1 ms resolution is held, once per 15.625 ms otherwise. Every elapsed time is one period.
TEST_P(TickHeartbeatTest, TicksOncePerPeriodOfTheResolution)
{
    const HeartbeatCase& c = GetParam();
    if (c.oneMsResolution) {
        ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    }
    TestUnit* unit = StartUnit();
    // A new resolution holds from the tick after the next one.
    AlignToTick();
    AlignToTick();
    Arm(unit);
    Machine().RunFor(c.runMs * Sim::kMillisecond);
    LONG expected = (LONG)((ULONGLONG)c.runMs * kOneMs / c.period);
    LONG ticks = EngineTicks(unit);
    EXPECT_GE(ticks, expected - 1);
    EXPECT_LE(ticks, expected);
    EXPECT_EQ(c.period, TicksOf(unit).minElapsed);
    EXPECT_EQ(c.period, TicksOf(unit).maxElapsed);
    // The tick keeps itself armed.
    EXPECT_EQ(1u, unit->adapter->tickTimer.armed);
    TickTimerCancel(&unit->adapter->tickTimer);
    if (c.oneMsResolution) {
        ExSetTimerResolution(0, FALSE);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TickHeartbeatTest,
                         ::testing::Values(HeartbeatCase{"OneMillisecond", true, kOneMs, 200},
                                           HeartbeatCase{"Default", false, kDefaultResolution, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ServedCase
{
    const char* name;
    bool highSpeed;
    ULONG state;
    bool engineRuns;
};

class TickServesTest : public TickTimerTest, public ::testing::WithParamInterface<ServedCase>
{
};

// Only a started unit at high speed runs the watchdogs and the engine tick; every unit re-arms.
TEST_P(TickServesTest, WatchdogsAndEngineOnlyForAStartedHighSpeedUnit)
{
    const ServedCase& c = GetParam();
    ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    UnitOptions options;
    options.highSpeed = c.highSpeed;
    TestUnit* unit = StartUnit(options);
    SetUnitState(&unit->adapter->usbDevice, c.state);
    AlignToTick();
    AlignToTick();
    Arm(unit);
    ULONGLONG armedAt = unit->adapter->lastTickTime;
    Machine().RunFor(20 * Sim::kMillisecond);
    // Every tick re-armed: the last one ran at most a millisecond ago.
    EXPECT_GE(unit->adapter->lastTickTime, armedAt + 19 * kOneMs);
    // Stop the tick and let one that is running end before counting, so both counts are whole.
    TickTimerCancel(&unit->adapter->tickTimer);
    Machine().RunFor(2 * Sim::kMillisecond);
    LONG ticks = EngineTicks(unit);
    if (c.engineRuns) {
        EXPECT_GE(ticks, 19);
        EXPECT_EQ(2 * ticks, TicksOf(unit).watchdogRuns);
    } else {
        EXPECT_EQ(0, ticks);
        EXPECT_EQ(0, TicksOf(unit).watchdogRuns);
    }
    EXPECT_EQ(0u, unit->adapter->tickTimer.timer.Header.Inserted);
    SetUnitState(&unit->adapter->usbDevice, UnitStarted);
    ExSetTimerResolution(0, FALSE);
}

INSTANTIATE_TEST_SUITE_P(Units, TickServesTest,
                         ::testing::Values(ServedCase{"StartedHighSpeed", true, UnitStarted, true},
                                           ServedCase{"FullSpeed", false, UnitStarted, false},
                                           ServedCase{"Resumed", true, UnitResumed, false},
                                           ServedCase{"LowPower", true, UnitLowPower, false},
                                           ServedCase{"NegativeState", true, 0xFFFFFFFF, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Arming an armed timer keeps its due time and the last tick's time.
TEST_F(TickTimerTest, ArmingAnArmedTimerChangesNothing)
{
    ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    TestUnit* unit = StartUnit();
    AdapterObject* adapter = unit->adapter;
    AlignToTick();
    AlignToTick();
    Arm(unit);
    ULONGLONG dueTime = adapter->tickTimer.timer.DueTime.QuadPart;
    ULONGLONG lastTick = adapter->lastTickTime;
    KeStallExecutionProcessor(500);
    EXPECT_TRUE(TickTimerArm(&adapter->tickTimer));
    EXPECT_EQ(dueTime, adapter->tickTimer.timer.DueTime.QuadPart);
    EXPECT_EQ(lastTick, adapter->lastTickTime);
    Machine().RunFor(10 * Sim::kMillisecond);
    EXPECT_EQ(kOneMs, TicksOf(unit).maxElapsed);
    TickTimerCancel(&adapter->tickTimer);
    ExSetTimerResolution(0, FALSE);
}

// Re-arming needs the armed flag; cancelling an unarmed timer does nothing.
TEST_F(TickTimerTest, RearmAndCancelOfAnUnarmedTimer)
{
    TestUnit* unit = StartUnit();
    TickTimer* tick = &unit->adapter->tickTimer;
    EXPECT_FALSE(TickTimerRearm(tick));
    TickTimerCancel(tick);
    EXPECT_EQ(0u, tick->armed);
    Arm(unit);
    TickTimerCancel(tick);
    EXPECT_FALSE(TickTimerRearm(tick));
    EXPECT_EQ(0u, tick->timer.Header.Inserted);
}

// After a power-down and D0, the first elapsed time counts from the new arming, not from the
// last tick before the power-down.
TEST_F(TickTimerTest, FirstTickAfterRearmingCountsFromTheArming)
{
    ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    TestUnit* unit = StartUnit();
    TickTimer* tick = &unit->adapter->tickTimer;
    AlignToTick();
    Arm(unit);
    Machine().RunFor(5 * Sim::kMillisecond);
    TickTimerCancel(tick);
    LONG before = EngineTicks(unit);
    ASSERT_GE(before, 4);
    Machine().RunFor(40 * Sim::kMillisecond);
    EXPECT_EQ(before, EngineTicks(unit));

    TicksOf(unit).minElapsed = 0;
    TicksOf(unit).maxElapsed = 0;
    AlignToTick();
    Arm(unit);
    Machine().RunFor(3 * Sim::kMillisecond);
    ASSERT_GT(EngineTicks(unit), before);
    EXPECT_EQ(kOneMs, TicksOf(unit).minElapsed);
    EXPECT_EQ(kOneMs, TicksOf(unit).maxElapsed);
    TickTimerCancel(tick);
    ExSetTimerResolution(0, FALSE);
}

// The cancel of a power-down or teardown runs while the tick's DPC runs on another processor.
class TickTimerConcurrencyTest : public TickTimerTest
{
protected:
    struct Race
    {
        TickTimer* tick;
        KEVENT inside; // set by the first tick when it runs
        std::atomic<bool> probing{true};
        std::atomic<bool> running{false};
        std::atomic<bool> cancelReturned{false};
        std::atomic<bool> cancelReturnedWhileRunning{false};
        std::atomic<bool> sawArmedCleared{false};
    };

    // Holds the first tick until the cancel has cleared the armed flag, then a while longer,
    // watching whether the cancel returns meanwhile.
    static void Probe(PVOID context)
    {
        auto* race = static_cast<Race*>(context);
        if (!race->probing.exchange(false)) {
            return;
        }
        race->running = true;
        KeSetEvent(&race->inside, 0, FALSE);
        using Clock = std::chrono::steady_clock;
        auto limit = Clock::now() + std::chrono::seconds(5);
        while (__atomic_load_n(&race->tick->armed, __ATOMIC_SEQ_CST) != 0 && Clock::now() < limit) {
            std::this_thread::yield();
        }
        race->sawArmedCleared = true;
        auto window = Clock::now() + std::chrono::milliseconds(50);
        while (Clock::now() < window) {
            if (race->cancelReturned) {
                race->cancelReturnedWhileRunning = true;
                break;
            }
            std::this_thread::yield();
        }
        race->running = false;
    }
};

TEST_F(TickTimerConcurrencyTest, CancelReturnsOnlyWhenTheRunningTickHasFinished)
{
    ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    TestUnit* unit = StartUnit();
    Race race;
    race.tick = &unit->adapter->tickTimer;
    KeInitializeEvent(&race.inside, NotificationEvent, FALSE);
    PlaceholderTicks& ticks = TicksOf(unit);
    ticks.probeContext = &race;
    ticks.probe = Probe;
    Arm(unit);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&race.inside, Executive, KernelMode, FALSE, nullptr));

    TickTimerCancel(race.tick);
    race.cancelReturned = true;
    EXPECT_FALSE(race.running.load());
    EXPECT_FALSE(race.cancelReturnedWhileRunning.load());
    EXPECT_TRUE(race.sawArmedCleared.load());
    // The running tick did not re-arm: no tick comes afterwards.
    EXPECT_EQ(0u, race.tick->timer.Header.Inserted);
    LONG after = EngineTicks(unit);
    Machine().RunFor(30 * Sim::kMillisecond);
    EXPECT_EQ(after, EngineTicks(unit));
    ticks.probe = nullptr;
    ExSetTimerResolution(0, FALSE);
}

} // namespace
} // namespace SysTest
