// What becomes of what the unit's playback endpoint takes: the outputs play the frames in order
// from the device's clock, the records stay bounded, the loopback brings them back to the
// inputs after exactly the converters' latency, scaled by the mixer levels.
#include "Tests/Device/AnalogBench.h"
#include "Tests/Device/ParamTestSupport.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

namespace AnalogTest {
namespace {

using Sim::kTaloUnityLevel;
using Sim::TaloGeneratorSettings;
using Sim::TaloLoopbackLatency;

class AnalogPlayback : public AnalogBench
{
protected:
    // `frames` frames whose sample on output c is `value(c, frame index)`.
    std::vector<int32_t> Samples(size_t frames, const std::function<int32_t(ULONG, size_t)>& value)
    {
        std::vector<int32_t> samples;
        for (size_t f = 0; f < frames; ++f) {
            for (ULONG c = 0; c < PlaybackChannels(); ++c) {
                samples.push_back(value(c, f));
            }
        }
        return samples;
    }
    // Silent generators, output k to input k.
    void PureLoopback()
    {
        station->Analog().SetAllGenerators(TaloGeneratorSettings::Silence());
        station->Analog().SetLoopbackAll(true);
    }
};

// The frames of consecutive packets play one after the other; the stream's first frame plays
// kTaloOutputLead frames into the interval after its packet's.
TEST_F(AnalogPlayback, FramesPlayInOrderFromTheClock)
{
    Open(48000, 2);
    uint64_t firstInterval = NextMicroframe();
    std::vector<int32_t> samples = Samples(3 * 64 * 6, [](ULONG c, size_t f) { return Counting(c, f); });
    StartPlayback(samples, 6, 64);
    Collect();
    std::vector<Sim::TaloRecordedFrame> played = station->Analog().PlayedFrames();
    ASSERT_EQ(played.size(), 3u * 64 * 6);
    // The transfer starts at the next frame boundary at the earliest.
    uint64_t start = played.front().frame;
    uint64_t interval = firstInterval;
    while (station->ClockFramesBefore(interval + 1) + Sim::kTaloOutputLead < start) {
        ++interval;
    }
    EXPECT_EQ(start, station->ClockFramesBefore(interval + 1) + Sim::kTaloOutputLead);
    for (size_t f = 0; f < played.size(); ++f) {
        ASSERT_EQ(played[f].frame, start + f);
        ASSERT_EQ(played[f].channels, 4u);
        for (ULONG c = 0; c < 4; ++c) {
            ASSERT_EQ(played[f].samples[c], Counting(c, f)) << "frame " << f << " output " << c;
        }
    }
    Sim::TaloPlaybackCounters counters = station->Analog().PlaybackCounters();
    EXPECT_EQ(counters.packets, 3u * 64);
    EXPECT_EQ(counters.frames, 3u * 64 * 6);
    EXPECT_EQ(counters.underruns + counters.overruns + counters.raggedPackets + counters.dirtyContainers, 0u);
    EXPECT_EQ(station->Analog().PlayedSample(3, start + 5), Counting(3, 5));
    EXPECT_FALSE(station->Analog().PlayedSample(4, start + 5).has_value());
    EXPECT_FALSE(station->Analog().PlayedSample(0, start - 1).has_value());
}

// Faults of the host's stream, each counted; the outputs stay bounded ahead of the clock.
TEST_F(AnalogPlayback, HostStreamFaultsAreCounted)
{
    struct Case
    {
        const char* name;
        ULONG framesPerPacket;
        ULONG packets; // a transfer
        bool gap;
        bool ragged;
        bool dirty;
        Sim::TaloPlaybackCounters expected;
    };
    const Case cases[] = {
        // The host falls silent for 5 ms between two transfers: the outputs ran dry once.
        {"Gap", 6, 64, true, false, false, {2 * 64, 2 * 64 * 6, 0, 0, 1, 0}},
        // Seven frames a microframe (the most a packet holds) against six: the buffer fills,
        // then packets are lost.
        {"TooMany", 7, 256, false, false, false, {2 * 256, 0, 0, 0, 0, 1}},
        // A last packet one byte short of its frames: the part frame is ignored.
        {"Ragged", 6, 64, false, true, false, {2 * 64, 2 * 64 * 6 - 1, 1, 0, 0, 0}},
        // A playback container with a non-zero lowest byte.
        {"Dirty", 6, 64, false, false, true, {2 * 64, 2 * 64 * 6, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(Sim::TaloStationOptions{});
        Open(48000, 2);
        std::vector<int32_t> samples =
            Samples(c.packets * c.framesPerPacket, [](ULONG, size_t) { return 7; });
        StartPlayback(samples, c.framesPerPacket, c.packets);
        if (c.ragged || c.dirty) {
            Transfer* transfer = playbacks.back();
            if (c.ragged) {
                transfer->urb->UrbIsochronousTransfer.TransferBufferLength -= 1;
            }
            if (c.dirty) {
                transfer->buffer[4] = 0x02;
            }
        }
        if (c.gap) {
            Collect();
            RunFor(5 * kMillisecond);
        }
        StartPlayback(samples, c.framesPerPacket, c.packets);
        Collect();
        Sim::TaloPlaybackCounters counters = station->Analog().PlaybackCounters();
        EXPECT_EQ(counters.packets, c.expected.packets);
        if (c.expected.frames != 0) {
            EXPECT_EQ(counters.frames, c.expected.frames);
        }
        EXPECT_EQ(counters.raggedPackets, c.expected.raggedPackets);
        EXPECT_EQ(counters.dirtyContainers, c.expected.dirtyContainers);
        EXPECT_EQ(counters.underruns, c.expected.underruns);
        EXPECT_EQ(counters.overruns > 0, c.expected.overruns > 0);
        std::vector<Sim::TaloRecordedFrame> played = station->Analog().PlayedFrames();
        uint64_t clock = station->ClockFramesBefore(NextMicroframe());
        EXPECT_LE(played.back().frame, clock + Sim::kTaloOutputBuffer + c.framesPerPacket);
    }
}

// Changing the alternate ends the stream: the next one starts with its lead, without counting
// an underrun.
TEST_F(AnalogPlayback, NewStreamStartsAfresh)
{
    Open(48000, 2);
    StartPlayback(Samples(64 * 6, [](ULONG, size_t) { return 1; }), 6, 64);
    Collect();
    ASSERT_EQ(SelectInterface(0, 0).size(), 0u);
    RunFor(3 * kMillisecond);
    playbackPipe = SelectInterface(0, 2)[0];
    StartPlayback(Samples(64 * 6, [](ULONG, size_t) { return 2; }), 6, 64);
    Collect();
    std::vector<Sim::TaloRecordedFrame> played = station->Analog().PlayedFrames();
    size_t second = 0;
    while (played[second].samples[0] == 1) {
        ++second;
    }
    ASSERT_EQ(second, 64u * 6);
    EXPECT_GT(played[second].frame, played[second - 1].frame + 3 * 48);
    EXPECT_EQ(station->Analog().PlaybackCounters().underruns, 0u);
}

// The records keep the most recent frames only; the tap sees every one, in order.
TEST_F(AnalogPlayback, RecordsAreBoundedAndTheTapSeesEverything)
{
    Open(48000, 2);
    std::vector<std::pair<uint64_t, int32_t>> tapped;
    station->Analog().SetPlaybackTap(
        [&](uint64_t first, ULONG frames, ULONG channels, const int32_t* samples) {
            for (ULONG f = 0; f < frames; ++f) {
                tapped.push_back({first + f, samples[f * channels + 1]});
            }
        });
    const size_t frames = 6 * 256 * 6; // more than a record holds
    ASSERT_GT(frames, Sim::kTaloRecordFrames);
    StartPlayback(Samples(frames, [](ULONG c, size_t f) { return Counting(c, f); }), 6, 256);
    StartCapture(256, 6);
    Collect();
    station->Analog().SetPlaybackTap({});
    ASSERT_EQ(tapped.size(), frames);
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(tapped[f].first, tapped.front().first + f);
        ASSERT_EQ(tapped[f].second, Counting(1, f));
    }
    std::vector<Sim::TaloRecordedFrame> played = station->Analog().PlayedFrames();
    ASSERT_EQ(played.size(), Sim::kTaloRecordFrames);
    EXPECT_EQ(played.back().frame, tapped.back().first);
    EXPECT_EQ(played.front().frame, tapped.back().first - Sim::kTaloRecordFrames + 1);
    std::vector<Sim::TaloRecordedFrame> sent = station->Analog().SentFrames();
    ASSERT_EQ(sent.size(), Sim::kTaloRecordFrames);
    EXPECT_EQ(sent.back().frame - sent.front().frame, Sim::kTaloRecordFrames - 1);
}

// A played impulse comes back on its input exactly the converters' latency at the rate later,
// bit for bit, at every rate with a whole number of frames per microframe.
TEST_F(AnalogPlayback, LoopbackLatencyIsExact)
{
    struct Case
    {
        ULONG rate;
        UCHAR alternate;
        ULONG perPacket;
        ULONG latency;
    };
    const Case cases[] = {{48000, 2, 6, 75}, {96000, 4, 12, 84}, {192000, 6, 24, 105}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate));
        Boot(Sim::TaloStationOptions{});
        Open(c.rate, c.alternate);
        PureLoopback();
        const int32_t impulse = 0x345678;
        StartCapture(64, 3);
        StartPlayback(Samples(96 * c.perPacket,
                              [&](ULONG ch, size_t f) { return f == 100 + ch ? impulse - int32_t(ch) : 0; }),
                      c.perPacket, 32);
        std::vector<CapturedPacket> packets = Collect();
        Sim::TaloAnalog& analog = station->Analog();
        const uint64_t latency = TaloLoopbackLatency(c.rate);
        EXPECT_EQ(latency, c.latency);
        for (ULONG ch = 0; ch < PlaybackChannels(); ++ch) {
            std::optional<uint64_t> played = analog.FindPlayed(ch, 0, 1);
            ASSERT_TRUE(played.has_value());
            EXPECT_EQ(analog.RoundTrip(ch, ch, 0, 1), latency);
            EXPECT_EQ(analog.FindSent(ch, 0, 1), *played + latency);
            // What the host captured: the impulse on that frame only.
            std::map<uint64_t, int32_t> captured = CapturedByFrame(packets, ch);
            ASSERT_TRUE(captured.count(*played + latency));
            for (const auto& [frame, sample] : captured) {
                ASSERT_EQ(sample, frame == *played + latency ? impulse - int32_t(ch) : 0)
                    << "input " << ch << " frame " << frame;
            }
        }
    }
}

// The mixer levels scale what the cables carry: level 0 outputs 0-1, level 1 outputs 2-3,
// level 2 all after them, each rounded down and clipped; unity is bit-exact.
TEST_F(AnalogPlayback, MixerLevelsScaleTheLoopback)
{
    struct Case
    {
        const char* name;
        std::array<uint32_t, 3> levels;
        std::array<int32_t, 4> played;
        std::array<int32_t, 4> heard;
    };
    const std::array<int32_t, 4> played = {0x100001, -3, 0x500000, -0x500000};
    const Case cases[] = {
        {"Unity", {kTaloUnityLevel, kTaloUnityLevel, kTaloUnityLevel}, played, played},
        {"HalfOnOneAndTwo",
         {0x100000, kTaloUnityLevel, kTaloUnityLevel},
         played,
         {0x80000, -2, 0x500000, -0x500000}},
        {"HalfOnThreeAndFour",
         {kTaloUnityLevel, 0x100000, kTaloUnityLevel},
         played,
         {0x100001, -3, 0x280000, -0x280000}},
        {"DoubleMasterClips",
         {kTaloUnityLevel, kTaloUnityLevel, 0x400000},
         played,
         {0x200002, -6, 0x7FFFFF, -0x800000}},
        {"MuteAndFull", {0, 0x7FFFFF, kTaloUnityLevel}, {5, 5, 0x100000, 1}, {0, 0, 0x3FFFFF, 3}},
        {"Both", {0x100000, kTaloUnityLevel, 0x100000}, played, {0x40000, -1, 0x280000, -0x280000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(Sim::TaloStationOptions{});
        Open(48000, 2);
        PureLoopback();
        station->Analog().SetMixerLevels(c.levels[0], c.levels[1], c.levels[2]);
        StartCapture(64, 2);
        StartPlayback(Samples(64 * 6, [&](ULONG ch, size_t) { return c.played[ch]; }), 6, 64);
        std::vector<CapturedPacket> packets = Collect();
        uint64_t first = *station->Analog().FindPlayed(2, 0, 1);
        const uint64_t latency = TaloLoopbackLatency(48000);
        for (ULONG ch = 0; ch < 4; ++ch) {
            std::map<uint64_t, int32_t> captured = CapturedByFrame(packets, ch);
            ASSERT_EQ(captured.at(first + latency), c.heard[ch]) << "input " << ch;
            ASSERT_EQ(captured.at(first + latency - 1), 0) << "input " << ch;
        }
    }
}

// A generator and a cable on one input add up, clipped to 24 bits; inputs without a cable send
// their generator alone.
TEST_F(AnalogPlayback, GeneratorAndCableAddUpClipped)
{
    Open(48000, 2);
    Sim::TaloAnalog& analog = station->Analog();
    analog.SetAllGenerators(TaloGeneratorSettings::Counting());
    analog.SetLoopback(0, 1u);
    analog.SetLoopback(5, 0u);
    EXPECT_EQ(analog.Loopback(0), 1u);
    EXPECT_FALSE(analog.Loopback(1).has_value());
    StartCapture(64, 2);
    StartPlayback(
        Samples(64 * 6, [](ULONG ch, size_t) { return ch == 1   ? 0x7FFFFF
                                                      : ch == 0 ? -0x7FFFFF
                                                                : 9; }), 6,
        64);
    std::vector<CapturedPacket> packets = Collect();
    uint64_t first = *analog.FindPlayed(1, 0, 1);
    uint64_t heard = first + TaloLoopbackLatency(48000);
    std::map<uint64_t, int32_t> in0 = CapturedByFrame(packets, 0);
    std::map<uint64_t, int32_t> in5 = CapturedByFrame(packets, 5);
    std::map<uint64_t, int32_t> in1 = CapturedByFrame(packets, 1);
    EXPECT_EQ(in0.at(heard - 1), Counting(0, heard - 1));
    EXPECT_EQ(in0.at(heard), std::min<int64_t>(int64_t(Counting(0, heard)) + 0x7FFFFF, 0x7FFFFF));
    EXPECT_EQ(in5.at(heard), -0x800000); // a negative pattern plus -0x7FFFFF
    EXPECT_EQ(in1.at(heard), Counting(1, heard));
}

// The unit's levels follow its parameter memory: a knob at the unit and a data set from the
// host both reach the loopback; after stopping, changes no longer do.
TEST_F(AnalogPlayback, LevelsFollowTheParameterMemory)
{
    Sim::ParameterMemory memory;
    Sim::TaloAnalog& analog = station->Analog();
    ASSERT_TRUE(memory.TurnKnob(Sim::ParamField::MixerLevel0, 0x123456));
    analog.FollowParameterMemory(&memory);
    EXPECT_EQ(analog.MixerLevels(), (std::array<uint32_t, 3>{0x123456, kTaloUnityLevel, kTaloUnityLevel}));
    ASSERT_TRUE(memory.TurnKnob(Sim::ParamField::MixerLevel1, 0x300000));
    EXPECT_EQ(analog.MixerLevels()[1], 0x300000u);
    DeviceTest::Bytes set = DeviceTest::DataSet({0x00, 0x06, 0x02, 0x08}, DeviceTest::Nibbles(0x7FFFFF, 6));
    memory.Receive(set.data(), set.size());
    EXPECT_EQ(analog.MixerLevels()[2], 0x7FFFFFu);
    analog.FollowParameterMemory(nullptr);
    ASSERT_TRUE(memory.TurnKnob(Sim::ParamField::MixerLevel2, 0));
    EXPECT_EQ(analog.MixerLevels()[2], 0x7FFFFFu);
}

} // namespace
} // namespace AnalogTest
