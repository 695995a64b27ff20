// The unit's tick: its 0.8 ms heartbeat rounded up to the timer resolution, the elapsed time it
// hands the engine, which units it serves, arming twice, and a cancel racing a running tick on
// another processor (Concurrency suite: parallel schedule, ThreadSanitizer).
#include "DriverFixture.h"

#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/TickTimer.h"
#include "Tests/Support/SystemThreads.h"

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

ULONGLONG LastTick(TestUnit* unit)
{
    return __atomic_load_n(&unit->adapter->lastTickTime, __ATOMIC_ACQUIRE);
}

// The elapsed times the engine summed up since it was last cleared (below its clock check's
// second).
ULONG EngineElapsed(TestUnit* unit)
{
    return __atomic_load_n(&unit->adapter->usbDevice.engine.timing.clockAccumulator, __ATOMIC_ACQUIRE);
}

void ClearEngineElapsed(TestUnit* unit)
{
    __atomic_store_n(&unit->adapter->usbDevice.engine.timing.clockAccumulator, 0u, __ATOMIC_RELEASE);
}

// Runs the machine for `ms` in half-millisecond steps and answers the time between one tick and
// the next, the first counted from the tick or arming before the run: each is the elapsed time
// the tick handed on.
std::vector<ULONG> TickGaps(Sim::Machine& machine, TestUnit* unit, ULONG ms)
{
    std::vector<ULONG> gaps;
    ULONGLONG last = LastTick(unit);
    for (ULONG step = 0; step < 2 * ms; ++step) {
        machine.RunFor(Sim::kMillisecond / 2);
        ULONGLONG now = LastTick(unit);
        if (now != last) {
            gaps.push_back((ULONG)(now - last));
            last = now;
        }
    }
    return gaps;
}

// Marks a MIDI pipe in error as a failed transfer does (or clears it): the tick's watchdog then
// counts its ticks.
template <class Pipe> void SetPipeError(Pipe* pipe, BOOLEAN error)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    pipe->errorFlag = error;
    pipe->watchdogTicks = 0;
    KeReleaseSpinLock(&pipe->lock, irql);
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
// 1 ms resolution is held, once per 15.625 ms otherwise. Every elapsed time is one period, and
// the engine gets each of them.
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
    ClearEngineElapsed(unit);
    Arm(unit);
    ULONGLONG armedAt = LastTick(unit);
    std::vector<ULONG> gaps = TickGaps(Machine(), unit, c.runMs);
    LONG expected = (LONG)((ULONGLONG)c.runMs * kOneMs / c.period);
    LONG ticks = (LONG)gaps.size();
    EXPECT_GE(ticks, expected - 1);
    EXPECT_LE(ticks, expected);
    for (ULONG gap : gaps) {
        EXPECT_EQ(c.period, gap);
    }
    // The tick keeps itself armed.
    EXPECT_EQ(1u, unit->adapter->tickTimer.armed);
    TickTimerCancel(&unit->adapter->tickTimer);
    EXPECT_EQ((ULONG)(LastTick(unit) - armedAt), EngineElapsed(unit));
    if (c.oneMsResolution) {
        ExSetTimerResolution(0, FALSE);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TickHeartbeatTest,
                         ::testing::Values(HeartbeatCase{"OneMillisecond", true, kOneMs, 200},
                                           HeartbeatCase{"Default", false, kDefaultResolution, 900}),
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
    UsbDevice* usbDevice = &unit->adapter->usbDevice;
    SetUnitState(usbDevice, c.state);
    // Both pipes in error: each watchdog run counts one tick.
    SetPipeError(&usbDevice->midiOut, TRUE);
    SetPipeError(&usbDevice->midiIn, TRUE);
    AlignToTick();
    AlignToTick();
    ClearEngineElapsed(unit);
    Arm(unit);
    ULONGLONG armedAt = LastTick(unit);
    Machine().RunFor(20 * Sim::kMillisecond);
    // Every tick re-armed: the last one ran at most a millisecond ago.
    EXPECT_GE(LastTick(unit), armedAt + 19 * kOneMs);
    // Stop the tick and let one that is running end before counting, so the counts are whole.
    TickTimerCancel(&unit->adapter->tickTimer);
    Machine().RunFor(2 * Sim::kMillisecond);
    // Every tick came one millisecond after the one before.
    ULONG elapsed = (ULONG)(LastTick(unit) - armedAt);
    ULONG ticks = elapsed / kOneMs;
    EXPECT_GE(ticks, 19u);
    if (c.engineRuns) {
        EXPECT_EQ(elapsed, EngineElapsed(unit));
        EXPECT_EQ(ticks, usbDevice->midiOut.watchdogTicks);
        EXPECT_EQ(ticks, usbDevice->midiIn.watchdogTicks);
    } else {
        EXPECT_EQ(0u, EngineElapsed(unit));
        EXPECT_EQ(0u, usbDevice->midiOut.watchdogTicks);
        EXPECT_EQ(0u, usbDevice->midiIn.watchdogTicks);
    }
    EXPECT_EQ(0u, unit->adapter->tickTimer.timer.Header.Inserted);
    SetPipeError(&usbDevice->midiOut, FALSE);
    SetPipeError(&usbDevice->midiIn, FALSE);
    SetUnitState(usbDevice, UnitStarted);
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
    std::vector<ULONG> gaps = TickGaps(Machine(), unit, 10);
    EXPECT_FALSE(gaps.empty());
    for (ULONG gap : gaps) {
        EXPECT_EQ(kOneMs, gap);
    }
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
    ASSERT_GE(TickGaps(Machine(), unit, 5).size(), 4u);
    TickTimerCancel(tick);
    ULONGLONG lastBefore = LastTick(unit);
    Machine().RunFor(40 * Sim::kMillisecond);
    EXPECT_EQ(lastBefore, LastTick(unit));

    // Had the first tick counted from the last one before the cancel, it would hand on 40 ms.
    ClearEngineElapsed(unit);
    AlignToTick();
    Arm(unit);
    ULONGLONG armedAt = LastTick(unit);
    std::vector<ULONG> gaps = TickGaps(Machine(), unit, 3);
    TickTimerCancel(tick);
    ASSERT_GE(gaps.size(), 2u);
    for (ULONG gap : gaps) {
        EXPECT_EQ(kOneMs, gap);
    }
    EXPECT_EQ((ULONG)(LastTick(unit) - armedAt), EngineElapsed(unit));
    ExSetTimerResolution(0, FALSE);
}

// The cancel of a power-down or teardown runs while the tick's DPC runs on another processor.
// The test holds the MIDI OUT pipe's lock, which the tick's watchdog takes: a tick that has begun
// waits inside its DPC until the lock is free.
class TickTimerConcurrencyTest : public TickTimerTest
{
protected:
    struct Canceller
    {
        TickTimer* tick;
        KEVENT go;
        std::atomic<bool> returned{false};
    };

    static void Cancel(PVOID context)
    {
        auto* canceller = static_cast<Canceller*>(context);
        KeWaitForSingleObject(&canceller->go, Executive, KernelMode, FALSE, nullptr);
        TickTimerCancel(canceller->tick);
        canceller->returned = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(TickTimerConcurrencyTest, CancelReturnsOnlyWhenTheRunningTickHasFinished)
{
    ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    TestUnit* unit = StartUnit();
    AdapterObject* adapter = unit->adapter;
    Canceller canceller;
    canceller.tick = &adapter->tickTimer;
    KeInitializeEvent(&canceller.go, NotificationEvent, FALSE);
    HANDLE thread = TestSupport::StartSystemThread(Cancel, &canceller);
    Arm(unit);
    ULONGLONG armedAt = LastTick(unit);

    KIRQL irql;
    KeAcquireSpinLock(&adapter->usbDevice.midiOut.lock, &irql);
    // Three milliseconds pass on this thread: a tick is due, and once it runs it waits for the
    // lock. (The tick's time is read only once the tick is over.)
    KeStallExecutionProcessor(3000);
    KeSetEvent(&canceller.go, IO_NO_INCREMENT, FALSE);
    using Clock = std::chrono::steady_clock;
    auto limit = Clock::now() + std::chrono::seconds(5);
    while (__atomic_load_n(&canceller.tick->armed, __ATOMIC_SEQ_CST) != 0 && Clock::now() < limit) {
        std::this_thread::yield();
    }
    bool armedCleared = __atomic_load_n(&canceller.tick->armed, __ATOMIC_SEQ_CST) == 0;
    bool returnedWhileRunning = false;
    auto window = Clock::now() + std::chrono::milliseconds(50);
    while (Clock::now() < window && !returnedWhileRunning) {
        returnedWhileRunning = canceller.returned;
        std::this_thread::yield();
    }
    KeReleaseSpinLock(&adapter->usbDevice.midiOut.lock, irql);
    TestSupport::JoinSystemThread(thread);

    EXPECT_GT(LastTick(unit), armedAt);
    EXPECT_TRUE(armedCleared);
    EXPECT_FALSE(returnedWhileRunning);
    EXPECT_TRUE(canceller.returned.load());
    // The running tick did not re-arm: no tick comes afterwards.
    EXPECT_EQ(0u, canceller.tick->timer.Header.Inserted);
    ULONGLONG after = LastTick(unit);
    Machine().RunFor(30 * Sim::kMillisecond);
    EXPECT_EQ(after, LastTick(unit));
    ExSetTimerResolution(0, FALSE);
}

} // namespace
} // namespace SysTest
