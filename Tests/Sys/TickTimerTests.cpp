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
// 1 ms resolution is held, once per 15.625 ms otherwise. The ticks are counted by the MIDI OUT
// pipe's watchdog (the pipe in error); they came at whole periods after the arming, and their
// elapsed times, each at least one period, add up to the time between the arming and the last
// tick, so each is one period. The engine got each of them.
TEST_P(TickHeartbeatTest, TicksOncePerPeriodOfTheResolution)
{
    const HeartbeatCase& c = GetParam();
    if (c.oneMsResolution) {
        ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    }
    TestUnit* unit = StartUnit();
    MidiOutPipe* pipe = &unit->adapter->usbDevice.midiOut;
    SetPipeError(pipe, TRUE);
    // A new resolution holds from the tick after the next one.
    AlignToTick();
    AlignToTick();
    ClearEngineElapsed(unit);
    Arm(unit);
    ULONGLONG armedAt = LastTick(unit);
    Machine().RunFor(c.runMs * Sim::kMillisecond);
    // The tick keeps itself armed.
    EXPECT_EQ(1u, unit->adapter->tickTimer.armed);
    TickTimerCancel(&unit->adapter->tickTimer);
    ULONG expected = (ULONG)((ULONGLONG)c.runMs * kOneMs / c.period);
    ULONG ticks = pipe->watchdogTicks;
    EXPECT_GE(ticks, expected - 1);
    EXPECT_LE(ticks, expected);
    ULONG elapsed = (ULONG)(LastTick(unit) - armedAt);
    EXPECT_EQ(ticks * c.period, elapsed);
    EXPECT_EQ(elapsed, EngineElapsed(unit));
    SetPipeError(pipe, FALSE);
    if (c.oneMsResolution) {
        ExSetTimerResolution(0, FALSE);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TickHeartbeatTest,
                         ::testing::Values(HeartbeatCase{"OneMillisecond", true, kOneMs, 90},
                                           HeartbeatCase{"Default", false, kDefaultResolution, 875}),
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
    MidiOutPipe* pipe = &adapter->usbDevice.midiOut;
    SetPipeError(pipe, TRUE);
    Machine().RunFor(10 * Sim::kMillisecond);
    TickTimerCancel(&adapter->tickTimer);
    // Ticks every millisecond from the first arming.
    EXPECT_GE(pipe->watchdogTicks, 9u);
    EXPECT_EQ(pipe->watchdogTicks * kOneMs, (ULONG)(adapter->lastTickTime - lastTick));
    SetPipeError(pipe, FALSE);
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
    MidiOutPipe* pipe = &unit->adapter->usbDevice.midiOut;
    SetPipeError(pipe, TRUE);
    AlignToTick();
    Arm(unit);
    Machine().RunFor(5 * Sim::kMillisecond);
    TickTimerCancel(tick);
    ASSERT_GE(pipe->watchdogTicks, 4u);
    ULONGLONG lastBefore = LastTick(unit);
    Machine().RunFor(40 * Sim::kMillisecond);
    EXPECT_EQ(lastBefore, LastTick(unit));

    // Had the first tick counted from the last one before the cancel, it would hand on 40 ms.
    SetPipeError(pipe, TRUE);
    ClearEngineElapsed(unit);
    AlignToTick();
    Arm(unit);
    ULONGLONG armedAt = LastTick(unit);
    Machine().RunFor(3 * Sim::kMillisecond);
    TickTimerCancel(tick);
    ULONG ticks = pipe->watchdogTicks;
    ASSERT_GE(ticks, 2u);
    EXPECT_EQ(ticks * kOneMs, (ULONG)(LastTick(unit) - armedAt));
    EXPECT_EQ(ticks * kOneMs, EngineElapsed(unit));
    SetPipeError(pipe, FALSE);
    ExSetTimerResolution(0, FALSE);
}

// The cancel of a power-down or teardown runs while a tick is queued or running on another
// processor. A DPC of the test's, due at the same clock tick as the unit's tick, holds the MIDI OUT
// pipe's lock, which the tick's watchdog takes, until the cancel has begun and a while longer.
class TickTimerConcurrencyTest : public TickTimerTest
{
protected:
    struct Holder
    {
        KTIMER timer;
        KDPC dpc;
        KEVENT holding; // set once the lock is held
        MidiOutPipe* pipe;
        TickTimer* tick;
        std::atomic<bool> cancelReturned{false};
        std::atomic<bool> returnedWhileHeld{false};
        std::atomic<bool> sawArmedCleared{false};
    };

    static void HoldLock(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* holder = static_cast<Holder*>(context);
        KeAcquireSpinLockAtDpcLevel(&holder->pipe->lock);
        KeSetEvent(&holder->holding, IO_NO_INCREMENT, FALSE);
        using Clock = std::chrono::steady_clock;
        auto limit = Clock::now() + std::chrono::seconds(5);
        while (__atomic_load_n(&holder->tick->armed, __ATOMIC_SEQ_CST) != 0 && Clock::now() < limit) {
            std::this_thread::yield();
        }
        holder->sawArmedCleared = __atomic_load_n(&holder->tick->armed, __ATOMIC_SEQ_CST) == 0;
        auto window = Clock::now() + std::chrono::milliseconds(50);
        while (Clock::now() < window && !holder->returnedWhileHeld) {
            holder->returnedWhileHeld = holder->cancelReturned.load();
            std::this_thread::yield();
        }
        KeReleaseSpinLockFromDpcLevel(&holder->pipe->lock);
    }
};

TEST_F(TickTimerConcurrencyTest, CancelReturnsOnlyWhenTheRunningTickHasFinished)
{
    ASSERT_EQ(kOneMs, ExSetTimerResolution(kOneMs, TRUE));
    TestUnit* unit = StartUnit();
    AdapterObject* adapter = unit->adapter;
    Holder holder;
    holder.pipe = &adapter->usbDevice.midiOut;
    holder.tick = &adapter->tickTimer;
    KeInitializeEvent(&holder.holding, NotificationEvent, FALSE);
    KeInitializeTimer(&holder.timer);
    KeInitializeDpc(&holder.dpc, HoldLock, &holder);
    // The MIDI OUT pipe in error: each tick's watchdog counts itself there, under the lock.
    SetPipeError(holder.pipe, TRUE);
    AlignToTick();
    AlignToTick();
    // Both fall due at the next clock tick, the holder's first.
    LARGE_INTEGER due;
    due.QuadPart = -1;
    KeSetTimer(&holder.timer, due, &holder.dpc);
    Arm(unit);
    ASSERT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&holder.holding, Executive, KernelMode, FALSE, nullptr));

    TickTimerCancel(holder.tick);
    holder.cancelReturned = true;
    EXPECT_TRUE(holder.sawArmedCleared.load());
    EXPECT_FALSE(holder.returnedWhileHeld.load());
    // The tick that waited for the lock ran before the cancel returned, and did not re-arm: no
    // tick comes afterwards.
    ULONG ticks = holder.pipe->watchdogTicks;
    EXPECT_GE(ticks, 1u);
    EXPECT_EQ(0u, holder.tick->timer.Header.Inserted);
    Machine().RunFor(30 * Sim::kMillisecond);
    EXPECT_EQ(ticks, holder.pipe->watchdogTicks);
    SetPipeError(holder.pipe, FALSE);
    ExSetTimerResolution(0, FALSE);
}

} // namespace
} // namespace SysTest
