// Engine timing: the per-rate counts and the dropout fill, the engine's tick on a bare engine
// (restart counter, clock-check accumulator), and an hour of streaming against a device clock
// that drifts against the bus.
#include "Tests/Sys/EngineFixture.h"

namespace SysTest {
namespace {

struct RateTiming
{
    ULONG rate;
    ULONG nominal;
    ULONG whole;
    ULONG fraction;
};

const RateTiming kHighSpeedTimings[] = {
    {32000, 4, 3, 7968},    {44100, 5, 5, 4056},   {48000, 6, 5, 7952},
    {88200, 11, 11, 112},   {96000, 12, 11, 7904}, {176400, 22, 22, 224},
    {192000, 24, 23, 7808}, {352800, 44, 44, 448}, {384000, 48, 47, 7616},
};

TEST(EngineTimingTest, TheDropoutFillSpreadsTheRateOverEightThousandPackets)
{
    for (const RateTiming& c : kHighSpeedTimings) {
        EngineTiming timing = {};
        SetTimingForRate(&timing, c.rate, 1);
        EXPECT_EQ(c.nominal, timing.nominalFrames) << c.rate;
        EXPECT_EQ(c.whole, timing.fillWhole) << c.rate;
        EXPECT_EQ(c.fraction, timing.fillFraction) << c.rate;
        ULONG longer = 0;
        ULONG total = 0;
        for (int i = 0; i < 8000; ++i) {
            ULONG frames = NextDropoutFrames(&timing);
            ASSERT_TRUE(frames == c.whole || frames == c.whole + 1) << c.rate;
            longer += frames == c.whole + 1 ? 1 : 0;
            total += frames;
        }
        // 48000 Hz: 6 frames in 7952 of 8000 packets; the base is a thousandth below the rate.
        EXPECT_EQ(c.fraction, longer) << c.rate;
        EXPECT_EQ(c.rate - c.rate / 1000, total) << c.rate;
        EXPECT_EQ(0u, timing.fillAccumulator) << c.rate;
    }
}

TEST(EngineTimingTest, AtFullSpeedAPacketIsAMillisecond)
{
    EngineTiming timing = {};
    SetTimingForRate(&timing, 44100, 0);
    EXPECT_EQ(44u, timing.nominalFrames);
    EXPECT_EQ(44u, timing.fillWhole);
    EXPECT_EQ(100u, timing.fillFraction);
    EXPECT_EQ(1000u, timing.fillDenominator);
}

// The engine's tick on an engine of its own, with no worker: the flags it raises are seen in
// the counters it leaves.
class EngineTickTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        engine_ = std::make_unique<StreamEngine>();
        EngineTimingInit(&engine_->timing);
        KeInitializeSpinLock(&engine_->mixer.packetLock);
        engine_->binding = &unit_->adapter->usbDevice.binding;
    }
    void Tick(ULONG elapsed)
    {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        EngineTimingTick(engine_.get(), elapsed);
        KeLowerIrql(oldIrql);
    }
    std::unique_ptr<StreamEngine> engine_;
};

TEST_F(EngineTickTest, TheClockCheckAccumulatorSaturates)
{
    EngineTiming& timing = engine_->timing;
    Tick(9000000);
    EXPECT_EQ(9000000u, timing.clockAccumulator);
    // Wrapping would leave 8934464, below the threshold; saturating reaches it.
    Tick(0xFFFF0000);
    EXPECT_EQ(0u, timing.clockAccumulator);
    Tick(0xFFFFFFFF);
    EXPECT_EQ(0u, timing.clockAccumulator);
    Tick(9999999);
    EXPECT_EQ(9999999u, timing.clockAccumulator);
    Tick(1);
    EXPECT_EQ(0u, timing.clockAccumulator);
}

TEST_F(EngineTickTest, OnlyConsecutiveHaltedTicksCount)
{
    EngineTiming& timing = engine_->timing;
    engine_->mode = 1;
    engine_->mixer.nodeCount = 1;
    engine_->halted = 1;
    for (int i = 0; i < 99; ++i) {
        Tick(10000);
    }
    EXPECT_EQ(99u, timing.restartCount);
    engine_->halted = 0;
    Tick(10000);
    EXPECT_EQ(0u, timing.restartCount);
    engine_->halted = 1;
    for (int i = 0; i < 100; ++i) {
        Tick(10000);
    }
    // The hundredth asks for the restart and starts over.
    EXPECT_EQ(0u, timing.restartCount);
    // Without a client, or idle, a halted engine is not restarted.
    for (auto [mode, nodes] : {std::pair{0u, 1u}, std::pair{1u, 0u}}) {
        engine_->mode = (LONG)mode;
        engine_->mixer.nodeCount = nodes;
        Tick(10000);
        EXPECT_EQ(0u, timing.restartCount) << mode << nodes;
    }
}

// An hour of streaming with the device's clock 100 ppm fast and slow: no halt, and the frames
// sent to the device follow its clock, not the bus's.
class ClockDriftTest : public EngineFixture, public ::testing::WithParamInterface<double>
{
};

TEST_P(ClockDriftTest, AnHourOfStreamingFollowsTheDeviceClock)
{
    double ppm = GetParam();
    Station().SetClockPpm(ppm);
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 48000));
    StreamEngine* engine = Engine();
    RunMs(1000);
    uint64_t startBytes = Station().PlaybackBytes();
    uint64_t startCaptured = Station().CapturedFrames();
    // The deterministic rerun (one thread at a time) streams five minutes: still far more
    // drift (1440 frames) than the bound below allows.
    uint64_t seconds = Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 300 : 3600;
    Machine().RunFor(seconds * Sim::kSecond);
    EXPECT_EQ(0, Read(&engine->restarts));
    EXPECT_EQ(0, Read(&engine->halted));
    EXPECT_TRUE(IsStreaming(engine));
    double captured = (double)(Station().CapturedFrames() - startCaptured);
    double played = (double)(Station().PlaybackBytes() - startBytes) / 16;
    double expected = 48000.0 * (double)seconds * (1 + ppm / 1e6);
    // Within a few packets of the device's clock (100 ppm is 17280 frames in an hour).
    EXPECT_NEAR(expected, captured, 100) << expected - captured;
    EXPECT_NEAR(expected, played, 100) << expected - played;
    Detach(client);
}

INSTANTIATE_TEST_SUITE_P(Drift, ClockDriftTest, ::testing::Values(100.0, -100.0));

} // namespace
} // namespace SysTest
