// Low-latency mode driven by hand: the lateness rule of the ASIO output at its boundary and
// across the frame counter's wrap, a client that writes nothing leaving the WDM mix, the ASIO
// output added on top of it, and the early capture that takes a packet only once the next one
// has started to arrive.
#include "Tests/Sys/CaptureDrive.h"
#include "Tests/Sys/EngineFixture.h"
#include "Tests/Sys/PathTestNodes.h"

namespace SysTest {
namespace {

// The ASIO session's low-latency side: a state, frames the client wrote, what was consumed.
class LowLatencySink final : public IAsioLowLatencySink
{
public:
    ULONG SessionState() override { return state; }
    ULONG OutputFramesAvailable() override { return available; }
    void ConsumeOutput(ULONG frames) override
    {
        consumed += frames;
        available -= frames < available ? frames : available;
    }
    void MarkDriverStopped() override { ++stopped; }
    ULONG state = 4;
    ULONG available = 0;
    ULONG consumed = 0;
    ULONG stopped = 0;
};

class LowLatency : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_TRUE(drive_.Prepare(Engine(), 48000, 1, 0, true));
        Engine()->lowLatency = 1;
        Engine()->asioLowLatency = &sink_;
    }
    void TearDown() override
    {
        Engine()->asioLowLatency = nullptr;
        drive_.UnlinkAll();
        drive_.Release();
        EngineFixture::TearDown();
    }
    // Runs `body` at DISPATCH_LEVEL under the packet lock, as the paths do.
    template <typename Body> auto Locked(Body body)
    {
        KIRQL oldIrql = Engine()->AcquirePackets();
        auto result = body();
        Engine()->ReleasePackets(oldIrql);
        return result;
    }
    // One playback transfer of 48 frames on the queue (rendered from the bank-0 nodes).
    EngineTransfer* QueuePlayback(ULONG expectedFrame)
    {
        StreamEngine* engine = Engine();
        EngineTransfer* transfer = Locked([&] {
            EngineTransfer* tail = engine->playbackTail;
            SendPlayback(engine, 48);
            return engine->playbackTail != tail ? engine->playbackTail : nullptr;
        });
        if (transfer != nullptr) {
            transfer->expectedFrame = expectedFrame;
        }
        return transfer;
    }
    ULONG Container(EngineTransfer* transfer, ULONG frame, ULONG channel)
    {
        ULONG value;
        std::memcpy(&value, static_cast<UCHAR*>(transfer->record->buffer) + frame * 16 + channel * 4, 4);
        return value;
    }

    CaptureDrive drive_;
    LowLatencySink sink_;
};

struct LateCase
{
    ULONG packetFrame;
    ULONG current;
    bool late;
};

// The next packet to fill is late once its bus frame is behind the current one; a packet of the
// current frame is not. The rule holds across the 32-bit frame counter's wrap.
TEST_F(LowLatency, APacketBehindTheCurrentFrameIsLate)
{
    const LateCase cases[] = {
        {1000, 999, false},     {1000, 1000, false},     {1000, 1001, true},
        {0xFFFFFFFF, 0, true},  {0, 0xFFFFFFFF, false},  {0xFFFFFFFE, 0xFFFFFFFF, true},
        {5, 0xFFFFFFF0, false}, {1000, 1000 + 40, true},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packetFrame << " at " << c.current);
        EngineTransfer* transfer = QueuePlayback(c.packetFrame);
        ASSERT_NE(nullptr, transfer);
        Engine()->firstToFill = transfer;
        sink_.available = 10;
        ULONG ready = Locked([&] { return OutputReady(Engine(), c.current); });
        EXPECT_EQ(c.late ? 0u : 1u, ready);
        EXPECT_EQ(c.late ? 0u : 10u, transfer->filled);
        Locked([&] {
            EmptyQueues(Engine());
            return 0;
        });
    }
}

// A client that writes nothing: the output finds no frames, answers 1, and the transfer keeps
// what the WDM streams put into it. Frames the client wrote are added on top and clipped, and
// only as many as it wrote are consumed.
TEST_F(LowLatency, TheAsioOutputIsAddedToTheWdmMix)
{
    ConstantNode wdm(0x100000);
    ConstantNode asio(0x7F0000);
    drive_.Link(0, 0, &wdm);
    drive_.Link(1, 0, &asio);
    EngineTransfer* transfer = QueuePlayback(2000);
    ASSERT_NE(nullptr, transfer);
    ASSERT_EQ(transfer, Engine()->firstToFill);
    sink_.available = 0;
    EXPECT_EQ(1u, Locked([&] { return OutputReady(Engine(), 2000); }));
    EXPECT_EQ(0u, transfer->filled);
    for (ULONG f = 0; f < 48; ++f) {
        ASSERT_EQ(0x10000000u, Container(transfer, f, 0)) << f;
    }
    sink_.available = 20;
    EXPECT_EQ(1u, Locked([&] { return OutputReady(Engine(), 2000); }));
    EXPECT_EQ(20u, transfer->filled);
    EXPECT_EQ(20u, sink_.consumed);
    for (ULONG f = 0; f < 48; ++f) {
        ASSERT_EQ(f < 20 ? 0x7FFFFF00u : 0x10000000u, Container(transfer, f, 0)) << f;
        ASSERT_EQ(0u, Container(transfer, f, 1)) << f;
    }
    // The rest fills the transfer, which is then done; the next has not been queued.
    sink_.available = 100;
    EXPECT_EQ(1u, Locked([&] { return OutputReady(Engine(), 2000); }));
    EXPECT_EQ(48u, transfer->filled);
    EXPECT_EQ(48u, sink_.consumed);
    EXPECT_EQ(nullptr, Engine()->firstToFill);
}

// A late output marks the shared buffer driver-stopped and halts the engine.
TEST_F(LowLatency, ALateOutputReadyStopsTheDriverSide)
{
    ULONG now = CurrentFrame(Engine()->usbDevice);
    EngineTransfer* transfer = QueuePlayback(now - 1);
    ASSERT_NE(nullptr, transfer);
    sink_.available = 10;
    EXPECT_EQ(1u, AsioOutputReady(Engine()));
    EXPECT_EQ(1u, sink_.stopped);
    EXPECT_EQ(1, Read(&Engine()->halted));
}

// The early capture copies a packet to the bank-1 capture nodes only once the next packet (for
// the last one: the next queued transfer's first) has started to arrive; it takes the frames
// that arrived, and a completed transfer's packets by their lengths.
TEST_F(LowLatency, TheEarlyCaptureTakesAPacketOnceTheNextHasStarted)
{
    StreamEngine* engine = Engine();
    RecordingNode recorder;
    drive_.Link(1, kPlaybackLists, &recorder);
    EngineTransfer* transfers[2];
    for (EngineTransfer*& transfer : transfers) {
        LONG index = TransferSetTake(&engine->captureSet);
        ASSERT_GE(index, 0);
        transfer = &engine->capture[index];
        transfer->packets = 8;
        transfer->copiedPackets = 0;
        transfer->expectedFrame = 500;
        RtlZeroMemory(transfer->record->buffer, 8 * engine->captureMaxPacket);
        RtlZeroMemory(transfer->record->urb, GET_ISO_URB_SIZE(8));
        Locked([&] {
            QueueAppend(&engine->captureHead, &engine->captureTail, transfer);
            return 0;
        });
    }
    // Frame f of packet p of a transfer arrives: its containers' lowest bytes become non-zero.
    auto arrive = [&](EngineTransfer* transfer, ULONG packet, ULONG frames) {
        UCHAR* data = static_cast<UCHAR*>(transfer->record->buffer) + packet * engine->captureMaxPacket;
        for (ULONG f = 0; f < frames; ++f) {
            for (ULONG c = 0; c < 6; ++c) {
                ULONG value = ((packet * 100 + f) << 8) | 1;
                std::memcpy(data + f * 24 + c * 4, &value, 4);
            }
        }
    };
    auto early = [&](EngineTransfer* transfer, BOOLEAN completed) {
        ULONG total = 0;
        ULONG done = Locked([&] { return EarlyCapture(engine, transfer, completed, &total); });
        return std::pair<ULONG, ULONG>(done, total);
    };
    arrive(transfers[0], 0, 6);
    EXPECT_EQ(std::make_pair(0u, 0u), early(transfers[0], FALSE));
    EXPECT_TRUE(recorder.values.empty());
    // Packet 1 has started: packet 0 is taken whole, packet 1 waits for packet 2.
    arrive(transfers[0], 1, 1);
    EXPECT_EQ(std::make_pair(0u, 6u), early(transfers[0], FALSE));
    EXPECT_EQ(6u, recorder.values.size());
    EXPECT_EQ(1u, transfers[0]->copiedPackets);
    arrive(transfers[0], 1, 6);
    for (ULONG p = 2; p < 8; ++p) {
        arrive(transfers[0], p, 6);
    }
    // The last packet waits for the next transfer's first.
    EXPECT_EQ(std::make_pair(0u, 36u), early(transfers[0], FALSE));
    EXPECT_EQ(7u, transfers[0]->copiedPackets);
    arrive(transfers[1], 0, 1);
    EXPECT_EQ(std::make_pair(1u, 6u), early(transfers[0], FALSE));
    ASSERT_EQ(48u, recorder.values.size());
    for (ULONG i = 0; i < 48; ++i) {
        EXPECT_EQ((((i / 6) * 100 + i % 6) << 8) | 1, recorder.values[i]) << i;
    }
    // A completed transfer goes by its packets' lengths, the last one without a successor.
    _URB_ISOCH_TRANSFER& iso = transfers[1]->record->urb->UrbIsochronousTransfer;
    for (ULONG p = 0; p < 8; ++p) {
        iso.IsoPacket[p].Length = 6 * 24;
        arrive(transfers[1], p, 6);
    }
    EXPECT_EQ(std::make_pair(1u, 48u), early(transfers[1], TRUE));
    Locked([&] {
        EmptyQueues(engine);
        return 0;
    });
    for (EngineTransfer* transfer : transfers) {
        TransferSetRelease(&engine->captureSet, transfer->index);
    }
}

} // namespace
} // namespace SysTest
