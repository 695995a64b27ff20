// Low-latency mode driven by hand: the lateness rule of the ASIO output at its boundary and
// across the frame counter's wrap, a client that writes nothing leaving the WDM mix, the ASIO
// output added on top of it, and the early capture that takes a packet only once the next one
// has started to arrive.
#include "Sys/sysw10/DriverGlobals.h"
#include "Tests/Sys/CaptureDrive.h"
#include "Tests/Sys/EngineFixture.h"
#include "Tests/Sys/PathTestNodes.h"

#include <optional>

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

// Streaming in low-latency mode with an ASIO session whose client always has output ready:
// the early capture hands the bank-1 capture node the device's count without a gap, the output
// starts, every due packet is filled in time (no late packet, no halt) and the device plays the
// WDM stream with the ASIO output added.
class LowLatencyStreaming : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        GlobalSettings* settings = g_Driver.settings;
        ASSERT_NE(nullptr, settings);
        settings->active.asioLL2 = 1;
        settings->requested.asioLL2 = 1;
    }
    void TearDown() override
    {
        g_Driver.settings->active.asioLL2 = 0;
        g_Driver.settings->requested.asioLL2 = 0;
        EngineFixture::TearDown();
    }
};

TEST_F(LowLatencyStreaming, EarlyCaptureAndOutputKeepUpWithTheDevice)
{
    LowLatencySink sink;
    sink.available = 1u << 30;
    StreamEngine* engine = Engine();
    engine->asioLowLatency = &sink;
    CountingCheckNode wdmCapture(0);
    CountingCheckNode asioCapture(0);
    ConstantNode wdmOutput(0x100);
    ConstantNode asioOutput(0x20);
    NodeSet set;
    ClearNodeSet(&set);
    set.slots[0][kPlaybackLists] = &wdmCapture;
    set.slots[1][kPlaybackLists] = &asioCapture;
    set.slots[0][1] = &wdmOutput;
    set.slots[1][1] = &asioOutput;
    engine->AcquireNodeSet();
    ASSERT_EQ(1u, EngineAttach(engine, &set, 48000));
    engine->ReleaseNodeSet();
    EXPECT_EQ(1u, engine->lowLatency);
    Machine().RunFor(2 * Sim::kSecond);
    KIRQL oldIrql = engine->AcquirePackets();
    uint64_t wdmFrames = wdmCapture.Frames();
    uint64_t asioFrames = asioCapture.Frames();
    ULONG started = engine->outputStarted;
    engine->ReleasePackets(oldIrql);
    std::optional<int32_t> played =
        Station().Analog().PlayedSample(1, Station().Analog().PlayedFrames().back().frame);
    EngineDetachLocked(engine, &set);
    engine->asioLowLatency = nullptr;
    EXPECT_EQ(0, Read(&engine->restarts));
    EXPECT_EQ(0u, sink.stopped);
    EXPECT_EQ(1u, started);
    EXPECT_EQ(0u, wdmCapture.errors);
    EXPECT_EQ(0u, asioCapture.errors) << asioCapture.firstError;
    EXPECT_GT(wdmFrames, 48000u);
    // The early copy runs ahead of the completions, by at most the transfers in flight.
    EXPECT_GE(asioFrames + 48 * engine->periodMs, wdmFrames);
    EXPECT_LE(asioFrames, wdmFrames + 48 * engine->periodMs * engine->periodCount);
    EXPECT_GT(sink.consumed, 48000u);
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(0x120, *played);
}

// A client that stalls and then hands over output after the device has passed the first
// unfilled packet: the packet is late, the shared buffer is marked driver-stopped, the engine
// halts and restarts about 100 ticks later.
TEST_F(LowLatencyStreaming, OutputAfterTheDevicePassedItsPacketHaltsAndRestarts)
{
    LowLatencySink sink;
    sink.available = 1u << 30;
    StreamEngine* engine = Engine();
    engine->asioLowLatency = &sink;
    ConstantNode asioOutput(0x20);
    NodeSet set;
    ClearNodeSet(&set);
    set.slots[1][0] = &asioOutput;
    engine->AcquireNodeSet();
    ASSERT_EQ(1u, EngineAttach(engine, &set, 48000));
    engine->ReleaseNodeSet();
    RunMs(300);
    ASSERT_EQ(0u, sink.stopped);
    KIRQL oldIrql = engine->AcquirePackets();
    sink.available = 0;
    engine->ReleasePackets(oldIrql);
    // The device plays on until it is past the first frame of the first unfilled transfer (the
    // client may have filled a few transfers ahead).
    RunMs(30);
    LONG behind = 0;
    for (int i = 0; i < 200 && behind < 2; ++i) {
        RunMs(1);
        oldIrql = engine->AcquirePackets();
        EngineTransfer* first = engine->firstToFill;
        behind = first != nullptr && first->filled == 0
                     ? FrameDistance(CurrentFrame(engine->usbDevice), first->expectedFrame)
                     : 0;
        engine->ReleasePackets(oldIrql);
    }
    ASSERT_GE(behind, 2);
    EXPECT_EQ(0, Read(&engine->halted));
    oldIrql = engine->AcquirePackets();
    sink.available = 1u << 30;
    engine->ReleasePackets(oldIrql);
    RunMs(3);
    EXPECT_EQ(1u, sink.stopped);
    EXPECT_EQ(1, Read(&engine->halted));
    uint64_t restarted = 0;
    for (int i = 0; i < 200 && restarted == 0; ++i) {
        RunMs(1);
        restarted = Read(&engine->restarts) != 0 ? Machine().Now() : 0;
    }
    EXPECT_NE(0u, restarted);
    RunMs(300);
    EXPECT_EQ(0, Read(&engine->halted));
    EXPECT_EQ(1, Read(&engine->restarts));
    EngineDetachLocked(engine, &set);
    engine->asioLowLatency = nullptr;
}

} // namespace
} // namespace SysTest
