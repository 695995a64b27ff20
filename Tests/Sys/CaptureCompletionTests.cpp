// One capture completion driven by hand (CaptureDrive): the captured channels at each rate,
// the dropout threshold, the short packet's silence and the halt at the next good packet, a
// device that reports more than fits, the playback transfer built from the captured frame
// count with its mix and clip, and a wave stream's start offset.
#include "Sys/sysw10/StreamNodes.h"
#include "Tests/Sys/CaptureDrive.h"
#include "Tests/Sys/EngineFixture.h"
#include "Tests/Sys/PathTestNodes.h"

#include <numeric>
#include <set>

namespace SysTest {
namespace {

class CaptureCompletion : public EngineFixture
{
protected:
    void TearDown() override
    {
        drive_.UnlinkAll();
        drive_.Release();
        EngineFixture::TearDown();
    }
    // A recording node on every capture list of bank 0.
    void LinkRecorders()
    {
        for (ULONG c = 0; c < kCaptureLists; ++c) {
            drive_.Link(0, kPlaybackLists + c, &recorders_[c]);
        }
    }
    static ULONG Container(const UCHAR* data, ULONG frame, ULONG stride, ULONG channel)
    {
        ULONG value;
        std::memcpy(&value, data + frame * stride + channel * 4, 4);
        return value;
    }

    CaptureDrive drive_;
    RecordingNode recorders_[kCaptureLists];
};

struct ChannelCase
{
    ULONG rate;
    ULONG channels;
};

// Each capture list gets its own channel of every frame; at 192000 Hz only lists 0 and 1
// carry data and lists 2 to 5 get as many silent frames.
TEST_F(CaptureCompletion, EachListGetsItsChannelAndTheOthersSilence)
{
    for (ChannelCase c : {ChannelCase{48000, 6}, ChannelCase{44100, 6}, ChannelCase{192000, 2}}) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(drive_.Prepare(Engine(), c.rate, 1));
        LinkRecorders();
        drive_.counter_ = 0;
        ULONG nominal = Engine()->timing.nominalFrames;
        drive_.Complete(drive_.Packets(8, nominal));
        for (ULONG list = 0; list < kCaptureLists; ++list) {
            const std::vector<ULONG>& values = recorders_[list].values;
            ASSERT_EQ(8 * nominal, values.size()) << list;
            for (ULONG f = 0; f < values.size(); ++f) {
                ULONG expected = list < c.channels ? (((f * c.channels + list) & 0xFFFFFF) << 8) | 1 : 0;
                ASSERT_EQ(expected, values[f]) << list << " " << f;
            }
            recorders_[list] = RecordingNode();
        }
        drive_.UnlinkAll();
        drive_.Release();
    }
}

struct ThresholdCase
{
    ULONG rate;
    ULONG frames;
    bool dropout;
};

// A packet is a dropout below exactly half the nominal frames: 2 of 5 at 44100 Hz and 5 of 11
// at 88200 Hz are, 3 and 6 are not. A dropout packet gives silence of the dropout fill.
TEST_F(CaptureCompletion, TheDropoutThresholdIsExactlyHalfTheNominalFrames)
{
    const ThresholdCase cases[] = {{44100, 2, true},  {44100, 3, false}, {88200, 5, true},
                                   {88200, 6, false}, {48000, 2, true},  {48000, 3, false}};
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
        ASSERT_TRUE(drive_.Prepare(Engine(), c.rate, 1));
        RecordingNode recorder;
        drive_.Link(0, kPlaybackLists, &recorder);
        drive_.Complete(drive_.Packets(8, c.frames));
        EXPECT_EQ(c.dropout ? 1u : 0u, Engine()->dropout);
        if (c.dropout) {
            EngineTiming timing = {};
            SetTimingForRate(&timing, c.rate, 1);
            ULONG fill = 0;
            for (int i = 0; i < 8; ++i) {
                fill += NextDropoutFrames(&timing);
            }
            EXPECT_EQ(fill, recorder.values.size());
            EXPECT_EQ(0u, std::accumulate(recorder.values.begin(), recorder.values.end(), 0u));
        } else {
            EXPECT_EQ(8 * c.frames, recorder.values.size());
        }
        drive_.UnlinkAll();
        drive_.Release();
    }
}

// A short packet becomes silence of the nominal length; the next good packet halts the engine,
// and the transfer is still delivered whole.
TEST_F(CaptureCompletion, AShortPacketIsSilenceAndTheNextGoodPacketHalts)
{
    ASSERT_TRUE(drive_.Prepare(Engine(), 48000, 1, 0, true));
    RecordingNode recorder;
    drive_.Link(0, kPlaybackLists, &recorder);
    drive_.Complete(drive_.Packets(8, 6));
    EXPECT_EQ(0, Read(&Engine()->halted));
    std::vector<CapturePacket> packets = drive_.Packets(8, 6);
    packets[3].length = 24;
    recorder.values.clear();
    drive_.Complete(packets);
    // The first fill of 48000 Hz is 5 frames (7952 of 8000 short of 6).
    ASSERT_EQ(7u * 6 + 5, recorder.values.size());
    for (ULONG f = 0; f < recorder.values.size(); ++f) {
        bool silent = f >= 18 && f < 23;
        EXPECT_EQ(silent, recorder.values[f] == 0) << f;
    }
    EXPECT_EQ(1, Read(&Engine()->halted));
    EXPECT_EQ(0u, Engine()->dropout);
    EXPECT_EQ(0u, Engine()->recovery);
    // Halted: the next completion neither copies nor resubmits.
    LONG inFlight = TransferSetInFlight(&Engine()->captureSet);
    InterlockedExchange(&Engine()->halted, 1);
    recorder.values.clear();
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    OnCaptureComplete(Engine(), &Engine()->capture[0], FALSE);
    KeLowerIrql(oldIrql);
    EXPECT_TRUE(recorder.values.empty());
    EXPECT_EQ(inFlight, TransferSetInFlight(&Engine()->captureSet));
}

// Packets of different lengths around a dropout: every list still gets its channel of every
// frame in order (the packets are converted in runs), the dropout's silence in its place.
TEST_F(CaptureCompletion, PacketsOfMixedLengthsArriveInOrderAroundADropout)
{
    ASSERT_TRUE(drive_.Prepare(Engine(), 48000, 1));
    LinkRecorders();
    drive_.counter_ = 0;
    ULONG stride = Engine()->mixer.captureStride;
    const ULONG frames[] = {6, 7, 5, 3, 2, 6, 4, 7};
    std::vector<CapturePacket> packets;
    for (ULONG f : frames) {
        packets.push_back(CapturePacket{f * stride});
    }
    EngineTiming timing = {};
    SetTimingForRate(&timing, 48000, 1);
    std::vector<ULONG> expected[kCaptureLists];
    ULONG counter = 0;
    for (ULONG f : frames) {
        bool dropout = f * 2 < timing.nominalFrames;
        ULONG count = dropout ? NextDropoutFrames(&timing) : f;
        for (ULONG i = 0; i < count; ++i) {
            for (ULONG c = 0; c < kCaptureLists; ++c) {
                expected[c].push_back(dropout ? 0
                                              : (((counter + i * kCaptureLists + c) & 0xFFFFFF) << 8) | 1);
            }
        }
        counter += f * kCaptureLists;
    }
    drive_.Complete(packets);
    for (ULONG c = 0; c < kCaptureLists; ++c) {
        EXPECT_EQ(expected[c], recorders_[c].values) << c;
    }
}

struct OversizeCase
{
    ULONG rate;
    ULONG maxPacket;
    ULONG length;
    ULONG expectedFrames;
};

// A device or controller that reports more than fits never makes the path read or write past a
// buffer: a packet's length is cut to its room, and a transfer to the 5760 frames of the
// scratch (and of a playback buffer at its stride).
TEST_F(CaptureCompletion, OversizedPacketsAreCutToWhatFits)
{
    const OversizeCase cases[] = {
        {192000, 1024, 1024, 5760},       // 80 packets of 128 frames: 10240 cut to 5760
        {192000, 1024, 0xFFFFFFFF, 5760}, // a length beyond the room is the room
        {48000, 0, 0xFFFFFFFF, 80 * 7},   // 168-byte packets: 7 frames each
        {48000, 1000, 4000, 80 * 41},     // 41 frames of 24 bytes in a 1000-byte room
    };
    for (const OversizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.maxPacket << " " << c.length);
        ASSERT_TRUE(drive_.Prepare(Engine(), c.rate, 10, c.maxPacket, true));
        RecordingNode recorder;
        drive_.Link(0, kPlaybackLists, &recorder);
        drive_.Complete(std::vector<CapturePacket>(80, CapturePacket{c.length}));
        EXPECT_EQ(c.expectedFrames, recorder.values.size());
        EXPECT_EQ(c.expectedFrames, drive_.PlaybackTransfer()->frames);
        EXPECT_EQ(c.expectedFrames * Engine()->mixer.playbackStride, drive_.Playback().TransferBufferLength);
        drive_.UnlinkAll();
        drive_.Release();
    }
}

// At every rate and period a capture transfer either fits its 81920-byte buffer (packets x the
// maximum packet size) or the start is refused: 352800 and 384000 Hz with six channels need
// more than 1024 bytes a microframe, so their 10 ms transfers cannot run. Full packets of a
// transfer that fits are delivered whole.
TEST_F(CaptureCompletion, ACaptureTransferFitsItsBufferOrTheRateIsRefused)
{
    struct RateCase
    {
        ULONG rate;
        ULONG maxPacket; // 0: the descriptor's
    };
    const RateCase rates[] = {{44100, 0},  {48000, 0},  {88200, 0},     {96000, 0},
                              {176400, 0}, {192000, 0}, {352800, 1080}, {384000, 1176}};
    for (const RateCase& r : rates) {
        for (ULONG period : {1u, 2u, 3u, 4u, 5u, 10u}) {
            SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << period << " ms");
            bool prepared = drive_.Prepare(Engine(), r.rate, period, r.maxPacket);
            ULONG maxPacket = Engine()->captureMaxPacket;
            ASSERT_NE(0u, maxPacket);
            EXPECT_EQ(period * 8 * maxPacket <= kTransferBufferBytes, prepared);
            if (r.rate <= 192000) {
                EXPECT_TRUE(prepared);
            }
            if (prepared) {
                RecordingNode recorder;
                drive_.Link(0, kPlaybackLists, &recorder);
                ULONG stride = Engine()->mixer.captureStride;
                drive_.Complete(std::vector<CapturePacket>(period * 8, CapturePacket{maxPacket}));
                ULONG expected = period * 8 * (maxPacket / stride);
                EXPECT_EQ(expected < Engine()->maxTransferFrames ? expected : Engine()->maxTransferFrames,
                          recorder.values.size());
                drive_.UnlinkAll();
            }
            drive_.Release();
        }
    }
}

// The playback transfer carries the captured frame count F over its n packets as the layout rule
// gives it: packet i starts at s x floor(i x F / n) and ends where packet i + 1 starts, and the
// transfer is s x F bytes. The capture packets come from a device clock off its nominal rate,
// fast and slow, so F moves from transfer to transfer and the layout meets remainders of i x F / n
// on both sides of a half (where a rounded layout would differ from the floored one).
TEST_F(CaptureCompletion, PlaybackPacketsFollowTheLayoutRuleUnderClockDrift)
{
    struct Case
    {
        ULONG rate;
        ULONG periodMs;
        LONG ppm; // the device clock's deviation from the nominal rate
    };
    const Case cases[] = {
        {44100, 1, 0},      {44100, 1, 1500}, {44100, 3, -1500},  {48000, 1, 2500},
        {48000, 10, -2500}, {96000, 3, 1500}, {192000, 1, -2500}, {192000, 5, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.periodMs << " ms, " << c.ppm << " ppm");
        ASSERT_TRUE(drive_.Prepare(Engine(), c.rate, c.periodMs, 0, true));
        const ULONG captureStride = Engine()->mixer.captureStride;
        const ULONG playbackStride = Engine()->mixer.playbackStride;
        const ULONG n = c.periodMs * 8;
        // The frames the device has delivered by the end of microframe k.
        auto delivered = [&](uint64_t k) {
            return k * c.rate * uint64_t(1000000 + c.ppm) / (8000ull * 1000000ull);
        };
        uint64_t microframe = 0;
        std::set<ULONG> counts;
        for (int t = 0; t < 12; ++t) {
            std::vector<CapturePacket> packets;
            ULONG frames = 0;
            for (ULONG i = 0; i < n; ++i, ++microframe) {
                ULONG packetFrames = ULONG(delivered(microframe + 1) - delivered(microframe));
                ASSERT_LE(packetFrames * captureStride, Engine()->captureMaxPacket);
                packets.push_back(CapturePacket{packetFrames * captureStride});
                frames += packetFrames;
            }
            counts.insert(frames);
            drive_.Complete(packets);
            const _URB_ISOCH_TRANSFER& iso = drive_.Playback();
            ASSERT_EQ(n, iso.NumberOfPackets);
            EXPECT_EQ(playbackStride * frames, iso.TransferBufferLength) << "transfer " << t;
            for (ULONG i = 0; i < n; ++i) {
                ULONG first = ULONG(uint64_t(i) * frames / n);
                ULONG next = ULONG(uint64_t(i + 1) * frames / n);
                EXPECT_EQ(playbackStride * first, iso.IsoPacket[i].Offset)
                    << "transfer " << t << ", packet " << i;
                EXPECT_EQ(playbackStride * (next - first), iso.IsoPacket[i].Length)
                    << "transfer " << t << ", packet " << i;
            }
        }
        EXPECT_GT(counts.size(), 1u) << "the drift moved no frame count";
        drive_.Release();
    }
}

// Two WDM streams and the ASIO session outside low-latency mode on one channel are summed and
// the sum clipped; a channel whose only node writes nothing, or with no node, is silent; a
// container holds sample << 8.
TEST_F(CaptureCompletion, PlaybackSumsTheStreamsClipsAndLeavesEmptyChannelsSilent)
{
    ASSERT_TRUE(drive_.Prepare(Engine(), 48000, 1, 0, true));
    ConstantNode wdmA(0x500000);
    ConstantNode wdmB(0x300000);
    ConstantNode asio(0x100000);
    ConstantNode quiet(0x1234, 0); // reads nothing: its mix alone is no output
    ConstantNode negative(-0x700000);
    ConstantNode negativeMix(-0x200000);
    drive_.Link(0, 0, &wdmA);
    drive_.Link(0, 0, &wdmB);
    drive_.Link(0, 0, &asio);
    drive_.Link(0, 1, &quiet);
    drive_.Link(0, 3, &negative);
    drive_.Link(0, 3, &negativeMix);
    drive_.Complete(drive_.Packets(8, 6));
    ASSERT_EQ(48u, drive_.PlaybackTransfer()->frames);
    const UCHAR* data = drive_.PlaybackData();
    for (ULONG f = 0; f < 48; ++f) {
        EXPECT_EQ(0x7FFFFF00u, Container(data, f, 16, 0)) << f;
        EXPECT_EQ(0u, Container(data, f, 16, 1)) << f;
        EXPECT_EQ(0u, Container(data, f, 16, 2)) << f;
        EXPECT_EQ(0x80000000u, Container(data, f, 16, 3)) << f;
    }
}

// At 192000 Hz a playback frame holds channels 0 and 1 only (8 bytes).
TEST_F(CaptureCompletion, At192000HzOnlyTwoPlaybackChannelsAreSent)
{
    ASSERT_TRUE(drive_.Prepare(Engine(), 192000, 1, 0, true));
    ConstantNode nodes[kPlaybackLists] = {ConstantNode(1), ConstantNode(2), ConstantNode(3), ConstantNode(4)};
    for (ULONG c = 0; c < kPlaybackLists; ++c) {
        drive_.Link(0, c, &nodes[c]);
    }
    drive_.Complete(drive_.Packets(8, 24));
    ASSERT_EQ(192u, drive_.PlaybackTransfer()->frames);
    EXPECT_EQ(192u * 8, drive_.Playback().TransferBufferLength);
    const UCHAR* data = drive_.PlaybackData();
    for (ULONG f = 0; f < 192; ++f) {
        EXPECT_EQ(0x100u, Container(data, f, 8, 0));
        EXPECT_EQ(0x200u, Container(data, f, 8, 1));
    }
}

// A wave capture stream whose start offset is 2 drops the first two capture packets and then
// writes from its position on.
TEST_F(CaptureCompletion, AStartOffsetOfTwoDropsTwoPackets)
{
    ASSERT_TRUE(drive_.Prepare(Engine(), 48000, 1, 0, true));
    std::vector<UCHAR> buffer(4096, 0);
    WaveNodeSlot slot = {};
    slot.channels = 1;
    slot.blockAlign = 4;
    slot.buffer = buffer.data();
    slot.bufferSize = (ULONG)buffer.size();
    slot.running = 1;
    slot.startOffset = 2;
    WaveNode node;
    node.Bind(&slot, 0);
    drive_.Link(0, kPlaybackLists, &node);
    drive_.Complete(drive_.Packets(8, 6));
    EXPECT_EQ(0u, slot.startOffset);
    // Six packets of six frames were written; the first sample is frame 12 of the transfer.
    EXPECT_EQ(36u * 4, slot.position);
    ULONG first;
    std::memcpy(&first, buffer.data(), 4);
    EXPECT_EQ((12u * 6) << 8, first);
    ULONG last;
    std::memcpy(&last, buffer.data() + 35 * 4, 4);
    EXPECT_EQ((47u * 6) << 8, last);
}

} // namespace
} // namespace SysTest
