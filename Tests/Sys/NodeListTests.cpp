// The walks over the mixer's node lists: rendering a playback channel (read, mix, silence,
// clip, peak), writing the captured channels, and the bank-0 nodes driven by a streaming
// engine's capture completions.
#include "Sys/sysw10/NodeLists.h"
#include "Sys/sysw10/StreamNodes.h"
#include "Tests/Sys/EngineFixture.h"

#include <cstring>
#include <memory>
#include <vector>

namespace SysTest {
namespace {

// A mono 16-bit wave slot over its own buffer.
struct MonoSlot
{
    // The buffer holds bytes bytes, all zero, and is one 2-byte channel marked running. render is
    // 1 for the slots the playback lists read below and 0 for those written through the capture
    // lists.
    explicit MonoSlot(ULONG bytes, ULONG render) : buffer(bytes, 0)
    {
        slot.channels = 1;
        slot.blockAlign = 2;
        slot.buffer = buffer.data();
        slot.bufferSize = bytes;
        slot.render = render;
        slot.running = 1;
        // Bound as channel 0 of the slot, after every slot field it reads is set.
        node.Bind(&slot, 0);
    }
    // Writes value into every whole 2-byte sample. The i + 1 bound leaves a trailing odd byte
    // untouched instead of copying past the end.
    void Fill(SHORT value)
    {
        for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
            std::memcpy(&buffer[i], &value, 2);
        }
    }
    std::vector<UCHAR> buffer;
    WaveNodeSlot slot = {};
    WaveNode node;
};

class NodeLists : public ::testing::Test
{
protected:
    void SetUp() override { mixer_ = std::make_unique<NodeMixer>(); }
    // Appends node at the tail of bank 0's list. Walking the next links through a
    // pointer-to-pointer lets an empty list take the node as its head. The link order is the order
    // the render visits, which the mixing test relies on.
    void Link(ULONG list, StreamNode* node)
    {
        StreamNode** head = &mixer_->lists[0][list];
        while (*head != nullptr) {
            head = &(*head)->next;
        }
        *head = node;
    }
    std::unique_ptr<NodeMixer> mixer_;
};

// The 99 written into the scratch before each render shows that silence is written, not left: once
// with an empty list, and once with a filled slot whose running is 0.
TEST_F(NodeLists, AChannelWithoutANodeThatReadsIsSilent)
{
    mixer_->scratch[0] = 99;
    EXPECT_EQ(0, NodesRenderPlayback(mixer_.get(), 1, 4)[0]);
    MonoSlot stopped(16, 1);
    stopped.Fill(0x100);
    stopped.slot.running = 0;
    Link(1, &stopped.node);
    mixer_->scratch[0] = 99;
    EXPECT_EQ(0, NodesRenderPlayback(mixer_.get(), 1, 4)[0]);
}

// Worked numbers: the stopped node is skipped and a's 0x6000, widened to 0x600000, replaces the
// 0x123. b's 0x300000 adds to make 0x900000, which clips to 0x7FFFFF, and the peak holds that
// sample shifted left 8, 0x7FFFFF00. With b at -0x1000 the sum is 0x600000 - 0x100000 = 0x500000.
TEST_F(NodeLists, TheFirstReaderOverwritesTheRestAddThenTheSumIsClipped)
{
    mixer_->peakFlag = 1;
    MonoSlot stopped(16, 1);
    stopped.slot.running = 0;
    MonoSlot a(16, 1);
    MonoSlot b(16, 1);
    a.Fill(0x6000);
    b.Fill(0x3000);
    Link(0, &stopped.node);
    Link(0, &a.node);
    Link(0, &b.node);
    mixer_->scratch[0] = 0x123;
    const LONG* scratch = NodesRenderPlayback(mixer_.get(), 0, 2);
    EXPECT_EQ(0x7FFFFF, scratch[0]);
    EXPECT_EQ(0x7FFFFF00u, mixer_->peaks[kPlaybackPeakBase]);
    b.Fill(-0x1000);
    scratch = NodesRenderPlayback(mixer_.get(), 0, 2);
    EXPECT_EQ(0x500000, scratch[1]);
}

// Asks for 16 frames more than the scratch holds; the scratch's last sample still carries 0x10
// widened to 0x1000.
TEST_F(NodeLists, RenderIsBoundedByTheScratch)
{
    MonoSlot a(2 * (kMixerSamples + 16), 1);
    a.Fill(0x10);
    Link(0, &a.node);
    const LONG* scratch = NodesRenderPlayback(mixer_.get(), 0, kMixerSamples + 16);
    EXPECT_EQ(0x1000, scratch[kMixerSamples - 1]);
}

// The capture lists follow the playback lists, so list kPlaybackLists + c serves device channel c,
// and channel 1 has no node. ch2 takes the top 16 bits of its containers, 3 and then 19, and its
// position moves by 2 frames of 2 bytes to 4. Channel 1 still gets a peak, equal to its second
// container, containers[4].
TEST_F(NodeLists, CaptureChannelsTakeTheirOwnContainers)
{
    mixer_->peakFlag = 1;
    MonoSlot ch0(8, 0);
    MonoSlot ch2(8, 0);
    Link(kPlaybackLists + 0, &ch0.node);
    Link(kPlaybackLists + 2, &ch2.node);
    // Two frames of three channels: channel c of frame f holds (f * 16 + c + 1) << 16.
    std::vector<ULONG> containers;
    for (ULONG f = 0; f < 2; ++f) {
        for (ULONG c = 0; c < 3; ++c) {
            containers.push_back(((f * 16 + c + 1) << 16) | 1);
        }
    }
    // The transfer is framed as begin, then write 2 frames with a 12-byte stride (3 channels of
    // 4-byte containers), then advance by the same 2 frames.
    NodesBeginTransfer(mixer_.get(), 0);
    NodesWriteCapture(mixer_.get(), 0, 3, reinterpret_cast<const UCHAR*>(containers.data()), 2, 12);
    NodesAdvance(mixer_.get(), 0, 2);
    SHORT first;
    SHORT second;
    std::memcpy(&first, &ch2.buffer[0], 2);
    std::memcpy(&second, &ch2.buffer[2], 2);
    EXPECT_EQ(3, first);
    EXPECT_EQ(19, second);
    EXPECT_EQ(4u, ch2.slot.position);
    EXPECT_EQ(containers[4], mixer_->peaks[kCapturePeakBase + 1]);
}

// A capture stream's slot over its own buffer, with a node per channel.
struct StreamLayout
{
    ULONG channels;
    // Bytes per sample of one channel; the slot's blockAlign is channels * width.
    ULONG width;
    // The capture list, counted from kPlaybackLists, that channel 0's node joins; channel i joins
    // firstList + i.
    ULONG firstList;
    ULONG attachedMask; // bit i: channel i's node is on list firstList + i
    ULONG startOffset;
    ULONG running;
};

struct CaptureStream
{
    // Room for 17 frames plus 5 spare bytes, prefilled with 0xEE so that a byte written by one
    // path and not the other shows up in the buffer comparison.
    explicit CaptureStream(const StreamLayout& layout)
        : buffer(size_t(layout.channels) * layout.width * 17 + 5, 0xEE)
    {
        slot.channels = (USHORT)layout.channels;
        slot.blockAlign = (USHORT)(layout.channels * layout.width);
        slot.buffer = buffer.data();
        slot.bufferSize = (ULONG)buffer.size();
        slot.startOffset = layout.startOffset;
        slot.running = layout.running;
        // Every channel gets a bound node; attachedMask only decides which of them Enter puts on a
        // list.
        for (ULONG i = 0; i < layout.channels; ++i) {
            nodes[i].Bind(&slot, i);
        }
    }
    std::vector<UCHAR> buffer;
    WaveNodeSlot slot = {};
    // Sized by the capture lists, so a layout may have at most kCaptureLists channels.
    WaveNode nodes[kCaptureLists];
};

struct GroupCase
{
    const char* name;
    std::vector<StreamLayout> streams;
    ULONG deviceChannels; // 0: a dropout's silence
};

void PrintTo(const GroupCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureGroups : public ::testing::TestWithParam<GroupCase>
{
protected:
    // The streams' nodes entered on a mixer's capture lists, stream by stream.
    static void Enter(NodeMixer* mixer, const GroupCase& c,
                      std::vector<std::unique_ptr<CaptureStream>>& streams)
    {
        for (const StreamLayout& layout : c.streams) {
            streams.push_back(std::make_unique<CaptureStream>(layout));
            // Stops at the last capture list as well as at the channel count, so a stream wider
            // than the lists, like StreamWiderThanTheLists, gets nodes only on lists that exist.
            for (ULONG i = 0; i < layout.channels && layout.firstList + i < kCaptureLists; ++i) {
                if ((layout.attachedMask & (1u << i)) == 0) {
                    continue;
                }
                // Nodes go to the tail, so streams sharing a list keep their order; the per-node
                // reference walks each list in that order.
                StreamNode** head = &mixer->lists[0][kPlaybackLists + layout.firstList + i];
                while (*head != nullptr) {
                    head = &(*head)->next;
                }
                *head = &streams.back()->nodes[i];
            }
        }
    }
};

// Writing a wave stream's channels in one pass leaves every buffer, node pointer and slot
// count as one WriteCapture per node, list by list, does; over runs that follow each other.
TEST_P(CaptureGroups, MatchOneCallPerNode)
{
    const GroupCase& c = GetParam();
    // The two mixers get identical layouts. grouped takes one NodesWriteCaptureFrames call per
    // run; single takes one WriteCapture per node.
    auto grouped = std::make_unique<NodeMixer>();
    auto single = std::make_unique<NodeMixer>();
    std::vector<std::unique_ptr<CaptureStream>> groupedStreams;
    std::vector<std::unique_ptr<CaptureStream>> singleStreams;
    Enter(grouped.get(), c, groupedStreams);
    Enter(single.get(), c, singleStreams);
    NodesBeginTransfer(grouped.get(), 0);
    NodesBeginTransfer(single.get(), 0);
    // A frame is one 4-byte container per device channel. For a dropout, which has no source, 24
    // only sizes the containers generated.
    ULONG stride = c.deviceChannels != 0 ? c.deviceChannels * 4 : 24;
    const ULONG frameRuns[] = {5, 11, 7};
    // Each container steps by 0x0B0A09 and is shifted left 8 with a low byte of 1, so neighbouring
    // samples differ and a sample taken from the wrong place changes the buffer.
    ULONG value = 0x10203;
    for (ULONG frames : frameRuns) {
        std::vector<ULONG> containers;
        for (ULONG i = 0; i < frames * stride / 4; ++i, value += 0x0B0A09) {
            containers.push_back((value << 8) | 1);
        }
        const UCHAR* source =
            c.deviceChannels != 0 ? reinterpret_cast<const UCHAR*>(containers.data()) : nullptr;
        NodesWriteCaptureFrames(grouped.get(), 0, c.deviceChannels, source, frames, stride);
        for (ULONG list = 0; list < kCaptureLists; ++list) {
            // Lists past the device's channels read the mixer's zero bytes with stride 0, so every
            // frame repeats the same silent container.
            bool present = list < c.deviceChannels;
            for (StreamNode* node = single->lists[0][kPlaybackLists + list]; node != nullptr;
                 node = node->next) {
                node->WriteCapture(present ? source + 4 * list : single->zeroBytes + 4 * list, frames,
                                   present ? stride : 0);
            }
        }
        // Checked after every run, so the positions and counts carried from one run into the next
        // are compared too.
        for (size_t s = 0; s < groupedStreams.size(); ++s) {
            const CaptureStream& g = *groupedStreams[s];
            const CaptureStream& o = *singleStreams[s];
            ASSERT_EQ(o.buffer, g.buffer) << "stream " << s << " after " << frames << " frames";
            EXPECT_EQ(o.slot.framesWritten, g.slot.framesWritten);
            EXPECT_EQ(o.slot.startOffset, g.slot.startOffset);
            for (ULONG i = 0; i < c.streams[s].channels; ++i) {
                // Offsets are taken into each stream's own buffer, since the streams of the two
                // mixers write different buffers.
                EXPECT_EQ(o.nodes[i].pointer - o.buffer.data(), g.nodes[i].pointer - g.buffer.data())
                    << "stream " << s << " channel " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CaptureGroups,
    ::testing::Values(
        // streams: channels, width, first list, attached nodes, start offset, running
        GroupCase{"SixChannelsFromSixDeviceChannels", {{6, 2, 0, 0x3F, 0, 1}}, 6},
        GroupCase{"SixChannelsFromTwoDeviceChannels", {{6, 2, 0, 0x3F, 0, 1}}, 2},
        GroupCase{"DropoutSilence", {{6, 3, 0, 0x3F, 0, 1}}, 0},
        GroupCase{"PairOnListsTwoAndThree", {{2, 3, 2, 0x3, 0, 1}, {2, 4, 0, 0x3, 0, 1}}, 6},
        GroupCase{"PairBeyondTheDeviceChannels", {{2, 4, 4, 0x3, 0, 1}}, 2},
        GroupCase{"StreamWiderThanTheLists", {{4, 2, 3, 0xF, 0, 1}}, 6},
        GroupCase{"SecondChannelNodeMissing", {{3, 2, 0, 0x5, 0, 1}}, 6},
        GroupCase{"FirstChannelNodeMissing", {{3, 2, 0, 0x6, 0, 1}}, 6},
        GroupCase{"StreamStillDroppingPackets", {{6, 2, 0, 0x3F, 2, 1}}, 6},
        GroupCase{"StoppedStream", {{6, 2, 0, 0x3F, 0, 0}}, 6},
        GroupCase{"MonoStreamSharingAList", {{6, 2, 0, 0x3F, 0, 1}, {1, 2, 1, 0x1, 0, 1}}, 6}),
    [](const auto& info) { return std::string(info.param.name); });

class NodeEngineTest : public EngineFixture
{
};

// Attached through the engine while it streams: a render node's position moves by the frames
// each capture transfer counted, once per transfer; a capture node is written those frames and
// moves by them too.
TEST_F(NodeEngineTest, BankZeroNodesAdvanceByTheCapturedFrames)
{
    // 1 MiB each: 200 ms at 48000 Hz of 2-byte frames is 19200 bytes, far below it.
    MonoSlot render(1 << 20, 1);
    MonoSlot capture(1 << 20, 0);
    int notifies = 0;
    int captureNotifies = 0;
    // A captureless lambda that counts into the int its context points at; the capture slot reuses
    // it with its own counter.
    render.slot.notify = [](void* context) { ++*static_cast<int*>(context); };
    render.slot.notifyContext = &notifies;
    capture.slot.notify = render.slot.notify;
    capture.slot.notifyContext = &captureNotifies;
    NodeSet set;
    // Cleared before use. Bank 0's list 0 gets the render node, and the first capture list,
    // kPlaybackLists, gets the capture node.
    ClearNodeSet(&set);
    set.slots[0][0] = &render.node;
    set.slots[0][kPlaybackLists] = &capture.node;
    StreamEngine* engine = Engine();
    // EngineAttach is called between AcquireNodeSet and ReleaseNodeSet and must report 1.
    engine->AcquireNodeSet();
    ASSERT_EQ(1u, EngineAttach(engine, &set, 48000));
    engine->ReleaseNodeSet();
    RunMs(200);
    // The positions and notification counts are read inside one AcquirePackets/ReleasePackets
    // pair, then the set is detached with EngineDetachLocked.
    KIRQL oldIrql = engine->AcquirePackets();
    ULONG position = render.slot.position;
    ULONG capturePosition = capture.slot.position;
    int seen = notifies;
    int captureSeen = captureNotifies;
    engine->ReleasePackets(oldIrql);
    EngineDetachLocked(engine, &set);
    ASSERT_GT(seen, 0);
    // 48000 Hz: 48 frames per millisecond, 2 bytes each, over transfers of periodMs.
    EXPECT_EQ((ULONG)seen * 48 * engine->periodMs * 2, position);
    EXPECT_EQ(seen, captureSeen);
    EXPECT_EQ(position, capturePosition);
    // The written part of the capture buffer is not all zero, so frames reached it, not only a
    // position.
    EXPECT_NE(std::vector<UCHAR>(capturePosition, 0),
              std::vector<UCHAR>(capture.buffer.begin(), capture.buffer.begin() + capturePosition));
}

} // namespace
} // namespace SysTest
