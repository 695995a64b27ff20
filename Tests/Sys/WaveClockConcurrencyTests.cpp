// A wave pin opened at the moment the unit's own clock change reaches the engine: the device moves
// to another rate by itself while the engine runs for the peak stream alone, and the clock check
// moves the engine after it. The pin opens at the moment the check reads the device's report.
// Whichever comes first, a pin that opened runs on an engine at its own rate. Over seeds of the
// deterministic schedule and, in the concurrency suite, in the parallel schedule and under
// ThreadSanitizer.
#include "Shared/ControlCodes.h"
#include "Shared/DeviceParams.h"
#include "Sim/Core/Kernel.h"
#include "Sys/sysw10/StreamEngine.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/RaceFixture.h"
#include "Tests/Sys/WaveTestSupport.h"

#include <mutex>

namespace SysTest {
namespace {

// The unit's status endpoint, which tells the test (by a DPC at the packet's bus time, as an
// interrupt would) when it hands out its first rate report after being armed.
class ReportWatch final : public Sim::Usb::Endpoint
{
public:
    explicit ReportWatch(Sim::Usb::Endpoint* inner) : inner_(inner)
    {
        KeInitializeEvent(&reported, NotificationEvent, FALSE);
        KeInitializeDpc(&dpc_, Signal, this);
    }
    LONG BulkIn(PUCHAR buffer, ULONG room) override
    {
        LONG sent = inner_->BulkIn(buffer, room);
        if (armed_ && sent > 0 && buffer[0] == kRateReport) {
            armed_ = false;
            Sim::CurrentKernel().ScheduleInterrupt(&dpc_, Sim::CurrentKernel().Now());
        }
        return sent;
    }
    uint64_t BulkRetryAt() override { return inner_->BulkRetryAt(); }
    // Under the kernel's lock, as the endpoint runs.
    void Arm()
    {
        std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
        armed_ = true;
    }

    KEVENT reported;

private:
    static constexpr UCHAR kRateReport = 1;

    static void Signal(PKDPC, PVOID context, PVOID, PVOID)
    {
        KeSetEvent(&static_cast<ReportWatch*>(context)->reported, IO_NO_INCREMENT, FALSE);
    }

    Sim::Usb::Endpoint* inner_;
    KDPC dpc_;
    bool armed_ = false;
};

class WaveClockRace : public WaveFixture
{
protected:
    // Each round boots a machine of its own.
    void SetUp() override {}
    void TearDown() override { Shutdown(); }

    void Boot(Sim::Schedule schedule, uint64_t seed)
    {
        booted_ = true;
        SetUpWith({}, SeededMachine(schedule, seed));
    }
    void Shutdown()
    {
        if (booted_) {
            unit->station->SetEndpoint(Sim::kTaloStatusEndpoint, nullptr);
            watch_.reset();
            WaveFixture::TearDown();
            booted_ = false;
        }
    }

    StreamEngine* Engine() { return &adapter->usbDevice.engine; }

    // The peak stream on for a client of the 64-bit process.
    void PeakStreamOn(HANDLE event)
    {
        DeviceParamStateReply reply = {};
        reply.request.command = PARAM_SET_PEAK_STREAM;
        reply.request.param1 = 1;
        reply.request.object = (ULONG64)(ULONG_PTR)event;
        EXPECT_TRUE(
            UserIoctl(Process64(), 1, IOCTL_PARAM_REQUEST, &reply, kParamRequestBytes, kParamRequestBytes)
                .ok);
    }

    struct Race
    {
        WaveClockRace* test = nullptr;
        WaveMiniport* miniport = nullptr;
        WaveTestStream stream;
    };

    // Opens a pin at 48000 Hz when the device's report reaches the clock check.
    static void Opener(PVOID context)
    {
        auto* race = static_cast<Race*>(context);
        KeWaitForSingleObject(&race->test->watch_->reported, Executive, KernelMode, FALSE, nullptr);
        race->test->Open(race->miniport, kDuplexRender, false, WaveFormat(2, 32, 24, 48000), &race->stream);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    // The engine runs at 48000 Hz for the peak stream; the device moves to 44100 Hz by itself and
    // a pin opens when the clock check reads it. Answers whether the pin opened.
    bool OpenWhileTheEngineFollows()
    {
        EXPECT_TRUE(SetPanelRate(48000));
        HANDLE event = [this] {
            Sim::ProcessScope scope(Process64());
            return CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }();
        PeakStreamOn(event);
        Machine().RunFor(20 * kMs);
        EXPECT_TRUE(IsStreaming(Engine()));
        {
            std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
            watch_ = std::make_unique<ReportWatch>(unit->station->FindEndpoint(Sim::kTaloStatusEndpoint));
        }
        unit->station->SetEndpoint(Sim::kTaloStatusEndpoint, watch_.get());
        watch_->Arm();
        unit->station->ChangeRateByItself(44100);

        Race race;
        race.test = this;
        race.miniport = Make(0);
        HANDLE opener = TestSupport::StartSystemThread(Opener, &race);
        TestSupport::JoinSystemThread(opener);
        Machine().RunFor(20 * kMs);
        bool opened = race.stream.status == STATUS_SUCCESS;
        if (opened) {
            EXPECT_EQ(RunningRate(Engine()), 48000u) << "the pin runs on an engine at another rate";
            EXPECT_TRUE(IsStreaming(Engine()));
            // A pin that came first kept the engine from following: the engine halted, and its
            // restart (100 ticks on) sets the device back, through the device's busy polls.
            for (int i = 0; i < 20 && unit->station->DeviceRate() != 48000; ++i) {
                Machine().RunFor(100 * kMs);
            }
            EXPECT_EQ(unit->station->DeviceRate(), 48000u);
        } else {
            // Refused by the rate rule: the engine went on to the device's rate.
            EXPECT_EQ(race.stream.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(RunningRate(Engine()), 44100u);
        }
        race.stream.Release();
        Sim::ProcessScope scope(Process64());
        CloseHandle(event);
        return opened;
    }

    bool booted_ = false;
    std::unique_ptr<ReportWatch> watch_;
};

TEST_F(WaveClockRace, APinOpenedWhileTheEngineFollowsTheDeviceRunsAtItsRate)
{
    uint64_t first = Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 1001 : 1;
    for (uint64_t seed = first; seed < first + 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Boot(Sim::Schedule::Deterministic, seed);
        OpenWhileTheEngineFollows();
        Shutdown();
    }
}

using WaveClockConcurrency = WaveClockRace;

TEST_F(WaveClockConcurrency, APinOpenedWhileTheEngineFollowsTheDeviceRunsAtItsRate)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    OpenWhileTheEngineFollows();
}

} // namespace
} // namespace SysTest
