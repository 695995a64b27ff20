// The machine's schedules: one scenario under each, the fast schedule's DPCs on the thread that
// queues them or finds the machine idle, the deterministic schedule's baton, seeds and switch
// hook, and the deadlock report in every schedule.
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Kernel.h"

#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

Sim::MachineOptions OptionsFor(Sim::Schedule schedule, uint64_t seed = 1)
{
    Sim::MachineOptions options;
    options.schedule = schedule;
    options.seed = seed;
    return options;
}

struct Pipeline
{
    KSPIN_LOCK lock;
    KEVENT tick;
    KTIMER timer;
    KDPC timerDpc;
    LONG fired = 0;
    LONG consumed = 0;
    std::atomic<int> badIrql{0};
    std::vector<ULONGLONG> wokenAt;
    ULONGLONG start = 0;
    std::vector<int> order; // who took the lock: 1 the DPC, 2 the thread
};

void PipelineDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* p = static_cast<Pipeline*>(context);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL ||
        KeGetCurrentProcessorNumber() >= KeQueryActiveProcessorCount(nullptr)) {
        p->badIrql++;
    }
    KeAcquireSpinLockAtDpcLevel(&p->lock);
    p->fired++;
    p->order.push_back(1);
    KeReleaseSpinLockFromDpcLevel(&p->lock);
    KeSetEvent(&p->tick, 0, FALSE);
}

void PipelineThread(PVOID context)
{
    auto* p = static_cast<Pipeline*>(context);
    for (int i = 0; i < 5; ++i) {
        KeWaitForSingleObject(&p->tick, Executive, KernelMode, FALSE, nullptr);
        p->wokenAt.push_back(KeQueryInterruptTime());
        KIRQL old;
        KeAcquireSpinLock(&p->lock, &old);
        p->consumed++;
        p->order.push_back(2);
        KeReleaseSpinLock(&p->lock, old);
    }
}

// A periodic timer's DPC wakes a system thread five times; both take one spin lock.
void RunPipeline(Pipeline& p)
{
    KeInitializeSpinLock(&p.lock);
    KeInitializeEvent(&p.tick, SynchronizationEvent, FALSE);
    KeInitializeTimerEx(&p.timer, NotificationTimer);
    KeInitializeDpc(&p.timerDpc, PipelineDpc, &p);
    ExSetTimerResolution(10000, TRUE);
    LARGE_INTEGER tick;
    tick.QuadPart = -1; // onto the first tick at the new resolution
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    p.start = KeQueryInterruptTime();
    HANDLE thread = TestSupport::StartSystemThread(PipelineThread, &p);
    LARGE_INTEGER due;
    due.QuadPart = -100000; // 10 ms, then every 10 ms
    KeSetTimerEx(&p.timer, due, 10, &p.timerDpc);
    TestSupport::JoinSystemThread(thread);
    KeCancelTimer(&p.timer);
    KeFlushQueuedDpcs();
    ExSetTimerResolution(0, FALSE);
}

class EverySchedule : public ::testing::TestWithParam<Sim::Schedule>
{
};

TEST_P(EverySchedule, TimerDpcWakesAThreadOnTimeInEverySchedule)
{
    Sim::Machine machine(OptionsFor(GetParam()));
    Pipeline p;
    RunPipeline(p);
    EXPECT_EQ(p.badIrql.load(), 0);
    EXPECT_EQ(p.consumed, 5);
    EXPECT_GE(p.fired, 5);
    ASSERT_EQ(p.wokenAt.size(), 5u);
    for (size_t i = 0; i < p.wokenAt.size(); ++i) {
        EXPECT_EQ(p.wokenAt[i] - p.start, (i + 1) * 100000u) << "wake-up " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, EverySchedule,
                         ::testing::Values(Sim::Schedule::Parallel, Sim::Schedule::Fast,
                                           Sim::Schedule::Deterministic),
                         [](const auto& info) { return std::string(Sim::ScheduleName(info.param)); });

TEST_P(EverySchedule, DeadlockIsReportedInEverySchedule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Sim::Schedule schedule = GetParam();
    EXPECT_DEATH(
        {
            Sim::Machine machine(OptionsFor(schedule));
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        std::string("every thread waits.*") + Sim::ScheduleName(schedule));
}

struct DpcSeen
{
    std::thread::id host;
    KIRQL irql = PASSIVE_LEVEL;
    ULONG processor = 99;
    int runs = 0;
};

void RecordDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* seen = static_cast<DpcSeen*>(context);
    seen->host = std::this_thread::get_id();
    seen->irql = KeGetCurrentIrql();
    seen->processor = KeGetCurrentProcessorNumber();
    seen->runs++;
}

// Fast schedule: a DPC queued at PASSIVE_LEVEL runs before KeInsertQueueDpc returns, on the
// queuing thread acting as a processor; the thread's own IRQL is untouched.
TEST(FastSchedule, DpcQueuedAtPassiveLevelRunsAtOnceAsAProcessor)
{
    Sim::Machine machine(OptionsFor(Sim::Schedule::Fast));
    machine.RunFor(Sim::kMillisecond); // the processors' own threads now sleep
    DpcSeen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &seen);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.host, std::this_thread::get_id());
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_LT(seen.processor, KeQueryActiveProcessorCount(nullptr));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

// Holding a spin lock (DISPATCH_LEVEL) the thread cannot run the DPC itself: a processor's own
// thread runs it, and KeFlushQueuedDpcs waits for it.
TEST(FastSchedule, DpcQueuedAtDispatchLevelRunsOnAProcessorThread)
{
    Sim::Machine machine(OptionsFor(Sim::Schedule::Fast));
    DpcSeen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &seen);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeReleaseSpinLock(&lock, old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_NE(seen.host, std::this_thread::get_id());
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
}

// Fast schedule: a timer DPC that falls due while every thread waits runs on the waiting
// thread, as the processor, and the verifier's view of IRQL is the processor's.
TEST(FastSchedule, DueTimerDpcRunsOnTheThreadThatFoundTheMachineIdle)
{
    Sim::Machine machine(OptionsFor(Sim::Schedule::Fast));
    machine.RunFor(Sim::kMillisecond); // the processors' own threads now sleep
    DpcSeen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &seen);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -1;
    KeSetTimer(&timer, due, &dpc);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.host, std::this_thread::get_id());
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

struct Blocker
{
    KSPIN_LOCK lock;
};

// Holds its processor until the lock's holder lets it go.
void BlockingDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* blocker = static_cast<Blocker*>(context);
    KeAcquireSpinLockAtDpcLevel(&blocker->lock);
    KeReleaseSpinLockFromDpcLevel(&blocker->lock);
}

// Queues the DPC from this thread at PASSIVE_LEVEL and waits until it has run.
void QueueAndFlush(PKDPC dpc)
{
    EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
}

// A targeted DPC runs on its processor's own thread, never on the queuing thread (even at
// PASSIVE_LEVEL in the fast schedule); a DPC already queued keeps its processor; a number beyond
// the processors leaves the target as it was.
TEST_P(EverySchedule, ATargetedDpcRunsOnItsProcessorsOwnThread)
{
    Sim::Machine machine(OptionsFor(GetParam()));
    ASSERT_EQ(KeQueryActiveProcessorCount(nullptr), 2u);
    machine.RunFor(Sim::kMillisecond); // the processors' own threads now sleep
    DpcSeen seen;
    KDPC probe;
    KeInitializeDpc(&probe, RecordDpc, &seen);
    for (CCHAR target : {1, 0}) {
        KeSetTargetProcessorDpc(&probe, target);
        QueueAndFlush(&probe);
        EXPECT_EQ(seen.processor, static_cast<ULONG>(target));
        EXPECT_NE(seen.host, std::this_thread::get_id());
        EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    }

    // Processor 1 busy with a DPC that waits for this thread's lock: the probe queued behind it
    // stays queued there when its target changes (at DISPATCH_LEVEL).
    Blocker blocker;
    KeInitializeSpinLock(&blocker.lock);
    KDPC blocking;
    KeInitializeDpc(&blocking, BlockingDpc, &blocker);
    KeSetTargetProcessorDpc(&blocking, 1);
    KeSetTargetProcessorDpc(&probe, 1);
    KIRQL old;
    KeAcquireSpinLock(&blocker.lock, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&blocking, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&probe, nullptr, nullptr));
    KeSetTargetProcessorDpc(&probe, 0);
    KeReleaseSpinLock(&blocker.lock, old);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.processor, 1u);
    QueueAndFlush(&probe);
    EXPECT_EQ(seen.processor, 0u);

    KeSetTargetProcessorDpc(&probe, 1);
    KeSetTargetProcessorDpc(&probe, 2);
    KeSetTargetProcessorDpc(&probe, -1);
    QueueAndFlush(&probe);
    EXPECT_EQ(seen.processor, 1u);
    EXPECT_EQ(seen.runs, 5);
}

struct Race
{
    KSPIN_LOCK lock;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
};

struct Racer
{
    Race* race;
    int id;
};

// Each step takes and releases the spin lock (scheduling points) and notes who ran; `inside`
// counts threads between two scheduling points, which one at a time keeps at one.
void RaceLoop(PVOID context)
{
    auto* racer = static_cast<Racer*>(context);
    Race& race = *racer->race;
    for (int i = 0; i < 20; ++i) {
        if (race.inside.fetch_add(1) != 0) {
            race.overlap++;
        }
        std::this_thread::yield(); // host threads that ran at once would overlap here
        race.inside.fetch_sub(1);
        KIRQL old;
        KeAcquireSpinLock(&race.lock, &old);
        race.order.push_back(racer->id);
        KeReleaseSpinLock(&race.lock, old);
    }
}

struct RaceResult
{
    std::vector<int> order;
    uint64_t trace;
    uint64_t decisions;
    int overlap;
};

RaceResult RunRace(uint64_t seed)
{
    Sim::Machine machine(OptionsFor(Sim::Schedule::Deterministic, seed));
    Race race;
    KeInitializeSpinLock(&race.lock);
    Racer racers[3] = {{&race, 0}, {&race, 1}, {&race, 2}};
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) {
        threads[i] = TestSupport::StartSystemThread(RaceLoop, &racers[i]);
    }
    for (HANDLE thread : threads) {
        TestSupport::JoinSystemThread(thread);
    }
    Sim::Kernel& kernel = machine.GetKernel();
    return RaceResult{race.order, kernel.TraceHash(), kernel.Decisions(), race.overlap.load()};
}

TEST(DeterministicSchedule, ASeedReplaysTheSameInterleavingAndSeedsDiffer)
{
    RaceResult first = RunRace(7);
    RaceResult again = RunRace(7);
    EXPECT_EQ(first.order.size(), 60u);
    EXPECT_EQ(first.order, again.order);
    EXPECT_EQ(first.trace, again.trace);
    EXPECT_EQ(first.decisions, again.decisions);
    EXPECT_GT(first.decisions, 60u);

    std::vector<std::vector<int>> orders{first.order};
    std::vector<uint64_t> traces{first.trace};
    for (uint64_t seed : {1, 2, 3, 4}) {
        RaceResult other = RunRace(seed);
        orders.push_back(other.order);
        traces.push_back(other.trace);
    }
    std::sort(orders.begin(), orders.end());
    std::sort(traces.begin(), traces.end());
    EXPECT_GT(std::unique(orders.begin(), orders.end()) - orders.begin(), 1);
    EXPECT_EQ(std::unique(traces.begin(), traces.end()) - traces.begin(), 5);
}

// A driver fault that shows only in some interleavings: a count read, then written back after
// a spin-locked step, loses an update when another thread runs in between.
struct LostUpdate
{
    KSPIN_LOCK step;
    LONG count = 0;
};

void IncrementBadly(PVOID context)
{
    auto* shared = static_cast<LostUpdate*>(context);
    LONG seen = shared->count;
    KIRQL old;
    KeAcquireSpinLock(&shared->step, &old);
    KeReleaseSpinLock(&shared->step, old);
    shared->count = seen + 1;
}

struct LostUpdateRun
{
    LONG count;
    uint64_t trace;
};

LostUpdateRun RunLostUpdate(uint64_t seed)
{
    Sim::Machine machine(OptionsFor(Sim::Schedule::Deterministic, seed));
    LostUpdate shared;
    KeInitializeSpinLock(&shared.step);
    HANDLE first = TestSupport::StartSystemThread(IncrementBadly, &shared);
    HANDLE second = TestSupport::StartSystemThread(IncrementBadly, &shared);
    TestSupport::JoinSystemThread(first);
    TestSupport::JoinSystemThread(second);
    return LostUpdateRun{shared.count, machine.GetKernel().TraceHash()};
}

TEST(DeterministicSchedule, ASeedThatShowsARaceShowsItAgain)
{
    uint64_t failing = 0;
    uint64_t passing = 0;
    for (uint64_t seed = 1; seed <= 64 && (failing == 0 || passing == 0); ++seed) {
        (RunLostUpdate(seed).count == 2 ? passing : failing) = seed;
    }
    ASSERT_NE(failing, 0u) << "no seed lost an update";
    RecordProperty("failing_seed", std::to_string(failing));
    ASSERT_NE(passing, 0u) << "every seed lost an update";
    LostUpdateRun once = RunLostUpdate(failing);
    LostUpdateRun again = RunLostUpdate(failing);
    EXPECT_EQ(once.count, 1) << "seed " << failing;
    EXPECT_EQ(once.count, again.count) << "seed " << failing;
    EXPECT_EQ(once.trace, again.trace) << "seed " << failing;
    EXPECT_EQ(RunLostUpdate(passing).count, 2) << "seed " << passing;
}

TEST(DeterministicSchedule, OneThreadRunsAtATime)
{
    for (uint64_t seed : {1, 2, 3}) {
        EXPECT_EQ(RunRace(seed).overlap, 0) << "seed " << seed;
    }
}

TEST(DeterministicSchedule, SwitchHookSeesEveryThreadThatTakesTheBaton)
{
    Sim::Machine machine(OptionsFor(Sim::Schedule::Deterministic, 3));
    std::vector<std::string> names;
    machine.GetKernel().SetSwitchHook([&names](Sim::ThreadRecord& next) { names.push_back(next.name); });
    Pipeline p;
    RunPipeline(p);
    machine.GetKernel().SetSwitchHook(nullptr);
    EXPECT_EQ(p.consumed, 5);
    auto count = [&names](const std::string& prefix) {
        return std::count_if(names.begin(), names.end(),
                             [&prefix](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    };
    EXPECT_GE(count("system thread"), 5); // woken five times
    EXPECT_GE(count("processor"), 5);     // five timer DPCs
    EXPECT_GE(count("machine"), 1);
    for (size_t i = 1; i < names.size(); ++i) {
        EXPECT_NE(names[i], names[i - 1]) << "the hook runs only when the holder changes";
    }
}

} // namespace
