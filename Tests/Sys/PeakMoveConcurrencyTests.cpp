// A client joins the engine while the engine moves for the peak stream alone and the peak stream
// is switched off: the device moves to another rate by itself, the clock check moves the engine
// after it, and at the moment the check reads the device's report the ASIO session starts (it
// joins the running engine) and a user process switches the peak stream off. Whichever comes
// first, the session is left on a running engine. Over seeds of the deterministic schedule and,
// in the concurrency suite, in the parallel schedule and under ThreadSanitizer.
#include "Sys/sysw10/StreamEngine.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/AsioFixture.h"
#include "Tests/Sys/ClockMoveSupport.h"
#include "Tests/Sys/RaceFixture.h"

namespace SysTest {
namespace {

class PeakMoveRace : public AsioFixture
{
protected:
    // Each machine is booted by the case.
    void SetUp() override {}
    void TearDown() override { Shutdown(); }

public:
    // A machine of the schedule and seed (SweepSeeds), and its end.
    void Boot(Sim::Schedule schedule, uint64_t seed)
    {
        Start(SeededMachine(schedule, seed));
        booted_ = true;
        unit_ = StartUnit();
        ASSERT_NE(unit_, nullptr);
    }
    void Shutdown()
    {
        if (booted_) {
            AsioFixture::TearDown();
            booted_ = false;
        }
    }

protected:
    struct Joiner
    {
        PeakMoveRace* test = nullptr;
        ReportWatch* watch = nullptr;
        int yields = 0;
        NTSTATUS start = STATUS_PENDING;
        bool switchedOff = false;
    };

    // When the clock check reads the device's report (`yields` scheduling points later): the
    // session starts, then the peak stream goes off.
    static void Join(PVOID context)
    {
        auto* joiner = static_cast<Joiner*>(context);
        KeWaitForSingleObject(&joiner->watch->reported, Executive, KernelMode, FALSE, nullptr);
        for (int i = 0; i < joiner->yields; ++i) {
            LARGE_INTEGER now = {};
            KeDelayExecutionThread(KernelMode, FALSE, &now);
        }
        joiner->start = joiner->test->StartUnit0();
        joiner->switchedOff = SwitchPeakStream(joiner->test->Process64(), joiner->test->unit_->number, false);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    // The engine runs at 48000 Hz for the peak stream alone with the session's rings mapped; the
    // device moves to 44100 Hz by itself, and the session joins and the peak stream leaves when
    // the clock check reads it.
    void JoinWhileThePeakStreamLeaves(int yields)
    {
        ASSERT_EQ(STATUS_SUCCESS, SetRate(48000));
        SetActive(5, 0);
        MapRings(Process64(), 256);
        HANDLE event = NewEvent(Process64());
        ASSERT_TRUE(SwitchPeakStream(Process64(), unit_->number, true, event));
        RunMs(20);
        ASSERT_TRUE(IsStreaming(Engine()));
        {
            WatchedReports watch(Station());
            watch->Arm();
            Station().ChangeRateByItself(44100);
            Joiner joiner;
            joiner.test = this;
            joiner.watch = &*watch;
            joiner.yields = yields;
            TestSupport::JoinSystemThread(TestSupport::StartSystemThread(Join, &joiner));
            EXPECT_EQ(joiner.start, STATUS_SUCCESS);
            EXPECT_TRUE(joiner.switchedOff);
        }
        // The engine followed the device, or (the session came first) halted, and its restart sets
        // the device back: either way it ends streaming at the device's rate for the session.
        bool streams = false;
        for (int i = 0; i < 30 && !streams; ++i) {
            uint64_t captured = Station().CapturedFrames();
            RunMs(100);
            streams =
                Station().DeviceRate() == RunningRate(Engine()) && Station().CapturedFrames() > captured;
        }
        EXPECT_TRUE(streams) << "the session is left on a stopped engine";
        EXPECT_TRUE(IsStreaming(Engine()));
        EXPECT_NE(Session()->nodeSet.attached, 0u);
        EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
        Sim::ProcessScope scope(Process64());
        CloseHandle(event);
    }

    bool booted_ = false;
};

TEST_F(PeakMoveRace, AClientThatJoinsAsThePeakStreamLeavesKeepsTheEngineRunning)
{
    SweepSeeds(*this, 4, {0, 3, 6}, [this](int yields) { JoinWhileThePeakStreamLeaves(yields); });
}

using PeakMoveConcurrency = PeakMoveRace;

TEST_F(PeakMoveConcurrency, AClientThatJoinsAsThePeakStreamLeavesKeepsTheEngineRunning)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    JoinWhileThePeakStreamLeaves(0);
}

} // namespace
} // namespace SysTest
