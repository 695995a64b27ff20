// What the unit's capture endpoint sends: the inputs' generators, sample for sample, in the
// stream's format; the counting pattern goes on without a gap through microframes, rate and
// drift changes.
#include "Tests/Device/AnalogBench.h"

#include <cmath>
#include <functional>
#include <map>
#include <string>

namespace AnalogTest {
namespace {

using Sim::TaloGeneratorSettings;

class AnalogCapture : public AnalogBench
{
};

TEST_F(AnalogCapture, GeneratorsSendTheirSamples)
{
    struct Case
    {
        const char* name;
        std::function<TaloGeneratorSettings(uint64_t start)> settings;
        // The sample expected on `input` at device frame `frame`.
        std::function<int32_t(ULONG input, uint64_t frame, uint64_t start)> expected;
    };
    const int32_t level = 0x400000;
    const Case cases[] = {
        {"Silence", [](uint64_t) { return TaloGeneratorSettings::Silence(); },
         [](ULONG, uint64_t, uint64_t) { return 0; }},
        // A quarter of the rate: 0, +level, 0, -level.
        {"Sine", [&](uint64_t) { return TaloGeneratorSettings::Sine(12000, level); },
         [&](ULONG, uint64_t frame, uint64_t) {
             const int32_t quarter[] = {0, level, 0, -level};
             return quarter[frame % 4];
         }},
        {"Impulse", [](uint64_t start) { return TaloGeneratorSettings::Impulse(start + 100, -0x123456); },
         [](ULONG, uint64_t frame, uint64_t start) { return frame == start + 100 ? -0x123456 : 0; }},
        {"Counting", [](uint64_t) { return TaloGeneratorSettings::Counting(); },
         [](ULONG input, uint64_t frame, uint64_t) { return Counting(input, frame); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(Sim::TaloStationOptions{});
        Open(48000, 2);
        uint64_t start = station->ClockFramesBefore(NextMicroframe());
        station->Analog().SetAllGenerators(c.settings(start));
        StartCapture(64, 2);
        std::vector<CapturedPacket> packets = Collect();
        ASSERT_FALSE(packets.empty());
        bool impulseSeen = false;
        for (const CapturedPacket& packet : packets) {
            ASSERT_TRUE(packet.whole);
            ASSERT_EQ(packet.frames, 6u);
            uint64_t first = station->ClockFramesBefore(packet.interval);
            for (ULONG f = 0; f < packet.frames; ++f) {
                for (ULONG input = 0; input < 6; ++input) {
                    ASSERT_EQ(packet.samples[f * 6 + input], c.expected(input, first + f, start))
                        << "input " << input << " frame " << first + f;
                    impulseSeen = impulseSeen || first + f == start + 100;
                }
            }
        }
        EXPECT_TRUE(impulseSeen);
    }
}

// Each input has its own generator; GeneratorSample gives the same samples to a test.
TEST_F(AnalogCapture, InputsHaveTheirOwnGenerators)
{
    Open(44100, 1);
    Sim::TaloAnalog& analog = station->Analog();
    const TaloGeneratorSettings settings[] = {
        TaloGeneratorSettings::Sine(997, 0x7FFFFF), TaloGeneratorSettings::Silence(),
        TaloGeneratorSettings::Counting(),          TaloGeneratorSettings::Sine(20000, -0x10000),
        TaloGeneratorSettings::Impulse(0, 1),       TaloGeneratorSettings::Sine(440.5, 0x123456),
    };
    for (ULONG input = 0; input < 6; ++input) {
        analog.SetGenerator(input, settings[input]);
        EXPECT_EQ(analog.Generator(input).kind, settings[input].kind);
    }
    StartCapture(32, 2);
    std::vector<CapturedPacket> packets = Collect();
    for (ULONG input = 0; input < 6; ++input) {
        for (const auto& [frame, sample] : CapturedByFrame(packets, input)) {
            ASSERT_EQ(sample, Sim::TaloAnalog::GeneratorSample(settings[input], input, frame, 44100))
                << "input " << input << " frame " << frame;
            ASSERT_EQ(analog.SentSample(input, frame), sample);
        }
    }
    // The sine at full level reaches the top of the range; a frequency on a whole frame count
    // repeats exactly.
    EXPECT_EQ(Sim::TaloAnalog::GeneratorSample(settings[0], 0, 0, 44100), 0);
    EXPECT_EQ(Sim::TaloAnalog::GeneratorSample(TaloGeneratorSettings::Sine(11025, 1000), 0, 1, 44100), 1000);
    EXPECT_EQ(Sim::TaloAnalog::GeneratorSample(settings[5], 5, 7, 44100),
              Sim::TaloAnalog::GeneratorSample(settings[5], 5, 7 + 2 * 44100, 44100));
}

// The sent record holds what went out when the inputs' generators change mid-stream (runs of
// the counting pattern keep no samples, the others do): every frame in order, each sample as
// sent, the channels beyond the stream's 0.
TEST_F(AnalogCapture, SentRecordFollowsGeneratorChanges)
{
    Open(48000, 2);
    Sim::TaloAnalog& analog = station->Analog();
    StartCapture(64, 4);
    RunUntil(Now() + 5 * kMillisecond);
    analog.SetGenerator(1, TaloGeneratorSettings::Sine(1000, 0x300000));
    RunUntil(Now() + 5 * kMillisecond);
    uint64_t impulse = station->ClockFramesBefore(NextMicroframe()) + 20;
    analog.SetGenerator(0, TaloGeneratorSettings::Impulse(impulse, -0x200000));
    RunUntil(Now() + 5 * kMillisecond);
    analog.SetAllGenerators(TaloGeneratorSettings::Counting());
    std::vector<CapturedPacket> packets = Collect();
    std::map<uint64_t, std::vector<int32_t>> sentByFrame;
    for (const CapturedPacket& packet : packets) {
        uint64_t first = station->ClockFramesBefore(packet.interval);
        for (ULONG f = 0; f < packet.frames; ++f) {
            sentByFrame[first + f].assign(packet.samples.begin() + f * 6,
                                          packet.samples.begin() + (f + 1) * 6);
        }
    }
    std::vector<Sim::TaloRecordedFrame> sent = analog.SentFrames();
    ASSERT_EQ(sent.size(), sentByFrame.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const Sim::TaloRecordedFrame& frame = sent[i];
        ASSERT_EQ(frame.frame, sent.front().frame + i);
        ASSERT_EQ(frame.channels, 6u);
        const std::vector<int32_t>& samples = sentByFrame.at(frame.frame);
        for (ULONG input = 0; input < 6; ++input) {
            ASSERT_EQ(frame.samples[input], samples[input]) << "input " << input << " frame " << frame.frame;
            ASSERT_EQ(analog.SentSample(input, frame.frame), samples[input]);
        }
    }
    // Before the sine, input 1 counted; the impulse is found on its input (whose counting
    // samples stay below the threshold).
    EXPECT_EQ(analog.SentSample(1, sent.front().frame), Counting(1, sent.front().frame));
    EXPECT_EQ(analog.FindSent(0, 0, 0x200000), impulse);
    EXPECT_EQ(analog.SentSample(0, impulse), -0x200000);
    EXPECT_FALSE(analog.SentSample(0, sent.back().frame + 1).has_value());
}

// The counting pattern through changes of the device's clock mid-stream: every input goes on
// frame by frame, whatever the frames per microframe.
TEST_F(AnalogCapture, CountingPatternContinuesThroughClockChanges)
{
    struct Case
    {
        const char* name;
        ULONG rate;
        UCHAR alternate;
        std::function<void(Sim::TaloStation&)> change;
    };
    const Case cases[] = {
        {"Uneven44100", 44100, 1, [](Sim::TaloStation&) {}},
        {"PpmFast", 48000, 2, [](Sim::TaloStation& unit) { unit.SetClockPpm(100); }},
        {"PpmSlow", 96000, 4, [](Sim::TaloStation& unit) { unit.SetClockPpm(-100); }},
        {"PpmLarge", 44100, 1, [](Sim::TaloStation& unit) { unit.SetClockPpm(50000); }},
        {"RateByItself", 48000, 2, [](Sim::TaloStation& unit) { unit.ChangeRateByItself(44100); }},
        {"At192000", 192000, 6, [](Sim::TaloStation& unit) { unit.SetClockPpm(-100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(Sim::TaloStationOptions{});
        Open(c.rate, c.alternate);
        StartCapture(64, 4);
        RunUntil(Now() + 13 * kMillisecond);
        c.change(*station);
        std::vector<CapturedPacket> packets = Collect();
        ULONG channels = CaptureChannels();
        ASSERT_FALSE(packets.empty());
        uint64_t next = station->ClockFramesBefore(packets.front().interval);
        uint64_t previousInterval = packets.front().interval - 1;
        for (const CapturedPacket& packet : packets) {
            ASSERT_TRUE(packet.whole);
            ASSERT_EQ(packet.interval, previousInterval + 1);
            previousInterval = packet.interval;
            for (ULONG f = 0; f < packet.frames; ++f, ++next) {
                for (ULONG input = 0; input < channels; ++input) {
                    int32_t sample = packet.samples[f * channels + input];
                    ASSERT_EQ(Sim::TaloCountingChannel(sample), input);
                    ASSERT_EQ(Sim::TaloCountingFrame(sample), next % (1u << 21)) << "input " << input;
                }
            }
        }
        EXPECT_EQ(next, station->ClockFramesBefore(packets.back().interval + 1));
    }
}

// At 192000 Hz the unit sends two inputs (8-byte frames) and plays two outputs.
TEST_F(AnalogCapture, At192000TwoChannelsEachWay)
{
    Open(192000, 6);
    EXPECT_EQ(CaptureChannels(), 2u);
    EXPECT_EQ(PlaybackChannels(), 2u);
    StartCapture(16, 1);
    std::vector<CapturedPacket> packets = Collect();
    for (const CapturedPacket& packet : packets) {
        ASSERT_EQ(packet.frames, 24u);
        ASSERT_EQ(packet.samples.size(), 48u);
    }
    std::vector<Sim::TaloRecordedFrame> sent = station->Analog().SentFrames();
    ASSERT_EQ(sent.size(), 16u * 24);
    EXPECT_EQ(sent.front().channels, 2u);
    EXPECT_EQ(sent.front().samples[2], 0);
    EXPECT_FALSE(station->Analog().SentSample(2, sent.front().frame).has_value());
}

// The counting pattern's own arithmetic: round trips and its wrap.
TEST(AnalogPattern, CountingSampleNamesChannelAndFrame)
{
    struct Case
    {
        ULONG channel;
        uint64_t frame;
        int32_t sample;
    };
    const Case cases[] = {
        {0, 0, 0},        {0, 0x1FFFFF, 0x1FFFFF}, {1, 0x200000, 0x200000}, // frame wraps to 0
        {3, 5, 0x600005}, {4, 1, -0x800000 + 1},   {5, 0x123456789ULL, -0x800000 + 0x200000 + 0x56789},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.frame));
        EXPECT_EQ(Sim::TaloCountingSample(c.channel, c.frame), c.sample);
        EXPECT_EQ(Sim::TaloCountingChannel(c.sample), c.channel);
        EXPECT_EQ(Sim::TaloCountingFrame(c.sample), c.frame & 0x1FFFFF);
        EXPECT_EQ(Sim::TaloSampleOf(Sim::TaloCaptureContainer(c.sample)), c.sample);
        EXPECT_EQ(Sim::TaloCaptureContainer(c.sample) & 0xFF, 0x01u);
        EXPECT_EQ(Sim::TaloPlaybackContainer(c.sample) & 0xFF, 0u);
    }
}

} // namespace
} // namespace AnalogTest
