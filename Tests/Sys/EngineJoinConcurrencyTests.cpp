// Two units whose streams start at the same time, each from its own thread, over seeds of the
// deterministic schedule: whichever unit's first capture completion runs first, both starts
// return and both units reach the running state, one on the other's grid.
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/StreamEngine.h"
#include "Tests/Support/DriverBench.h"
#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

namespace SysTest {
namespace {

// The stream state each unit must report once its start has returned; compared with what State
// reads through the settings command.
constexpr LONG kRunning = 6;

class EngineJoinConcurrencyTest : public ::testing::Test, public DriverBench
{
protected:
    // Finishes the machine only when an iteration left it booted, as when an ASSERT returns from
    // the middle of the loop; each iteration that runs to its end calls Finish itself and clears
    // booted_.
    void TearDown() override
    {
        if (booted_) {
            Finish();
            booted_ = false;
        }
    }

    // Everything one attaching thread needs. The node set's slots point into nodes of the same
    // Side, so a Side must stay where it is from setup until its detach.
    struct Side
    {
        StreamEngine* engine;
        ULONG rate;
        NodeSet set;
        StreamNode nodes[kListsPerBank];
        ULONG attached;
    };
    // Thread routine. It holds the node-set lock around EngineAttach, as a client would, stores
    // the count of attached sets, and ends its own system thread.
    static void Attach(PVOID context)
    {
        auto* side = static_cast<Side*>(context);
        side->engine->AcquireNodeSet();
        side->attached = EngineAttach(side->engine, &side->set, side->rate);
        side->engine->ReleaseNodeSet();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    static StreamEngine* Engine(TestUnit* unit) { return &unit->adapter->usbDevice.engine; }
    static LONG State(StreamEngine* engine)
    {
        return (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex);
    }
    // Waits for a thread for at most `ms` virtual milliseconds; false when it is still running.
    static bool JoinWithin(HANDLE handle, LONGLONG ms)
    {
        // The handle is turned into the thread object so that it can be waited on. A negative
        // timeout is relative and counts 100 ns units, so 3000 ms becomes -30,000,000.
        // STATUS_TIMEOUT, meaning the thread still runs, gives false.
        PVOID thread = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType,
                                                            KernelMode, &thread, nullptr));
        LARGE_INTEGER timeout;
        timeout.QuadPart = -ms * 10000;
        NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout);
        ObDereferenceObject(thread);
        return status == STATUS_SUCCESS;
    }

    bool booted_ = false;
};

TEST_F(EngineJoinConcurrencyTest, TwoUnitsStartingTogetherBothRun)
{
    // Each seed boots a fresh machine whose deterministic schedule interleaves the two starts
    // differently.
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Sim::PnpMachineOptions options;
        options.schedule = Sim::Schedule::Deterministic;
        options.seed = seed;
        Start(options);
        booted_ = true;
        TestUnit* units[] = {StartUnit(), StartUnit()};
        ASSERT_NE(nullptr, units[0]);
        ASSERT_NE(nullptr, units[1]);
        Side sides[2] = {};
        const ULONG rates[] = {44100, 44100};
        HANDLE threads[2];
        for (int i = 0; i < 2; ++i) {
            sides[i].engine = Engine(units[i]);
            sides[i].rate = rates[i];
            ClearNodeSet(&sides[i].set);
            for (ULONG list = 0; list < kListsPerBank; ++list) {
                sides[i].set.slots[0][list] = &sides[i].nodes[list];
            }
        }
        for (int i = 0; i < 2; ++i) {
            threads[i] = TestSupport::StartSystemThread(Attach, &sides[i]);
        }
        // `&&` stops at the first thread that has not returned, so the second thread is then not
        // waited on here.
        bool returned = JoinWithin(threads[0], 3000) && JoinWithin(threads[1], 3000);
        EXPECT_TRUE(returned) << "states " << State(sides[0].engine) << " and " << State(sides[1].engine);
        if (!returned) {
            // Lets the waiting starts return so that the machine can end.
            for (Side& side : sides) {
                HaltEngine(side.engine);
            }
        }
        // Both threads are joined whether or not they returned in time, so no thread outlives its
        // machine.
        for (HANDLE thread : threads) {
            TestSupport::JoinSystemThread(thread);
        }
        // Gives both streams 100 ms to settle before their states are read.
        Machine().RunFor(100 * Sim::kMillisecond);
        for (Side& side : sides) {
            EXPECT_EQ(1u, side.attached);
            EXPECT_EQ(kRunning, State(side.engine));
            // Reading with a compare-exchange of 0 against 0 gives an atomic read. A higher count
            // 20 ms later shows that capture completions still arrive, not only that the state
            // says running.
            LONG before = InterlockedCompareExchange(&side.engine->captureCompletions, 0, 0);
            Machine().RunFor(20 * Sim::kMillisecond);
            EXPECT_GT(InterlockedCompareExchange(&side.engine->captureCompletions, 0, 0), before);
        }
        for (Side& side : sides) {
            // Both clients detach before Finish tears down the machine.
            EngineDetachLocked(side.engine, &side.set);
        }
        Finish();
        booted_ = false;
    }
}

} // namespace
} // namespace SysTest
