// The clock manager through the unit's control device: the status pipe's protocol and its
// failures, the vendor rate request and its confirmation, the usable rates, the status block,
// and the device changing its rate by itself.
#include "Tests/Support/ClockDevice.h"
#include "Tests/Sys/EngineFixture.h"

#include <cstring>
#include <functional>

namespace SysTest {
namespace {

using Sim::TaloRateRequest;
using Sim::TaloStatusMode;

class ClockTest : public EngineFixture
{
protected:
    size_t Polls()
    {
        size_t polls = 0;
        for (const TaloRateRequest& request : Station().RateRequests()) {
            polls += request.kind == TaloRateRequest::Kind::Poll ? 1 : 0;
        }
        return polls;
    }
};

TEST_F(ClockTest, TheUnitStartsAtTheDevicesReportedRate)
{
    EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_RATE));
    EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_REPORTED_RATE));
    EXPECT_EQ(44100u, Rate(IOCTL_DEVICE_GET_RATE));
    EXPECT_EQ(1u, Engine()->clock.status.running);
}

TEST_F(ClockTest, ARateSetIsConfirmedByTheDeviceAndTaken)
{
    EXPECT_EQ(STATUS_SUCCESS, SetRate(48000));
    EXPECT_EQ(48000u, Station().DeviceRate());
    EXPECT_EQ(48000u, Rate(IOCTL_CLOCK_GET_RATE));
    EXPECT_EQ(48000u, Rate(IOCTL_CLOCK_GET_REPORTED_RATE));
    // The set, then polls until the busy bit clears, 200 ms apart.
    std::vector<TaloRateRequest> requests = Station().RateRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(TaloRateRequest::Kind::Set, requests[0].kind);
    EXPECT_EQ(48000u, requests[0].rate);
    EXPECT_EQ(Sim::kTaloDefaultBusyPolls + 1, Polls());
    EXPECT_GE(requests[2].time - requests[1].time, 200 * Sim::kMillisecond);
    EXPECT_LT(requests[2].time - requests[1].time, 210 * Sim::kMillisecond);
    // The same rate again sends nothing.
    EXPECT_EQ(STATUS_SUCCESS, SetRate(48000));
    EXPECT_EQ(requests.size(), Station().RateRequests().size());
}

TEST_F(ClockTest, ADeviceBusyForeverIsGivenUpAfterFortyPolls)
{
    Station().SetRateBusyPolls(Sim::kTaloBusyForever);
    uint64_t before = Machine().Now();
    EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(48000));
    uint64_t answered = Machine().Now();
    EXPECT_EQ(40u, Polls());
    // 200 ms between polls, and the 40th busy reply answers at once: no wait follows it.
    std::vector<TaloRateRequest> requests = Station().RateRequests();
    ASSERT_EQ(41u, requests.size());
    EXPECT_EQ(TaloRateRequest::Kind::Poll, requests.back().kind);
    EXPECT_GE(requests.back().time - requests[1].time, 39 * 200 * Sim::kMillisecond);
    EXPECT_LT(requests.back().time - requests[1].time, 39 * 210 * Sim::kMillisecond);
    EXPECT_LT(answered - requests.back().time, 10 * Sim::kMillisecond);
    EXPECT_GE(requests[1].time, before);
    EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_RATE));

    // Once the device answers again, the unit takes rates and streams.
    Station().SetRateBusyPolls(0);
    EXPECT_EQ(STATUS_SUCCESS, SetRate(48000));
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 48000));
    RunMs(50);
    EXPECT_GT(Read(&Engine()->captureCompletions), 0);
    EXPECT_EQ(0, Read(&Engine()->halted));
    Detach(client);
}

struct RefusedReply
{
    const char* name;
    std::function<void(Sim::TaloStation&)> arrange;
};

// A reply with another rate, the error bit or a short length fails at the first poll.
TEST_F(ClockTest, AWrongPollReplyFailsAtOnce)
{
    const RefusedReply cases[] = {
        {"another rate", [](Sim::TaloStation& s) { s.SetRateConfirm(96000); }},
        {"error bit", [](Sim::TaloStation& s) { s.SetRateErrorBit(true); }},
        {"short reply", [](Sim::TaloStation& s) { s.SetRateReplyLength(2); }},
    };
    for (const RefusedReply& c : cases) {
        size_t before = Polls();
        c.arrange(Station());
        EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(48000)) << c.name;
        EXPECT_EQ(before + 1, Polls()) << c.name;
        EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_RATE)) << c.name;
        ClockDevice::Behaves(Station());
        // Leave the device where the driver believes it is.
        EXPECT_EQ(STATUS_SUCCESS, SetRate(44100)) << c.name;
    }
}

TEST_F(ClockTest, AStatusPipeOfRateReportsOnlyIsMarkedFailed)
{
    ASSERT_EQ(STATUS_SUCCESS, SetRate(48000));
    Station().SetStatusMode(TaloStatusMode::KindOneOnly);
    RunMs(1100); // one clock check
    EXPECT_EQ(1, Read(&Engine()->clock.status.set.failed));
    EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_REPORTED_RATE));
    // No rate can be set until the pipe works again.
    EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(96000));
    Station().SetStatusMode(TaloStatusMode::Normal);
    EXPECT_EQ(STATUS_SUCCESS, SetRate(96000));
    EXPECT_EQ(0, Read(&Engine()->clock.status.set.failed));
    EXPECT_EQ(96000u, Rate(IOCTL_CLOCK_GET_REPORTED_RATE));
}

// A pipe that never answers within 100 ms, or stalls, fails the read; the next read resets it.
TEST_F(ClockTest, ASilentOrStalledStatusPipeFailsAndRecovers)
{
    for (TaloStatusMode mode : {TaloStatusMode::Silent, TaloStatusMode::Stall}) {
        Station().SetStatusMode(mode);
        uint64_t before = Machine().Now();
        EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(48000));
        EXPECT_LT(Machine().Now() - before, 200 * Sim::kMillisecond);
        EXPECT_EQ(1, Read(&Engine()->clock.status.set.failed));
        Station().SetStatusMode(TaloStatusMode::Normal);
        Controller().Poke(Port());
        EXPECT_EQ(STATUS_SUCCESS, SetRate(48000));
        EXPECT_EQ(STATUS_SUCCESS, SetRate(44100));
    }
}

TEST_F(ClockTest, UnsupportedRatesAreNeitherUsableNorSet)
{
    for (ULONG rate : {0u, 22050u, 12345u, 32000u, 384000u}) {
        EXPECT_EQ(0u, CanRate(rate)) << rate;
    }
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        EXPECT_EQ(1u, CanRate(rate)) << rate;
    }
    EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(22050));
    EXPECT_TRUE(Station().RateRequests().empty());
}

TEST_F(ClockTest, AWaveStreamHoldingTheRateAllowsOnlyThatRate)
{
    WaveSetDouble waveSet;
    Link(&waveSet, nullptr);
    ASSERT_EQ(STATUS_SUCCESS, SetRate(48000));
    EXPECT_EQ(48000u, waveSet.lastRate);
    EXPECT_EQ(0u, waveSet.lastMark); // the panel's rate: the filters always follow
    waveSet.holds = 1;
    EXPECT_EQ(0u, CanRate(96000));
    EXPECT_EQ(1u, CanRate(48000));
    EXPECT_EQ(1u, Flag(IOCTL_CLOCK_GET_WDM_ACTIVE));
    EXPECT_EQ(0u, Flag(IOCTL_CLOCK_GET_ASIO_ACTIVE));
    EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(96000));
    EXPECT_EQ(48000u, Station().DeviceRate());
    EXPECT_EQ(0u, CanUseRateForAsio(&Engine()->clock, 96000));
    Link(nullptr, nullptr);
}

TEST_F(ClockTest, AnExternalClockAllowsOnlyTheCurrentRate)
{
    AsioDouble asio;
    asio.rate = 44100;
    Link(nullptr, &asio);
    Station().SetExternalClock(true, true);
    RunMs(1100);
    ClockManager* clock = &Engine()->clock;
    EXPECT_NE(0, StatusByte6(clock));
    EXPECT_EQ(0u, CanRate(48000));
    EXPECT_EQ(1u, CanRate(44100));
    EXPECT_EQ(0u, CanUseRateForAsio(clock, 48000));
    EXPECT_EQ(1u, CanUseRateForAsio(clock, 44100));
    UCHAR status[20] = {};
    ASSERT_EQ(STATUS_SUCCESS, KernelIoctl(unit_, IOCTL_CLOCK_GET_STATUS, status, 20, 20).status);
    ULONG reported;
    ULONG current;
    ULONG active;
    std::memcpy(&reported, status + 4, 4);
    std::memcpy(&current, status + 8, 4);
    std::memcpy(&active, status + 16, 4);
    EXPECT_EQ(44100u, reported);
    EXPECT_EQ(44100u, current);
    EXPECT_EQ(1, status[12]);
    EXPECT_EQ(1, status[13]);
    EXPECT_EQ(0u, active);
    asio.attached = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, KernelIoctl(unit_, IOCTL_CLOCK_GET_STATUS, status, 20, 20).status);
    std::memcpy(&active, status + 16, 4);
    EXPECT_EQ(1u, active);
    EXPECT_EQ(1u, Flag(IOCTL_CLOCK_GET_ASIO_ACTIVE));
    Station().SetExternalClock(false, false);
    RunMs(1100);
    EXPECT_EQ(0, StatusByte6(clock));
    Link(nullptr, nullptr);
}

TEST_F(ClockTest, AnIdleUnitFollowsTheDevicesOwnRateChange)
{
    AsioDouble asio;
    asio.rate = 44100;
    Link(nullptr, &asio);
    Station().ChangeRateByItself(48000);
    RunMs(1100);
    EXPECT_EQ(48000u, Rate(IOCTL_CLOCK_GET_RATE));
    EXPECT_EQ(1, Read(&asio.rateChanges));
    Link(nullptr, nullptr);
}

// The device moves to 48000 Hz by itself and, before the next clock check has seen it, a rate
// change asks for the engine's 44100 Hz: the device is set back at once, whichever road asks.
// Each case starts at 44100 Hz just after a clock check, so the next check is a second away.
struct RateBack
{
    const char* name;
    std::function<void(TestClient&)> ask;
};

TEST_F(ClockTest, ARateAskedForAfterTheDevicesOwnChangeIsSetOnTheDevice)
{
    const RateBack cases[] = {
        {"the panel's request through a handle",
         [this](TestClient&) {
             Station().ChangeRateByItself(48000);
             ValueBlock block = {0, 44100};
             EXPECT_TRUE(UserIoctl(Process64(), unit_->number, IOCTL_CLOCK_SET_RATE, &block, 8, 8).ok);
         }},
        {"a stream's start",
         [this](TestClient& client) {
             Station().ChangeRateByItself(48000);
             EXPECT_EQ(1u, Attach(client, 44100));
         }},
        {"the resume after a sleep",
         [this](TestClient& client) {
             ASSERT_EQ(1u, Attach(client, 44100));
             ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
             Station().ChangeRateByItself(48000);
             ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
         }},
    };
    for (const RateBack& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(STATUS_SUCCESS, SetRate(44100));
        RunMs(1100);
        TestClient client;
        size_t before = Station().RateRequests().size();
        c.ask(client);
        EXPECT_EQ(44100u, Station().DeviceRate());
        std::vector<TaloRateRequest> requests = Station().RateRequests();
        EXPECT_TRUE(requests.size() > before && requests[before].kind == TaloRateRequest::Kind::Set &&
                    requests[before].rate == 44100)
            << "no rate set went out";
        // The clock checks that follow find the device where the engine is.
        RunMs(1100);
        EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_RATE));
        EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_REPORTED_RATE));
        if (EngineHasClient(Engine())) {
            Detach(client);
        }
    }
}

// The device moves to 48000 Hz while the engine streams at 44100 Hz for a client: the clock
// check halts the engine and the restart sets the device back.
TEST_F(ClockTest, ADevicesOwnRateChangeWhileStreamingIsUndoneByTheRestart)
{
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    RunMs(20);
    Station().ChangeRateByItself(48000);
    RunMs(1500);
    EXPECT_GE(Read(&Engine()->restarts), 1);
    EXPECT_EQ(44100u, Station().DeviceRate());
    EXPECT_EQ(44100u, Rate(IOCTL_CLOCK_GET_RATE));
    std::vector<TaloRateRequest> requests = Station().RateRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(TaloRateRequest::Kind::Set, requests[0].kind);
    EXPECT_EQ(44100u, requests[0].rate);
    LONG completions = Read(&Engine()->captureCompletions);
    RunMs(100);
    EXPECT_GT(Read(&Engine()->captureCompletions), completions);
    EXPECT_EQ(0, Read(&Engine()->halted));
    Detach(client);
}

// The device moves by itself and then never confirms a set: every restart fails to set it back,
// and the unit streams again as soon as the device answers.
TEST_F(ClockTest, AStreamWhoseRateTheDeviceWillNotTakeRunsAgainOnceItDoes)
{
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    RunMs(20);
    Station().SetRateBusyPolls(Sim::kTaloBusyForever);
    Station().ChangeRateByItself(48000);
    RunMs(20000);
    StreamEngine* engine = Engine();
    EXPECT_GE(Read(&engine->restarts), 2);
    EXPECT_EQ(48000u, Station().DeviceRate());
    EXPECT_TRUE(IsStreaming(engine));
    Station().SetRateBusyPolls(0);
    RunMs(12000);
    EXPECT_EQ(44100u, Station().DeviceRate());
    LONG restarts = Read(&engine->restarts);
    LONG completions = Read(&engine->captureCompletions);
    RunMs(2500);
    EXPECT_EQ(restarts, Read(&engine->restarts));
    EXPECT_GT(Read(&engine->captureCompletions), completions);
    EXPECT_EQ(0, Read(&engine->halted));
    Detach(client);
}

// The device follows an external clock to 48000 Hz and refuses the 44100 Hz a client streams
// at. Whether the engine halted for the clock check or slept and woke, every restart asks the
// device again and stays halted on its refusal: no capture packet runs at the device's rate
// for a 44100 Hz client. Once the device takes the rate, the stream runs.
struct RefusedRate
{
    const char* name;
    std::function<void(Sim::TaloStation&)> halt;
};

TEST_F(ClockTest, ARestartWhoseRateTheDeviceRefusesStaysHalted)
{
    auto lockTo48000 = [](Sim::TaloStation& station) {
        station.SetRateErrorBit(true);
        station.SetExternalClock(true, true);
        station.ChangeRateByItself(48000);
    };
    const RefusedRate cases[] = {
        {"the clock check's halt",
         [&](Sim::TaloStation& station) {
             lockTo48000(station);
             RunMs(1100);
         }},
        {"a sleep",
         [&](Sim::TaloStation& station) {
             ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
             lockTo48000(station);
             ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
         }},
    };
    StreamEngine* engine = Engine();
    for (const RefusedRate& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(STATUS_SUCCESS, SetRate(44100));
        TestClient client;
        ASSERT_EQ(1u, Attach(client, 44100));
        RunMs(20);
        c.halt(Station());
        RunMs(100);
        uint64_t mismatched = Station().MismatchedPackets();
        LONG completions = Read(&engine->captureCompletions);
        LONG restarts = Read(&engine->restarts);
        RunMs(3000);
        EXPECT_EQ(mismatched, Station().MismatchedPackets());
        EXPECT_EQ(completions, Read(&engine->captureCompletions));
        EXPECT_GT(Read(&engine->restarts), restarts);
        EXPECT_EQ(44100u, RunningRate(engine));
        EXPECT_TRUE(IsStreaming(engine));

        Station().SetExternalClock(false, false);
        Station().SetRateErrorBit(false);
        RunMs(1500);
        EXPECT_EQ(44100u, Station().DeviceRate());
        completions = Read(&engine->captureCompletions);
        RunMs(100);
        EXPECT_GT(Read(&engine->captureCompletions), completions);
        EXPECT_EQ(0, Read(&engine->halted));
        Detach(client);
        RunMs(1100);
    }
}

} // namespace
} // namespace SysTest
