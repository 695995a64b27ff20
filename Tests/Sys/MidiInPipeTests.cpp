// The MIDI IN pipe of a unit started through Plug and Play: packets routed by cable to every
// running capture ring (once each, with a notification per packet and ring) and to the
// parameter collector, malformed and foreign packets, pause against stop, a nearly full ring,
// a read with a partial packet, capture opens, and the restart after a failed read.
#include "Tests/Sys/MidiTestSupport.h"

#include <memory>
#include <string>

namespace SysTest {
namespace {

struct RouteCase
{
    const char* name;
    std::vector<UCHAR> packets;
    std::vector<UCHAR> bytes; // what each running ring receives
    int notifications;        // per running ring
};

class MidiInRouteTest : public MidiUnitFixture, public ::testing::WithParamInterface<RouteCase>
{
};

// Two running rings and one that never ran.
TEST_P(MidiInRouteTest, ReachesEveryRunningRingOnce)
{
    const RouteCase& c = GetParam();
    CountingCaptureStream streams[3];
    MidiCaptureRing* rings[3];
    for (int i = 0; i < 3; ++i) {
        rings[i] = MidiOpenCapture(&In()->capturePort, &streams[i]);
        ASSERT_NE(nullptr, rings[i]);
        MidiCaptureSetRunning(rings[i], i < 2);
    }
    DevicePackets(c.packets);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i < 2 ? c.bytes : std::vector<UCHAR>{}, ReadAll(rings[i])) << "ring " << i;
        EXPECT_EQ(i < 2 ? c.notifications : 0, streams[i].notifications.load()) << "ring " << i;
        MidiCloseCapture(&In()->capturePort, rings[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, MidiInRouteTest,
    ::testing::Values(RouteCase{"NoteOn", {0x09, 0x90, 0x40, 0x7F}, {0x90, 0x40, 0x7F}, 1},
                      RouteCase{"CableOneGoesToTheCollector", {0x19, 0x90, 0x40, 0x7F}, {}, 0},
                      RouteCase{"CableTwoIsDropped", {0x29, 0x90, 0x40, 0x7F}, {}, 0},
                      RouteCase{"ReservedCodesAreSkipped",
                                {0x00, 0x90, 0x40, 0x7F, 0x01, 0x90, 0x40, 0x7F, 0x0C, 0xC0, 0x05, 0x00},
                                {0xC0, 0x05},
                                1},
                      RouteCase{"SingleByteNotRealTime", {0x0F, 0xF0, 0x00, 0x00}, {}, 0},
                      RouteCase{"SingleByteRealTime", {0x0F, 0xFE, 0x00, 0x00}, {0xFE}, 1},
                      RouteCase{"CodeAndStatusDisagree", {0x08, 0x90, 0x40, 0x7F}, {}, 0},
                      RouteCase{"DataByteWithTopBit", {0x09, 0x90, 0xC0, 0x7F}, {}, 0},
                      RouteCase{"ExclusiveInPieces",
                                {0x04, 0xF0, 0x01, 0x02, 0x06, 0x03, 0xF7, 0x00},
                                {0xF0, 0x01, 0x02, 0x03, 0xF7},
                                2},
                      RouteCase{"SystemCommon",
                                {0x02, 0xF3, 0x05, 0x00, 0x03, 0xF2, 0x10, 0x20, 0x05, 0xF6, 0x00, 0x00},
                                {0xF3, 0x05, 0xF2, 0x10, 0x20, 0xF6},
                                3}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

class MidiInPipeTest : public MidiUnitFixture
{
protected:
    // Routes a read's bytes as the completion does.
    void Route(const std::vector<UCHAR>& data)
    {
        KIRQL irql;
        KeAcquireSpinLock(&In()->lock, &irql);
        MidiInRoutePacketsLocked(In(), data.data(), (ULONG)data.size());
        KeReleaseSpinLock(&In()->lock, irql);
    }
};

TEST_F(MidiInPipeTest, ARingWithThreeFreeBytesTakesATwoBytePacketOnly)
{
    CountingCaptureStream stream;
    MidiCaptureRing* ring = MidiOpenCapture(&In()->capturePort, &stream);
    ASSERT_NE(nullptr, ring);
    MidiCaptureSetRunning(ring, TRUE);
    KIRQL irql;
    KeAcquireSpinLock(&In()->lock, &irql);
    ring->read = 100;
    ring->write = 97; // 10237 bytes held: 3 free
    KeReleaseSpinLock(&In()->lock, irql);

    Route({0x09, 0x90, 0x40, 0x7F});
    EXPECT_EQ(0, stream.notifications.load());
    Route({0x0C, 0xC0, 0x05, 0x00});
    EXPECT_EQ(1, stream.notifications.load());
    EXPECT_EQ(99u, ring->write);
    MidiCloseCapture(&In()->capturePort, ring);
}

TEST_F(MidiInPipeTest, ASixByteReadHandlesOnePacket)
{
    CountingCaptureStream stream;
    MidiCaptureRing* ring = MidiOpenCapture(&In()->capturePort, &stream);
    ASSERT_NE(nullptr, ring);
    MidiCaptureSetRunning(ring, TRUE);
    Route({0x09, 0x90, 0x40, 0x7F, 0x09, 0x91});
    EXPECT_EQ((std::vector<UCHAR>{0x90, 0x40, 0x7F}), ReadAll(ring));
    EXPECT_EQ(1, stream.notifications.load());
    // An empty ring reads 0 bytes.
    UCHAR buffer[4];
    EXPECT_EQ(0u, MidiReadCapture(ring, buffer, sizeof(buffer)));
    MidiCloseCapture(&In()->capturePort, ring);
}

// A ring that stopped gets nothing until it runs again; what arrived meanwhile is not kept, and
// what its client had not read when it stopped goes with the stop.
TEST_F(MidiInPipeTest, AStoppedRingReceivesAgainOnceRunning)
{
    CountingCaptureStream stream;
    MidiCaptureRing* ring = MidiOpenCapture(&In()->capturePort, &stream);
    ASSERT_NE(nullptr, ring);
    DevicePackets({0x09, 0x90, 0x40, 0x7F}); // opened, not yet running
    MidiCaptureSetRunning(ring, TRUE);
    DevicePackets({0x08, 0x80, 0x40, 0x00});
    MidiCaptureSetRunning(ring, FALSE);
    DevicePackets({0x09, 0x91, 0x40, 0x7F});
    MidiCaptureSetRunning(ring, TRUE);
    DevicePackets({0x08, 0x81, 0x40, 0x00});
    EXPECT_EQ((std::vector<UCHAR>{0x81, 0x40, 0x00}), ReadAll(ring));
    MidiCloseCapture(&In()->capturePort, ring);
}

TEST_F(MidiInPipeTest, AFifthCaptureOpenIsRefusedAndACloseMakesRoom)
{
    CountingCaptureStream streams[kMidiMaxStreams + 1];
    MidiCaptureRing* rings[kMidiMaxStreams] = {};
    for (ULONG i = 0; i < kMidiMaxStreams; ++i) {
        rings[i] = MidiOpenCapture(&In()->capturePort, &streams[i]);
        ASSERT_NE(nullptr, rings[i]);
    }
    EXPECT_TRUE(UnitStreamsActive(Usb()));
    EXPECT_EQ(nullptr, MidiOpenCapture(&In()->capturePort, &streams[kMidiMaxStreams]));
    MidiCloseCapture(&In()->capturePort, rings[1]);
    rings[1] = MidiOpenCapture(&In()->capturePort, &streams[kMidiMaxStreams]);
    ASSERT_NE(nullptr, rings[1]);
    // The list keeps the open order: the reopened ring is the last one.
    EXPECT_EQ(rings[1], rings[3]->next);
    for (MidiCaptureRing* ring : rings) {
        MidiCloseCapture(&In()->capturePort, ring);
    }
    EXPECT_EQ(0u, In()->capturePort.openCount);
    EXPECT_FALSE(UnitStreamsActive(Usb()));
}

TEST_F(MidiInPipeTest, ACaptureOpenWithoutPoolIsRefusedAndCountsNothing)
{
    CountingCaptureStream stream;
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(nullptr, MidiOpenCapture(&In()->capturePort, &stream));
    Platform::PoolFailNextAllocations(0);
    EXPECT_EQ(0u, In()->capturePort.openCount);
    EXPECT_FALSE(UnitStreamsActive(Usb()));
}

// A stalled read stops reading; 100 ticks later the worker resets the pipe and reads again.
TEST_F(MidiInPipeTest, AFailedReadIsRestartedByTheWorker)
{
    CountingCaptureStream stream;
    MidiCaptureRing* ring = MidiOpenCapture(&In()->capturePort, &stream);
    ASSERT_NE(nullptr, ring);
    MidiCaptureSetRunning(ring, TRUE);
    Sim::Usb::Port& port = Sim::Pnp::PnpManager::UsbPort(*unit_->unit);
    // The fault meets the read submitted after the next completion.
    Controller().InjectFault(port, Sim::kTaloMidiInEndpoint, {Sim::Usb::FaultKind::Stall, 1, 0});
    DevicePackets({0x09, 0x90, 0x40, 0x7F});
    Machine().RunFor(2 * kMs);
    EXPECT_TRUE(In()->errorFlag);
    // The stalled endpoint fails every read until the pipe is reset: only the worker's restart
    // brings the bytes below back.
    Machine().RunFor(50 * kMs);
    EXPECT_TRUE(In()->errorFlag);
    EXPECT_LT(In()->watchdogTicks, kMidiWatchdogTicks);

    Machine().RunFor(3 * Sim::kSecond);
    EXPECT_FALSE(In()->errorFlag);
    EXPECT_EQ(0u, In()->watchdogTicks);
    DevicePackets({0x08, 0x80, 0x40, 0x00});
    EXPECT_EQ((std::vector<UCHAR>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}), ReadAll(ring));
    MidiCloseCapture(&In()->capturePort, ring);
}

} // namespace
} // namespace SysTest
