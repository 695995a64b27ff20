// The WDM and ASIO stream nodes: start offsets, placing and moving the pointers, positions
// and notifications, the active flag, the low-latency capture start, and the playback mix of
// several nodes on one channel.
#include "Sys/sysw10/SampleConvert.h"
#include "Sys/sysw10/StreamNodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace SysTest {
namespace {

std::vector<UCHAR> Containers(const std::vector<LONG>& samples)
{
    std::vector<UCHAR> bytes(samples.size() * 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        ULONG v = ((ULONG)samples[i] << 8) | 1;
        std::memcpy(&bytes[i * 4], &v, 4);
    }
    return bytes;
}

void CountNotify(void* context)
{
    ++*static_cast<int*>(context);
}

// A stereo 16-bit wave slot of 8 frames with its two nodes.
class WaveNodes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        buffer_.assign(32, 0);
        slot_.channels = 2;
        slot_.blockAlign = 4;
        slot_.buffer = buffer_.data();
        slot_.bufferSize = (ULONG)buffer_.size();
        slot_.running = 1;
        slot_.notify = CountNotify;
        slot_.notifyContext = &notifies_;
        nodes_[0].Bind(&slot_, 0);
        nodes_[1].Bind(&slot_, 1);
    }
    // One capture transfer of `packets` packets of `frames` frames, both channels.
    void CapturePackets(ULONG packets, ULONG frames, LONG firstValue)
    {
        for (WaveNode& node : nodes_) {
            node.BeginTransfer();
        }
        for (ULONG p = 0; p < packets; ++p) {
            for (ULONG ch = 0; ch < 2; ++ch) {
                std::vector<LONG> samples(frames);
                for (ULONG f = 0; f < frames; ++f) {
                    samples[f] = (firstValue + (LONG)(p * frames + f)) * 0x100 + (LONG)ch;
                }
                std::vector<UCHAR> source = Containers(samples);
                nodes_[ch].WriteCapture(source.data(), frames, 4);
            }
        }
        for (WaveNode& node : nodes_) {
            node.Advance(packets * frames);
        }
    }
    SHORT Sample(ULONG frame, ULONG channel) const
    {
        SHORT s;
        std::memcpy(&s, &buffer_[(frame * 4 + channel * 2) % buffer_.size()], 2);
        return s;
    }
    std::vector<UCHAR> buffer_;
    WaveNodeSlot slot_ = {};
    WaveNode nodes_[2];
    int notifies_ = 0;
};

TEST_F(WaveNodes, PrimaryIsTheFirstChannelAndTheQueriesAreConstant)
{
    EXPECT_EQ(1u, nodes_[0].primary);
    EXPECT_EQ(0u, nodes_[1].primary);
    EXPECT_EQ(1u, nodes_[0].IsWaveNode());
    EXPECT_EQ(0u, nodes_[0].IsAsioNode());
    EXPECT_EQ(0u, nodes_[0].QueryReserved());
}

TEST_F(WaveNodes, CaptureWritesInterleavedAndMovesThePositionOnce)
{
    CapturePackets(2, 3, 10);
    for (ULONG f = 0; f < 6; ++f) {
        EXPECT_EQ((SHORT)(10 + f), Sample(f, 0)) << f;
        EXPECT_EQ((SHORT)(10 + f), Sample(f, 1)) << f;
    }
    EXPECT_EQ(24u, slot_.position);
    EXPECT_EQ(1, notifies_);
    // The next transfer wraps: frames 6, 7, then 0 and 1.
    CapturePackets(1, 4, 100);
    EXPECT_EQ(100, Sample(6, 0));
    EXPECT_EQ(103, Sample(1, 1));
    EXPECT_EQ(8u, slot_.position);
    EXPECT_EQ(2, notifies_);
}

TEST_F(WaveNodes, StartOffsetDropsPacketsThenWritesAtThePosition)
{
    slot_.startOffset = 2;
    slot_.position = 8;
    CapturePackets(3, 2, 50);
    EXPECT_EQ(0u, slot_.startOffset);
    // Packets 0 and 1 dropped; packet 2 (values 54, 55) lands at frames 2 and 3.
    EXPECT_EQ(54, Sample(2, 0));
    EXPECT_EQ(55, Sample(3, 1));
    EXPECT_EQ(0, Sample(4, 0));
    EXPECT_EQ(16u, slot_.position);
}

TEST_F(WaveNodes, NothingWrittenMeansNoAdvanceAndNoNotification)
{
    slot_.startOffset = 5;
    CapturePackets(2, 3, 1);
    EXPECT_EQ(3u, slot_.startOffset);
    EXPECT_EQ(0u, slot_.position);
    EXPECT_EQ(0, notifies_);
    EXPECT_EQ(std::vector<UCHAR>(32, 0), buffer_);
}

TEST_F(WaveNodes, StoppedSlotWritesAndReadsNothing)
{
    slot_.running = 0;
    CapturePackets(1, 4, 1);
    EXPECT_EQ(std::vector<UCHAR>(32, 0), buffer_);
    EXPECT_EQ(0u, slot_.position);
    LONG scratch[4] = {9, 9, 9, 9};
    EXPECT_EQ(0u, nodes_[0].ReadPlayback(scratch, 4));
    nodes_[0].MixPlayback(scratch, 4);
    EXPECT_EQ(9, scratch[0]);
}

TEST_F(WaveNodes, RenderReadsItsChannelFromThePositionAndAdvancesByTheFrames)
{
    slot_.render = 1;
    for (ULONG f = 0; f < 8; ++f) {
        SHORT left = (SHORT)(f + 1);
        SHORT right = (SHORT) - (LONG)(f + 1);
        std::memcpy(&buffer_[f * 4], &left, 2);
        std::memcpy(&buffer_[f * 4 + 2], &right, 2);
    }
    slot_.position = 24; // frame 6: reads 6, 7, then wraps to 0
    LONG scratch[3] = {};
    EXPECT_EQ(1u, nodes_[1].ReadPlayback(scratch, 3));
    EXPECT_EQ(-7 * 0x100, scratch[0]);
    EXPECT_EQ(-8 * 0x100, scratch[1]);
    EXPECT_EQ(-1 * 0x100, scratch[2]);
    nodes_[0].MixPlayback(scratch, 3);
    EXPECT_EQ(0, scratch[0]);
    nodes_[1].Advance(3);
    EXPECT_EQ(24u, slot_.position); // only the primary moves it
    nodes_[0].Advance(3);
    EXPECT_EQ(4u, slot_.position);
    EXPECT_EQ(1, notifies_);
}

TEST_F(WaveNodes, FormatsTheNodeCannotServeAreIgnored)
{
    slot_.blockAlign = 10; // 5 bytes per sample
    CapturePackets(1, 2, 1);
    LONG scratch[2] = {3, 3};
    EXPECT_EQ(0u, nodes_[0].ReadPlayback(scratch, 2));
    EXPECT_EQ(std::vector<UCHAR>(32, 0), buffer_);
}

// The ASIO session as the nodes see it.
class SessionDouble final : public IAsioNodeSession
{
public:
    void SessionClockSync(ULONG frameNumber) override { syncs.push_back(frameNumber); }
    void SessionAdvance(ULONG frames) override
    {
        advanced += frames;
        driverFrame += frames;
    }
    ULONG DriverFrame() override { return driverFrame; }
    BOOLEAN RingsActive() override { return ringsActive; }
    BOOLEAN LowLatency() override { return lowLatency; }
    BOOLEAN LowLatencyCaptureStarted() override { return captureStarted; }
    void MarkLowLatencyCaptureStarted() override { captureStarted = TRUE; }
    ULONG TargetFrame() override { return targetFrame; }

    std::vector<ULONG> syncs;
    ULONG advanced = 0;
    ULONG driverFrame = 0;
    BOOLEAN ringsActive = TRUE;
    BOOLEAN lowLatency = FALSE;
    BOOLEAN captureStarted = FALSE;
    ULONG targetFrame = 0;
};

class AsioNodes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mixer_ = std::make_unique<NodeMixer>();
        mixer_->captureStartFrame = 77;
        captureRing_.assign(8 * 4, 0);
        playbackRing_.assign(8 * 2, 0);
        capture_.Bind(&session_, mixer_.get(), 1, 1, captureRing_.data(), (ULONG)captureRing_.size(), 4, 2);
        playback_.Bind(&session_, mixer_.get(), 0, 0, playbackRing_.data(), (ULONG)playbackRing_.size(), 2,
                       0);
    }
    SessionDouble session_;
    std::unique_ptr<NodeMixer> mixer_;
    std::vector<UCHAR> captureRing_;
    std::vector<UCHAR> playbackRing_;
    AsioNode capture_;
    AsioNode playback_;
};

TEST_F(AsioNodes, BeginTransferSyncsTheClockPlacesThePointerWithTheLeadAndRefreshesActive)
{
    EXPECT_EQ(1u, capture_.IsAsioNode());
    EXPECT_EQ(0u, capture_.IsWaveNode());
    session_.driverFrame = 7;
    capture_.BeginTransfer();
    playback_.BeginTransfer();
    EXPECT_EQ(std::vector<ULONG>{77}, session_.syncs); // the clock node only
    EXPECT_EQ(captureRing_.data() + ((7 + 2) % 8) * 4, capture_.pointer);
    EXPECT_EQ(playbackRing_.data() + 7 * 2, playback_.pointer);
    EXPECT_EQ(1u, capture_.active);
    session_.ringsActive = FALSE;
    playback_.BeginOutput(0);
    EXPECT_EQ(0u, playback_.active);
}

TEST_F(AsioNodes, CaptureRingGetsTheContainerWithItsLowByteCleared)
{
    capture_.BeginTransfer(); // pointer at frame 2
    std::vector<UCHAR> source = Containers({0x123456, -0x800000});
    capture_.WriteCapture(source.data(), 2, 4);
    ULONG first;
    ULONG second;
    std::memcpy(&first, &captureRing_[8], 4);
    std::memcpy(&second, &captureRing_[12], 4);
    EXPECT_EQ(0x12345600u, first);
    EXPECT_EQ(0x80000000u, second);
    EXPECT_EQ(captureRing_.data() + 16, capture_.pointer);
    capture_.Advance(2);
    EXPECT_EQ(2u, session_.advanced);
}

TEST_F(AsioNodes, SixteenBitCaptureRingGetsTheUpperSixteenBits)
{
    std::vector<UCHAR> ring(8, 0);
    AsioNode node;
    node.Bind(&session_, mixer_.get(), 0, 1, ring.data(), (ULONG)ring.size(), 2, 0);
    session_.driverFrame = 3; // the last frame: the second sample wraps to the start
    node.BeginTransfer();
    std::vector<UCHAR> source = Containers({0x7FFFFF, -0x800000});
    node.WriteCapture(source.data(), 2, 4);
    EXPECT_EQ((std::vector<UCHAR>{0x00, 0x80, 0, 0, 0, 0, 0xFF, 0x7F}), ring);
    EXPECT_EQ(ring.data() + 2, node.pointer);
    EXPECT_TRUE(session_.syncs.empty()); // not the clock node
}

TEST_F(AsioNodes, InactiveNodesNeitherWriteNorRead)
{
    session_.ringsActive = FALSE;
    capture_.BeginTransfer();
    playback_.BeginTransfer();
    std::vector<UCHAR> source = Containers({0x123456});
    capture_.WriteCapture(source.data(), 1, 4);
    EXPECT_EQ(std::vector<UCHAR>(32, 0), captureRing_);
    LONG scratch[1] = {5};
    EXPECT_EQ(0u, playback_.ReadPlayback(scratch, 1));
    playback_.MixPlayback(scratch, 1);
    EXPECT_EQ(5, scratch[0]);
}

TEST_F(AsioNodes, PlaybackAdvanceZeroesWhatWasConsumedAcrossTheWrap)
{
    for (size_t i = 0; i < playbackRing_.size(); ++i) {
        playbackRing_[i] = (UCHAR)(i + 1);
    }
    session_.driverFrame = 6;
    playback_.BeginTransfer();
    LONG scratch[4] = {};
    EXPECT_EQ(1u, playback_.ReadPlayback(scratch, 4));
    EXPECT_EQ((LONG)(SHORT)0x0E0D * 0x100, scratch[0]);
    EXPECT_EQ((LONG)(SHORT)0x0201 * 0x100, scratch[2]); // wrapped
    // The clock node moves the session; the playback node follows it and clears behind.
    capture_.Advance(4);
    playback_.Advance(4);
    EXPECT_EQ(playbackRing_.data() + 2 * 2, playback_.pointer);
    for (ULONG b : {12u, 13u, 14u, 15u, 0u, 1u, 2u, 3u}) {
        EXPECT_EQ(0, playbackRing_[b]) << b;
    }
    EXPECT_EQ(5, playbackRing_[4]);
    EXPECT_EQ(12, playbackRing_[11]);
}

TEST_F(AsioNodes, AdvanceOutputMovesThePointerWithWrap)
{
    playback_.BeginTransfer();
    playback_.AdvanceOutput(11);
    EXPECT_EQ(playbackRing_.data() + 3 * 2, playback_.pointer);
}

TEST_F(AsioNodes, LowLatencyCaptureStartsAtTheTargetFrame)
{
    session_.lowLatency = TRUE;
    session_.targetFrame = 40;
    std::vector<UCHAR> source = Containers({0x010203});
    capture_.SyncCapture(39);
    capture_.WriteCapture(source.data(), 1, 4);
    capture_.AdvanceCapture(1);
    EXPECT_EQ(std::vector<UCHAR>(32, 0), captureRing_);
    EXPECT_EQ(0u, session_.advanced);
    EXPECT_TRUE(session_.syncs.empty()); // in low-latency mode only OnFrame syncs
    capture_.SyncCapture(40);
    EXPECT_TRUE(session_.captureStarted);
    capture_.WriteCapture(source.data(), 1, 4);
    capture_.AdvanceCapture(1);
    EXPECT_EQ(1u, session_.advanced);
    EXPECT_EQ(0x02, captureRing_[8 + 2]);
    capture_.OnFrame(41);
    playback_.OnFrame(41);
    EXPECT_EQ(std::vector<ULONG>{41}, session_.syncs);
}

// Two WDM render streams and the ASIO session outside low-latency mode on one playback
// channel: summed, then clipped.
TEST_F(AsioNodes, WaveAndAsioNodesSumBeforeTheClip)
{
    std::vector<UCHAR> dma1(8, 0);
    std::vector<UCHAR> dma2(8, 0);
    WaveNodeSlot slot1 = {1, 2, dma1.data(), 8, 0, 1, 1, 0, 0, nullptr, nullptr};
    WaveNodeSlot slot2 = slot1;
    slot2.buffer = dma2.data();
    WaveNode wave1;
    WaveNode wave2;
    wave1.Bind(&slot1, 0);
    wave2.Bind(&slot2, 0);
    SHORT big = 0x6000;
    std::memcpy(&dma1[0], &big, 2);
    std::memcpy(&dma2[0], &big, 2);
    SHORT small = 0x0010;
    std::memcpy(&dma1[2], &small, 2);
    std::memcpy(&playbackRing_[0], &big, 2);
    playback_.BeginTransfer();

    LONG scratch[2] = {};
    StreamNode* list[] = {&wave1, &wave2, &playback_};
    ULONG wrote = 0;
    for (StreamNode* node : list) {
        if (wrote == 0) {
            wrote = node->ReadPlayback(scratch, 2);
        } else {
            node->MixPlayback(scratch, 2);
        }
    }
    ClipToEngine(scratch, 2);
    EXPECT_EQ(1u, wrote);
    EXPECT_EQ(0x7FFFFF, scratch[0]);
    EXPECT_EQ(0x10 * 0x100, scratch[1]);
}

} // namespace
} // namespace SysTest
