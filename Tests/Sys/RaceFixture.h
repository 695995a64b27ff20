// A fixture for races between a user process's requests and what Windows runs beside them (a
// power change, a Plug and Play stop): each round may boot a machine of its own, in a schedule and
// with a seed of its own, plugs a unit and runs one side on a thread of the 64-bit process while
// the test's thread runs the other.
#pragma once

#include "Tests/Sys/PnpDriverFixture.h"

namespace SysTest {

// A machine in the schedule, with the seed.
inline Sim::PnpMachineOptions SeededMachine(Sim::Schedule schedule, uint64_t seed)
{
    Sim::PnpMachineOptions machine;
    machine.schedule = schedule;
    machine.seed = seed;
    return machine;
}

// The first of a race's seeds in the deterministic schedule: others in the test command's
// deterministic run, so that its second run adds schedules rather than repeating them.
inline uint64_t FirstRaceSeed()
{
    return Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 1001 : 1;
}

class RaceFixture : public PnpDriverFixture
{
protected:
    static constexpr uint64_t kMs = 10000;

    void SetUp() override {}
    void TearDown() override { Shutdown(); }

    void Boot(Sim::Schedule schedule, uint64_t seed)
    {
        Start(SeededMachine(schedule, seed));
        booted_ = true;
    }
    void Shutdown()
    {
        if (booted_) {
            Finish();
            booted_ = false;
        }
    }
    // Plugs a unit (unit number 1 while no other is there) whose cable 1 reaches its parameter
    // memory.
    void Plug()
    {
        Sim::PnpUnitOptions options;
        options.parameterMemory = true;
        unit_ = &StartUnit(options);
        adapter_ = Adapter(*unit_);
        ASSERT_NE(adapter_, nullptr);
        // The start's dump request and its answer pass.
        Machine().RunFor(20 * kMs);
    }

    // Runs `routine` on `count` new threads of the 64-bit process and `other` on this one, then
    // waits for the threads.
    template <typename Other>
    void OnThreads(LPTHREAD_START_ROUTINE routine, void* context, int count, Other other)
    {
        HANDLE threads[4] = {};
        ASSERT_LE(count, 4);
        for (int i = 0; i < count; ++i) {
            Sim::ProcessScope scope(Process64());
            threads[i] = CreateThread(nullptr, 0, routine, context, 0, nullptr);
            ASSERT_NE(threads[i], nullptr);
        }
        other();
        Sim::ProcessScope scope(Process64());
        EXPECT_EQ(WaitForMultipleObjects(count, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        for (int i = 0; i < count; ++i) {
            CloseHandle(threads[i]);
        }
    }
    template <typename Other> void OnTwoThreads(LPTHREAD_START_ROUTINE routine, void* context, Other other)
    {
        OnThreads(routine, context, 1, other);
    }

    // Lets the other threads run `yields` scheduling points first (in the deterministic
    // schedule), without moving virtual time: how a race's rounds shift one side against the
    // other.
    static void Yield(int yields)
    {
        for (int i = 0; i < yields; ++i) {
            Sleep(0);
        }
    }

    // A race in the deterministic schedule: on machines booted with `seeds` seeds
    // (FirstRaceSeed), `round(shift)` on a unit plugged afresh for each shift in [first, end).
    template <typename Round> void Sweep(uint64_t seeds, int first, int end, Round round)
    {
        uint64_t firstSeed = FirstRaceSeed();
        for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            Boot(Sim::Schedule::Deterministic, seed);
            for (int shift = first; shift < end; ++shift) {
                SCOPED_TRACE(testing::Message() << "shift " << shift);
                Plug();
                round(shift);
            }
            Shutdown();
        }
    }

    bool booted_ = false;
    Sim::PnpDriverUnit* unit_ = nullptr;
    AdapterObject* adapter_ = nullptr;
};

} // namespace SysTest
