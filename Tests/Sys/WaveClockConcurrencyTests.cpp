// A wave pin against the unit's own clock change: the device moves to another rate by itself while
// the engine runs for the peak stream alone, and the clock check moves the engine after it. A pin
// opens, or an open pin changes its format, at the moment the check reads the device's report.
// Whichever comes first, a pin's nodes run only on an engine at the pin's rate. Over seeds of the
// deterministic schedule and, in the concurrency suite, in the parallel schedule and under
// ThreadSanitizer.
#include "Sys/sysw10/StreamEngine.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/ClockMoveSupport.h"
#include "Tests/Sys/RaceFixture.h"
#include "Tests/Sys/WaveTestSupport.h"

#include <optional>

namespace SysTest {
namespace {

class WaveClockRace : public WaveFixture
{
protected:
    // Each round boots a machine of its own.
    void SetUp() override {}
    void TearDown() override { Shutdown(); }

public:
    // A machine of the schedule and seed (SweepSeeds), and its end.
    void Boot(Sim::Schedule schedule, uint64_t seed)
    {
        booted_ = true;
        SetUpWith({}, SeededMachine(schedule, seed));
    }
    void Shutdown()
    {
        if (booted_) {
            watch_.reset();
            WaveFixture::TearDown();
            booted_ = false;
        }
    }

protected:
    StreamEngine* Engine() { return &adapter->usbDevice.engine; }

    // The engine runs at 48000 Hz for the peak stream alone, switched on with an event of the
    // 64-bit process (returned, for the caller to close).
    HANDLE RunForThePeakStream()
    {
        EXPECT_TRUE(SetPanelRate(48000));
        HANDLE event = [this] {
            Sim::ProcessScope scope(Process64());
            return CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }();
        EXPECT_TRUE(SwitchPeakStream(Process64(), 1, true, event));
        Machine().RunFor(20 * kMs);
        EXPECT_TRUE(IsStreaming(Engine()));
        return event;
    }

    // The device moves to 44100 Hz by itself; the watch tells when the clock check reads it.
    void MoveTheDevice()
    {
        if (!watch_) {
            watch_.emplace(*unit->station);
        }
        (*watch_)->Arm();
        unit->station->ChangeRateByItself(44100);
    }

    // Runs `side` on a system thread once the clock check has read the device's report, `yields`
    // scheduling points later, and waits for it.
    template <typename Side> void WhenTheCheckReads(int yields, Side side)
    {
        struct Context
        {
            WaveClockRace* test;
            int yields;
            Side* side;
        } context = {this, yields, &side};
        HANDLE thread = TestSupport::StartSystemThread(
            [](PVOID raw) {
                auto* context = static_cast<Context*>(raw);
                KeWaitForSingleObject(&(*context->test->watch_)->reported, Executive, KernelMode, FALSE,
                                      nullptr);
                for (int i = 0; i < context->yields; ++i) {
                    LARGE_INTEGER now = {};
                    KeDelayExecutionThread(KernelMode, FALSE, &now);
                }
                (*context->side)();
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &context);
        TestSupport::JoinSystemThread(thread);
    }

    void CloseEvent(HANDLE event)
    {
        Sim::ProcessScope scope(Process64());
        CloseHandle(event);
    }

    // A pin opens at 48000 Hz when the clock check reads the device's report. Answers whether it
    // opened.
    bool OpenWhileTheEngineFollows()
    {
        HANDLE event = RunForThePeakStream();
        WaveMiniport* miniport = Make(0);
        WaveTestStream stream;
        MoveTheDevice();
        WhenTheCheckReads(
            0, [&] { Open(miniport, kDuplexRender, false, WaveFormat(2, 32, 24, 48000), &stream); });
        Machine().RunFor(20 * kMs);
        bool opened = stream.status == STATUS_SUCCESS;
        if (opened) {
            EXPECT_EQ(RunningRate(Engine()), 48000u) << "the pin runs on an engine at another rate";
            EXPECT_TRUE(IsStreaming(Engine()));
            // A pin that came first kept the engine from following: the engine halted, and its
            // restart (100 ticks on) sets the device back, through the device's busy polls.
            WaitForTheDeviceAt(48000);
        } else {
            // Refused by the rate rule: the engine went on to the device's rate.
            EXPECT_EQ(stream.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(RunningRate(Engine()), 44100u);
        }
        stream.Release();
        CloseEvent(event);
        return opened;
    }

    void WaitForTheDeviceAt(ULONG rate)
    {
        for (int i = 0; i < 20 && unit->station->DeviceRate() != rate; ++i) {
            Machine().RunFor(100 * kMs);
        }
        EXPECT_EQ(unit->station->DeviceRate(), rate);
    }

    // An open pin at 48000 Hz (32-bit samples) changes to 16-bit samples at the same rate when the
    // clock check reads the device's report, `yields` scheduling points later. The device follows
    // an external clock to 44100 Hz and refuses rate sets meanwhile, so the change fails: the pin
    // stays as it was, its nodes on an engine that kept its rate.
    void ChangeFormatWhileTheEngineFollows(int yields)
    {
        HANDLE event = RunForThePeakStream();
        WaveMiniport* miniport = Make(0);
        WaveTestStream pin;
        Open(miniport, kDuplexRender, false, WaveFormat(2, 32, 24, 48000), &pin);
        ASSERT_EQ(pin.status, STATUS_SUCCESS);
        auto* stream = static_cast<WaveStream*>(pin.stream);
        ULONG bytes = pin.dma->BufferSize();
        unit->station->SetRateErrorBit(true);
        MoveTheDevice();
        NTSTATUS status = STATUS_PENDING;
        WhenTheCheckReads(yields, [&] {
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE narrower = WaveFormat(2, 16, 16, 48000);
            status = pin.stream->SetFormat(&narrower.DataFormat);
        });
        Machine().RunFor(20 * kMs);
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(stream->slot->format.bitsPerSample, 32u);
        EXPECT_EQ(pin.dma->BufferSize(), bytes);
        EXPECT_NE(stream->slot->nodeSet.attached, 0u) << "the failed change left the pin off the engine";
        EXPECT_EQ(RunningRate(Engine()), 48000u) << "the pin's nodes run on an engine at another rate";
        // Once the device takes rate sets again, the engine's restart sets it back.
        unit->station->SetRateErrorBit(false);
        WaitForTheDeviceAt(48000);
        pin.Release();
        EXPECT_EQ(RegisteredRate(set), 48000u) << "the filters moved to a rate the engine left";
        EXPECT_TRUE(SwitchPeakStream(Process64(), 1, false));
        CloseEvent(event);
    }

    bool booted_ = false;
    std::optional<WatchedReports> watch_;
};

TEST_F(WaveClockRace, APinOpenedWhileTheEngineFollowsTheDeviceRunsAtItsRate)
{
    SweepSeeds(*this, 6, {0}, [this](int) { OpenWhileTheEngineFollows(); });
}

TEST_F(WaveClockRace, AFormatChangeRefusedWhileTheEngineFollowsLeavesThePinAsItWas)
{
    SweepSeeds(*this, 4, {0, 3, 6}, [this](int yields) { ChangeFormatWhileTheEngineFollows(yields); });
}

using WaveClockConcurrency = WaveClockRace;

TEST_F(WaveClockConcurrency, APinOpenedWhileTheEngineFollowsTheDeviceRunsAtItsRate)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    OpenWhileTheEngineFollows();
}

TEST_F(WaveClockConcurrency, AFormatChangeRefusedWhileTheEngineFollowsLeavesThePinAsItWas)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    ChangeFormatWhileTheEngineFollows(0);
}

} // namespace
} // namespace SysTest
