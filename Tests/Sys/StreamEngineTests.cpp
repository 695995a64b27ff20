// The streaming engine through a started unit: clients attaching and leaving, the rate they
// run at, suspend and resume, the halt after a transfer error and the restart 100 ticks later,
// the isochronous transfers of silence and the timer resolution while streaming.
#include "Sim/Usb/HostController.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Tests/Sys/EngineFixture.h"

namespace SysTest {
namespace {

constexpr ULONG kDefaultResolution = 156250;

class EngineTest : public EngineFixture
{
protected:
    // Switches the peak stream as the parameter requests do (no event).
    void PeakStream(bool on)
    {
        DeviceParamBlock* block = &unit_->adapter->usbDevice.paramBlock;
        if (on) {
            PeakStreamSwitchOn(block, nullptr);
        } else {
            PeakStreamSwitchOff(block);
        }
    }
    // Capture completions keep coming.
    bool Flowing(TestUnit* unit = nullptr)
    {
        LONG before = Read(&Engine(unit)->captureCompletions);
        RunMs(20);
        return Read(&Engine(unit)->captureCompletions) > before;
    }
};

TEST_F(EngineTest, TheFirstClientStartsSilenceOnBothPipes)
{
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 48000));
    StreamEngine* engine = Engine();
    EXPECT_TRUE(IsStreaming(engine));
    EXPECT_EQ(48000u, Station().DeviceRate());
    EXPECT_EQ(10u, engine->mixer.nodeCount);
    RunMs(100);
    EXPECT_EQ(6u, StreamState(engine));
    EXPECT_GT(Read(&engine->playbackCompletions), 0);
    EXPECT_GT(Station().PlaybackBytes(), 0u);
    EXPECT_EQ(0u, Station().MismatchedPackets());
    // The packets carry whole 16-byte frames of zeros.
    uint64_t interval = Machine().Now() / (Sim::kMillisecond / 8) - 16;
    std::vector<UCHAR> packet;
    for (uint64_t i = interval; packet.empty() && i > interval - 64; --i) {
        packet = Station().PlaybackPacket(i);
    }
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(0u, packet.size() % 16);
    EXPECT_GE(packet.size() / 16, 5u);
    EXPECT_LE(packet.size() / 16, 7u);
    for (UCHAR byte : packet) {
        EXPECT_EQ(0, byte);
    }
    Detach(client);
    EXPECT_FALSE(IsStreaming(engine));
    EXPECT_EQ(0u, engine->mixer.nodeCount);
    EXPECT_EQ(0, TransferSetInFlight(&engine->captureSet));
    EXPECT_EQ(0, TransferSetInFlight(&engine->playbackSet));
    EXPECT_EQ(0, Station().Alternate(0));
    EXPECT_EQ(0, Station().Alternate(1));
}

struct PeriodCase
{
    ULONG bufSize2;
    ULONG lowLatency;
    ULONG periodMs;
    ULONG periodCount;
};

// The transfer length and the prime count come from the settings' tables (PeriodMsTable[bufSize2]
// and PeriodCountTable outside low-latency mode), not a fixed 4 ms.
TEST_F(EngineTest, TheTransferLengthFollowsTheBufferSetting)
{
    const PeriodCase cases[] = {{0, 0, 1, 2}, {5, 0, 3, 4}, {9, 0, 10, 7}, {5, 1, 10, 7}};
    for (const PeriodCase& c : cases) {
        UnitSettingsBlock block = g_Driver.settings->active;
        block.bufSize2 = c.bufSize2;
        block.asioLL2 = c.lowLatency;
        ASSERT_TRUE(SettingsStoreRequested(g_Driver.settings, &block));
        TestClient client;
        ASSERT_EQ(1u, Attach(client, 48000));
        StreamEngine* engine = Engine();
        EXPECT_EQ(c.periodMs, engine->periodMs) << c.bufSize2 << c.lowLatency;
        EXPECT_EQ(c.periodCount, engine->periodCount) << c.bufSize2 << c.lowLatency;
        EXPECT_EQ(c.periodMs * 8, engine->capture[0].regularPackets) << c.bufSize2 << c.lowLatency;
        EXPECT_EQ(c.periodMs * 8, engine->playback[0].regularPackets) << c.bufSize2 << c.lowLatency;
        EXPECT_TRUE(Flowing()) << c.bufSize2 << c.lowLatency;
        EXPECT_EQ(0, Read(&engine->halted));
        Detach(client);
    }
}

TEST_F(EngineTest, ASecondClientJoinsAtTheRunningRate)
{
    TestClient first;
    TestClient second;
    ASSERT_EQ(1u, Attach(first, 44100));
    ASSERT_EQ(1u, Attach(second, 96000));
    EXPECT_EQ(44100u, RunningRate(Engine()));
    EXPECT_EQ(44100u, Station().DeviceRate());
    EXPECT_EQ(20u, Engine()->mixer.nodeCount);
    // The same node set twice is refused.
    EXPECT_EQ(0u, Attach(second, 44100));
    Detach(first);
    EXPECT_TRUE(Flowing());
    Detach(second);
    EXPECT_FALSE(IsStreaming(Engine()));
}

TEST_F(EngineTest, TheLastClientLeavingKeepsTheEngineRunningForThePeakStream)
{
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    PeakStream(true);
    Detach(client);
    EXPECT_TRUE(IsStreaming(Engine()));
    EXPECT_TRUE(Flowing());
    PeakStream(false);
    EXPECT_FALSE(IsStreaming(Engine()));
}

// With only the peak stream the engine moves to a new rate at once.
TEST_F(EngineTest, ThePeakStreamAloneFollowsARateChange)
{
    PeakStream(true);
    ASSERT_TRUE(IsStreaming(Engine()));
    EXPECT_EQ(STATUS_SUCCESS, SetRate(48000));
    EXPECT_EQ(48000u, RunningRate(Engine()));
    EXPECT_TRUE(IsStreaming(Engine()));
    // Only the packets between the device's change and the engine's restart mismatch.
    uint64_t mismatched = Station().MismatchedPackets();
    EXPECT_TRUE(Flowing());
    EXPECT_EQ(mismatched, Station().MismatchedPackets());
    PeakStream(false);
}

TEST_F(EngineTest, ARateAskedWhileStreamingWaitsUntilTheLastClientLeaves)
{
    WaveSetDouble waveSet;
    Link(&waveSet, nullptr);
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    EXPECT_EQ(STATUS_SUCCESS, SetRate(48000));
    StreamEngine* engine = Engine();
    EXPECT_EQ(44100u, RunningRate(engine));
    EXPECT_EQ(48000u, engine->binding->wantedRate);
    EXPECT_EQ(48000u, ClockField(&engine->clock.pendingRate));
    Detach(client);
    EXPECT_EQ(48000u, RunningRate(engine));
    EXPECT_EQ(0u, ClockField(&engine->clock.pendingRate));
    EXPECT_EQ(48000u, waveSet.lastRate);
    EXPECT_EQ(1u, waveSet.lastMark);
    Link(nullptr, nullptr);
}

TEST_F(EngineTest, AStartWhileSuspendedIsRefused)
{
    UsbDevice* usbDevice = &unit_->adapter->usbDevice;
    ASSERT_EQ(1u, EnginePowerCommand(usbDevice, kPowerSuspend));
    TestClient client;
    EXPECT_EQ(0u, Attach(client, 44100));
    EXPECT_FALSE(IsStreaming(Engine()));
    EXPECT_EQ(0u, client.set.attached);
    EXPECT_EQ(0u, Engine()->mixer.nodeCount);
    EXPECT_EQ(0u, Platform::TimerResolutionRequests());
    ASSERT_EQ(1u, EnginePowerCommand(usbDevice, kPowerResume));
    EXPECT_FALSE(IsStreaming(Engine()));
    ASSERT_EQ(1u, Attach(client, 44100));
    EXPECT_TRUE(Flowing());
    Detach(client);
}

TEST_F(EngineTest, ASuspendWhileStreamingStopsAndTheResumeStartsAgain)
{
    UsbDevice* usbDevice = &unit_->adapter->usbDevice;
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    ASSERT_EQ(1u, EnginePowerCommand(usbDevice, kPowerSuspend));
    EXPECT_TRUE(IsStreaming(Engine()));
    EXPECT_FALSE(Flowing());
    EXPECT_EQ(0, Station().Alternate(1));
    // Rate commands are refused while suspended.
    EXPECT_EQ(STATUS_INVALID_HANDLE, SetRate(48000));
    ASSERT_EQ(1u, EnginePowerCommand(usbDevice, kPowerResume));
    EXPECT_TRUE(Flowing());
    EXPECT_EQ(0, Read(&Engine()->halted));
    Detach(client);
}

// A failed capture transfer halts the engine: nothing flows for 100 ticks, then it restarts.
TEST_F(EngineTest, AfterATransferErrorTheStreamRestartsAfterAHundredTicks)
{
    AsioDouble asio;
    Link(nullptr, &asio);
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    StreamEngine* engine = Engine();
    RunMs(20);
    Controller().InjectFault(Port(), Sim::kTaloCaptureEndpoint, {Sim::Usb::FaultKind::TransferError, 1, 0});
    uint64_t halted = 0;
    for (int i = 0; i < 100 && halted == 0; ++i) {
        RunMs(1);
        halted = Read(&engine->halted) != 0 ? Machine().Now() : 0;
    }
    ASSERT_NE(0u, halted);
    EXPECT_EQ(1, Read(&asio.errors));
    LONG completions = Read(&engine->captureCompletions);
    uint64_t restarted = 0;
    for (int i = 0; i < 300 && restarted == 0; ++i) {
        RunMs(1);
        restarted = Read(&engine->restarts) != 0 ? Machine().Now() : 0;
    }
    ASSERT_NE(0u, restarted);
    uint64_t silent = (restarted - halted) / Sim::kMillisecond;
    EXPECT_GE(silent, 99u);
    EXPECT_LE(silent, 110u);
    EXPECT_EQ(completions, Read(&engine->captureCompletions));
    EXPECT_TRUE(Flowing());
    EXPECT_EQ(0, Read(&engine->halted));
    Detach(client);
    Link(nullptr, nullptr);
}

TEST_F(EngineTest, TheSystemTimerRunsAtOneMillisecondWhileAnyUnitStreams)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(kDefaultResolution, Platform::TimerResolution());
    TestClient first;
    TestClient other;
    ASSERT_EQ(1u, Attach(first, 44100));
    EXPECT_EQ(kStreamTimerResolution, Platform::TimerResolution());
    EXPECT_EQ(1u, Platform::TimerResolutionRequests());
    ASSERT_EQ(1u, Attach(other, 48000, second));
    EXPECT_EQ(2u, Platform::TimerResolutionRequests());
    // A second client of a unit takes no request of its own.
    TestClient third;
    ASSERT_EQ(1u, Attach(third, 44100));
    EXPECT_EQ(2u, Platform::TimerResolutionRequests());
    Detach(first);
    Detach(third);
    EXPECT_EQ(kStreamTimerResolution, Platform::TimerResolution());
    EXPECT_EQ(1u, Platform::TimerResolutionRequests());
    Detach(other, second);
    EXPECT_EQ(kDefaultResolution, Platform::TimerResolution());
    EXPECT_EQ(0u, Platform::TimerResolutionRequests());
}

// The settings are the driver's: a MIDI alternate change that waited for the second unit's
// stream is selected on every unit once that stream leaves.
TEST_F(EngineTest, SettingsThatWaitedForOneUnitsStreamRunOnEveryUnit)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100, second));
    UnitSettingsBlock block;
    SettingsReadRequested(g_Driver.settings, &block);
    block.midiInLite = 1;
    EXPECT_FALSE(SettingsStoreRequested(g_Driver.settings, &block));
    Detach(client, second);
    EXPECT_EQ(1u, g_Driver.settings->active.midiInLite);
    EXPECT_EQ(1u, second->adapter->usbDevice.midiAlternate);
    EXPECT_EQ(1u, unit_->adapter->usbDevice.midiAlternate);
}

// A client still attached at the unit's removal: the engine's teardown leaves nothing running.
TEST_F(EngineTest, ARemovalWhileStreamingEndsTheEngine)
{
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    RunMs(10);
    StreamEngine* engine = Engine();
    StopStreamEngine(&unit_->adapter->usbDevice);
    EXPECT_EQ(0, engine->initialised);
    EXPECT_EQ(0u, engine->worker.started);
    EXPECT_EQ(0, TransferSetInFlight(&engine->captureSet));
    // The client's own leave finds no worker and changes nothing else.
    Detach(client);
    EXPECT_EQ(0u, Platform::TimerResolutionRequests());
}

// The unit is pulled out while it streams: the failed transfers halt the engine, the removal
// tears it down, and a client that leaves afterwards (its handle kept the unit's objects) finds
// nothing running.
TEST_F(EngineTest, AUnitPulledOutWhileStreamingEndsCleanly)
{
    AdapterObject* adapter = unit_->adapter;
    AdapterAddRef(adapter);
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 44100));
    RunMs(20);
    UnplugUnit(*unit_->pnp);
    RunMs(500);
    StreamEngine* engine = &adapter->usbDevice.engine;
    EXPECT_EQ(0, Read(&engine->initialised));
    EXPECT_EQ(0u, engine->worker.started);
    EXPECT_EQ(0, TransferSetInFlight(&engine->captureSet));
    EXPECT_EQ(0, TransferSetInFlight(&engine->playbackSet));
    EXPECT_FALSE(EngineStreamsActive(&adapter->usbDevice));
    Detach(client);
    EXPECT_EQ(0u, Platform::TimerResolutionRequests());
    ReleaseAdapter(adapter);
    unit_->stopped = true;
}

} // namespace
} // namespace SysTest
