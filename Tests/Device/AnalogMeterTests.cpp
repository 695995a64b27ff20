// The unit's level reports measured on its own signal: the pre-amp inputs from their generators
// and loopback cables (streaming or not), the mixer outputs from what plays after the output
// levels, the compressors through their static curve, one report period per report.
#include "Tests/Device/AnalogBench.h"
#include "Tests/Device/ParamTestSupport.h"

#include <mutex>

namespace AnalogTest {
namespace {

using Sim::MeterLevelSet;
using Sim::TaloGeneratorSettings;

constexpr uint64_t kPeriod = Sim::ParameterMemory::kLevelPeriod;
constexpr uint16_t kFull = 16383;
// A report leaves on the first timer tick (15.625 ms apart) at or after its time.
constexpr uint64_t kLate = 20 * kMillisecond;

class AnalogMeters : public AnalogBench
{
protected:
    void TearDown() override
    {
        StopFollowing();
        AnalogBench::TearDown();
    }
    // The memory goes before its machine (a new Boot makes a new one).
    void StopFollowing()
    {
        if (memory) {
            station->Analog().FollowParameterMemory(nullptr);
            memory.reset();
        }
    }
    // A parameter memory the analog side follows, metering on from now.
    void StartMetering()
    {
        memory = std::make_unique<Sim::ParameterMemory>();
        memory->SetSink([this](std::vector<uint8_t> message) {
            if (message.size() == 29 && message[8] == 0x0A && message[10] == 0x01) {
                MeterLevelSet levels{};
                for (size_t k = 0; k < levels.size(); ++k) {
                    levels[k] = static_cast<uint16_t>((message[11 + 2 * k] << 7) | message[12 + 2 * k]);
                }
                std::lock_guard<std::mutex> lock(reportsLock);
                reports.push_back(levels);
            }
        });
        station->Analog().FollowParameterMemory(memory.get());
        Metering(true);
    }
    void Metering(bool on)
    {
        DeviceTest::Bytes set = DeviceTest::DataSet({0x00, 0x0A, 0x00, 0x00}, {uint8_t(on ? 1 : 0)});
        memory->Receive(set.data(), set.size());
    }
    std::vector<MeterLevelSet> Reports()
    {
        std::lock_guard<std::mutex> lock(reportsLock);
        return reports;
    }
    void ClearReports()
    {
        std::lock_guard<std::mutex> lock(reportsLock);
        reports.clear();
    }
    // The highest reading of one level over the reports so far.
    uint16_t Highest(size_t level)
    {
        uint16_t highest = 0;
        for (const MeterLevelSet& report : Reports()) {
            highest = std::max(highest, report[level]);
        }
        return highest;
    }
    // `frames` frames playing `peak0` once on output 0 and `peak1` once on output 1, at frame
    // `at`, and a full-scale sample on every other output, which no meter shows.
    std::vector<int32_t> Burst(size_t frames, size_t at, int32_t peak0, int32_t peak1)
    {
        std::vector<int32_t> samples(frames * PlaybackChannels(), 0);
        samples[at * PlaybackChannels()] = peak0;
        samples[at * PlaybackChannels() + 1] = peak1;
        for (ULONG c = 2; c < PlaybackChannels(); ++c) {
            samples[(frames / 3) * PlaybackChannels() + c] = 0x7FFFFF;
        }
        return samples;
    }

    std::unique_ptr<Sim::ParameterMemory> memory;
    std::mutex reportsLock;
    std::vector<MeterLevelSet> reports;
};

// Readings are the 24-bit peak >> 9: 16383 is full scale; -0x800000 clamps to it.
TEST(MeterReading, IsThePeakInFourteenBits)
{
    const std::pair<uint32_t, uint16_t> cases[] = {
        {0, 0}, {511, 0}, {512, 1}, {0x400000, 8192}, {838861, 1638}, {0x7FFFFF, 16383}, {0x800000, 16383},
    };
    for (auto [peak, reading] : cases) {
        EXPECT_EQ(Sim::TaloMeterReading(peak), reading) << peak;
    }
}

// The compressor's meters for a -6.02 dBFS peak (0x400000, reading 8192) and others, worked
// out by hand from the static curve (threshold raw - 50 dB, ratio table, gain raw - 50 dB).
TEST(CompressorMeters, FollowTheStaticCurve)
{
    struct Case
    {
        const char* name;
        uint32_t peak;
        Sim::TaloCompressor compressor; // on, gate, threshold, ratio, gain
        uint16_t output;
        uint16_t reduction;
    };
    const Case cases[] = {
        {"off passes the input", 0x400000, {false, 0, 30, 8, 74}, 8192, kFull},
        {"threshold 0 dB, 1:1, gain 0 dB: the diagonal", 0x400000, {true, 0, 50, 0, 50}, 8192, kFull},
        {"ratio 9 and above reads 1:1", 0x400000, {true, 0, 30, 9, 50}, 8192, kFull},
        // Flat at -20 dBFS: 0x800000 / 10 >> 9; reduced by a factor 0.2 (16383 x 0.2).
        {"infinite ratio at -20 dB", 0x400000, {true, 0, 30, 8, 50}, 1638, 3277},
        // -20 + 13.98 / 4 = -16.505 dBFS out, 10.48 dB taken off.
        {"1:4 above -20 dB", 0x400000, {true, 0, 30, 5, 50}, 2449, 4900},
        {"1:4 with +6 dB of gain", 0x400000, {true, 0, 30, 5, 56}, 4888, 4900},
        // -18.06 dBFS under a -10 dB threshold, -6 dB of gain: 0x100000 x 0.501 >> 9.
        {"below the threshold only the gain acts", 0x100000, {true, 0, 40, 5, 44}, 1026, kFull},
        // -60 dBFS: under a -50 dB gate silent, without the gate 8389 >> 9.
        {"a closed gate", 8389, {true, 20, 30, 5, 50}, 0, kFull},
        {"no gate", 8389, {true, 0, 30, 5, 50}, 16, kFull},
        {"a gate at -69 dB lets -60 dB through", 8389, {true, 1, 30, 5, 50}, 16, kFull},
        {"the gain clips at full scale", 0x7FFFFF, {true, 0, 50, 0, 74}, kFull, kFull},
        {"silence", 0, {true, 0, 30, 5, 74}, 0, kFull},
    };
    for (const Case& c : cases) {
        Sim::TaloCompressorReading r = Sim::TaloCompressorMeters(c.peak, c.compressor);
        EXPECT_EQ(r.output, c.output) << c.name;
        EXPECT_EQ(r.reduction, c.reduction) << c.name;
    }
}

// The pre-amp meters read the inputs' generators whether or not the host streams; the
// compressor's output follows its settings in the memory; nothing plays, so the mixer meters
// read 0.
TEST_F(AnalogMeters, InputsMeterTheirSignalWithoutStreaming)
{
    RunAt(48000);
    struct Case
    {
        const char* name;
        TaloGeneratorSettings input0;
        uint16_t reading;
    };
    const Case cases[] = {
        {"a sine at -6 dBFS", TaloGeneratorSettings::Sine(1000, 0x400000), 8192},
        {"a sine at -20 dBFS", TaloGeneratorSettings::Sine(1000, 838861), 1638},
        {"a sine clipping at full scale", TaloGeneratorSettings::Sine(1000, 0x1000000), kFull},
        {"a negative full-scale impulse", TaloGeneratorSettings::Impulse(0, -0x800000), kFull},
        {"silence", TaloGeneratorSettings::Silence(), 0},
    };
    station->Analog().SetAllGenerators(TaloGeneratorSettings::Silence());
    station->Analog().SetGenerator(1, TaloGeneratorSettings::Sine(1000, 0x100000));
    StartMetering();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaloGeneratorSettings generator = c.input0;
        if (generator.kind == Sim::TaloGenerator::Impulse) {
            generator.frame = station->ClockFramesBefore(NextMicroframe()) + 4000;
        }
        station->Analog().SetGenerator(0, generator);
        RunFor(kPeriod + kLate); // the report of the period the change fell in has left
        ClearReports();
        RunFor(3 * kPeriod);
        std::vector<MeterLevelSet> got = Reports();
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(Highest(0), c.reading);
        EXPECT_EQ(got.back()[1], 2048) << "input 2's own sine";
        EXPECT_EQ(Highest(2), c.reading) << "the compressor is off: its output is its input";
        EXPECT_EQ(got.back()[4], 0);
        EXPECT_EQ(got.back()[5], 0);
        EXPECT_EQ(got.back()[6], kFull);
        EXPECT_EQ(got.back()[7], kFull);
    }
    // The compressor on input 2 switched on at the unit: 1:4 above -20 dB with +6 dB of gain,
    // a -6 dBFS sine in (the compressor table's values).
    ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::CompOn1, 1));
    ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::Threshold1, 30));
    ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::Ratio1, 5));
    ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::CompGain1, 56));
    station->Analog().SetGenerator(1, TaloGeneratorSettings::Sine(1000, 0x400000));
    RunFor(kPeriod + kLate);
    ClearReports();
    RunFor(kPeriod + kLate);
    ASSERT_FALSE(Reports().empty());
    MeterLevelSet last = Reports().back();
    EXPECT_EQ(last[1], 8192);
    EXPECT_EQ(last[3], 4888);
    EXPECT_EQ(last[7], 4900);
    EXPECT_EQ(last[6], kFull) << "channel 1's compressor is still off";
}

// Every device frame is measured once: an impulse anywhere in the run shows in exactly one
// report, and a report holds only its own period (silence after a loud period reads 0).
TEST_F(AnalogMeters, EachReportHoldsItsOwnPeriod)
{
    RunAt(48000);
    station->Analog().SetAllGenerators(TaloGeneratorSettings::Silence());
    StartMetering();
    RunFor(kMillisecond);
    uint64_t base = station->ClockFramesBefore(NextMicroframe());
    for (uint64_t offset : {0ull, 1ull, 2399ull, 2400ull, 2401ull, 4799ull, 6000ull, 9599ull}) {
        SCOPED_TRACE(offset);
        uint64_t frame = base + 12000 + offset;
        station->Analog().SetGenerator(0, TaloGeneratorSettings::Impulse(frame, 0x200000));
        ClearReports();
        RunFor(12 * kPeriod);
        size_t carrying = 0;
        for (const MeterLevelSet& report : Reports()) {
            EXPECT_TRUE(report[0] == 0 || report[0] == 4096) << report[0];
            carrying += report[0] == 4096 ? 1 : 0;
        }
        EXPECT_EQ(carrying, 1u);
        base = station->ClockFramesBefore(NextMicroframe());
    }
}

// Switching metering off and on again starts a new period: the loud signal before the
// switch-off does not show in the first report after it.
TEST_F(AnalogMeters, ARestartMeasuresFromTheSwitchOn)
{
    RunAt(48000);
    station->Analog().SetAllGenerators(TaloGeneratorSettings::Silence());
    station->Analog().SetGenerator(0, TaloGeneratorSettings::Sine(1000, 0x7FFFFF));
    StartMetering();
    RunFor(2 * kPeriod + kLate);
    ASSERT_EQ(Highest(0), kFull);
    Metering(false);
    RunFor(kMillisecond);
    station->Analog().SetGenerator(0, TaloGeneratorSettings::Silence());
    RunFor(3 * kPeriod);
    ClearReports();
    Metering(true);
    RunFor(kPeriod + kLate);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0][0], 0);
    EXPECT_EQ(Reports()[0][2], 0);
}

// Mixer outputs 1 and 2 read what the unit plays there after the output levels (level 0 for
// outputs 1-2, then level 2 for all); outputs 3 and 4 are not metered.
TEST_F(AnalogMeters, MixerOutputsMeterWhatPlaysAfterTheLevels)
{
    struct Case
    {
        const char* name;
        uint32_t level0;
        uint32_t level1;
        uint32_t level2;
        uint16_t out1;
        uint16_t out2;
    };
    const Case cases[] = {
        {"unity", 0x200000, 0x200000, 0x200000, 8192, 4096},
        {"level 0 at half", 0x100000, 0x200000, 0x200000, 4096, 2048},
        {"level 2 at half", 0x200000, 0x200000, 0x100000, 4096, 2048},
        {"level 1 is outputs 3-4's", 0x200000, 0, 0x200000, 8192, 4096},
        {"level 2 off", 0x200000, 0x200000, 0, 0, 0},
        {"level 0 near +12 dB clips", 0x7FFFFF, 0x200000, 0x200000, kFull, kFull},
    };
    Open(48000, 2);
    StartMetering();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::MixerLevel0, c.level0));
        ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::MixerLevel1, c.level1));
        ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::MixerLevel2, c.level2));
        ClearReports();
        StartPlayback(Burst(6 * 256, 6 * 128, 0x400000, -0x200000), 6, 64);
        Collect();
        RunFor(2 * kPeriod);
        EXPECT_EQ(Highest(4), c.out1);
        EXPECT_EQ(Highest(5), c.out2);
        EXPECT_EQ(Reports().back()[4], 0) << "silent once the stream ended";
    }
}

// A loopback cable brings what output 1 plays to input 1's meter, after the levels, wherever
// the played peak falls in a report period; also at 192000 Hz, where a period holds more frames
// than the played record (the frames early in a period are gone from it by the report).
TEST_F(AnalogMeters, ALoopbackCableReachesThePreampMeter)
{
    struct Case
    {
        ULONG rate;
        UCHAR alternate;
        uint32_t level2;
        uint16_t reading;
    };
    const Case cases[] = {
        {48000, 2, 0x200000, 8192}, {48000, 2, 0x100000, 4096}, {192000, 6, 0x200000, 8192}};
    for (const Case& c : cases) {
        StopFollowing();
        Boot(Sim::TaloStationOptions{});
        Open(c.rate, c.alternate);
        station->Analog().SetAllGenerators(TaloGeneratorSettings::Silence());
        station->Analog().SetLoopback(0, 0);
        StartMetering();
        ASSERT_TRUE(memory->TurnKnob(Sim::ParamField::MixerLevel2, c.level2));
        ULONG framesPerPacket = c.rate / 8000;
        size_t frames = size_t(framesPerPacket) * 2048; // 256 ms
        // The peak moves through the period in steps of less than what the record lacks.
        for (size_t at = 1000; at < 1000 + 12 * 800; at += 800) {
            SCOPED_TRACE(std::to_string(c.rate) + " level 2 " + std::to_string(c.level2) + " at " +
                         std::to_string(at));
            ClearReports();
            StartPlayback(Burst(frames, at, 0x400000, 0), framesPerPacket, 128);
            Collect();
            RunFor(2 * kPeriod);
            EXPECT_EQ(Highest(0), c.reading);
            EXPECT_EQ(Highest(1), 0) << "input 2 has no cable";
        }
    }
}

// Levels a test sets replace the measured ones until the source is set again.
TEST_F(AnalogMeters, ScriptedLevelsOverrideTheSignalUntilFollowedAgain)
{
    RunAt(48000);
    station->Analog().SetAllGenerators(TaloGeneratorSettings::Sine(1000, 0x400000));
    StartMetering();
    memory->SetLevels({1, 2, 3, 4, 5, 6, 7, 8});
    RunFor(kPeriod + kLate);
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back(), (MeterLevelSet{1, 2, 3, 4, 5, 6, 7, 8}));
    station->Analog().FollowParameterMemory(memory.get());
    ClearReports();
    RunFor(2 * kPeriod);
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back()[0], 8192);
    EXPECT_EQ(Reports().back()[1], 8192);
}

} // namespace
} // namespace AnalogTest
