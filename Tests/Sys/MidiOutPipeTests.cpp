// The MIDI OUT pipe of a unit started through Plug and Play: what reaches the device's MIDI OUT
// jack, the full ring, sends while stopped or resume pending, render opens, and the restart
// after a failed transfer.
#include "Tests/Sys/MidiTestSupport.h"

namespace SysTest {
namespace {

class MidiOutPipeTest : public MidiUnitFixture
{
};

TEST_F(MidiOutPipeTest, BytesReachTheOutJackAtTheWireRate)
{
    UsbMidiEncoderState encoder = {};
    EXPECT_EQ(0u, SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F, 0x40, 0x00}, &encoder));
    Machine().RunFor(20 * kMs);
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));
    std::vector<Sim::MidiWireByte> played = Device().MidiOutJack();
    ASSERT_EQ(6u, played.size());
    const UCHAR expected[] = {0x90, 0x40, 0x7F, 0x90, 0x40, 0x00};
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(expected[i], played[i].byte);
        if (i > 0) {
            EXPECT_EQ(Sim::TaloMidi::kByteTime, played[i].time - played[i - 1].time);
        }
    }
}

// While the pipe sends nothing the ring fills; with 4 free slots a send consumes nothing. Once
// running again everything queued reaches the jack in order.
TEST_F(MidiOutPipeTest, AFullRingConsumesNothingAndDrainsAfterTheResume)
{
    MidiOutSetState(Out(), kMidiOutResumePending);
    std::vector<UCHAR> clocks(kMidiOutRingSlots + 100, 0xF8);
    UsbMidiEncoderState encoder = {};
    ULONG left = SendBytes(kMidiPortCable, clocks, &encoder);
    const ULONG accepted = kMidiOutRingSlots - 4;
    EXPECT_EQ(clocks.size() - accepted, left);
    EXPECT_EQ(accepted, MidiOutQueuedPackets(Out()));
    EXPECT_EQ(3u, SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder));

    MidiOutSetState(Out(), kMidiOutRunning);
    MidiOutKick(Out());
    Machine().RunFor(accepted * Sim::TaloMidi::kByteTime + 100 * kMs);
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));
    EXPECT_EQ(std::vector<UCHAR>(accepted, 0xF8), JackBytes());
}

TEST_F(MidiOutPipeTest, SentWhileStoppedIsLostWhileResumePendingIsKept)
{
    UsbMidiEncoderState encoder = {};
    MidiOutSetState(Out(), kMidiOutStopped);
    EXPECT_EQ(0u, SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder));
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));

    MidiOutResumePending(Usb());
    EXPECT_EQ(0u, SendBytes(kMidiPortCable, {0x80, 0x40, 0x00}, &encoder));
    Machine().RunFor(20 * kMs);
    EXPECT_EQ(1u, MidiOutQueuedPackets(Out()));
    EXPECT_TRUE(JackBytes().empty());

    MidiOutSetState(Out(), kMidiOutRunning);
    MidiOutKick(Out());
    Machine().RunFor(20 * kMs);
    EXPECT_EQ((std::vector<UCHAR>{0x80, 0x40, 0x00}), JackBytes());
}

TEST_F(MidiOutPipeTest, AFifthRenderOpenIsRefusedAndACloseMakesRoom)
{
    MidiOutPipe* pipe = nullptr;
    ULONG cable = 99;
    for (ULONG i = 0; i < kMidiMaxStreams; ++i) {
        ASSERT_EQ(1u, MidiOpenRender(&Out()->renderPort, &pipe, &cable));
        EXPECT_EQ(Out(), pipe);
        EXPECT_EQ(kMidiPortCable, cable);
    }
    EXPECT_TRUE(UnitStreamsActive(Usb()));
    EXPECT_EQ(0u, MidiOpenRender(&Out()->renderPort, &pipe, &cable));
    MidiCloseRender(&Out()->renderPort);
    EXPECT_EQ(1u, MidiOpenRender(&Out()->renderPort, &pipe, &cable));
    for (ULONG i = 0; i < kMidiMaxStreams; ++i) {
        MidiCloseRender(&Out()->renderPort);
    }
    // A close too many changes nothing.
    MidiCloseRender(&Out()->renderPort);
    EXPECT_EQ(0u, Out()->renderPort.openCount);
    EXPECT_FALSE(UnitStreamsActive(Usb()));
}

// A stalled transfer stops sending; the ring keeps collecting; 100 ticks later the worker resets
// the pipe, discards what waited, and sending works again.
TEST_F(MidiOutPipeTest, AFailedTransferIsRestartedByTheWorker)
{
    Sim::Usb::Port& port = Sim::Pnp::PnpManager::UsbPort(*unit_->unit);
    Controller().InjectFault(port, Sim::kTaloMidiOutEndpoint, {Sim::Usb::FaultKind::Stall, 1, 0});
    UsbMidiEncoderState encoder = {};
    SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder);
    Machine().RunFor(2 * kMs);
    EXPECT_TRUE(Out()->errorFlag);
    SendBytes(kMidiPortCable, {0x91, 0x40, 0x7F}, &encoder);
    EXPECT_EQ(1u, MidiOutQueuedPackets(Out()));
    // Before the watchdog's 100 ticks the pipe stays in error with its packet waiting.
    Machine().RunFor(50 * kMs);
    EXPECT_TRUE(Out()->errorFlag);
    EXPECT_LT(Out()->watchdogTicks, kMidiWatchdogTicks);
    EXPECT_EQ(1u, MidiOutQueuedPackets(Out()));

    Machine().RunFor(3 * Sim::kSecond);
    EXPECT_FALSE(Out()->errorFlag);
    EXPECT_EQ(0u, Out()->watchdogTicks);
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));
    EXPECT_TRUE(JackBytes().empty());

    SendBytes(kMidiPortCable, {0x92, 0x40, 0x7F}, &encoder);
    Machine().RunFor(20 * kMs);
    EXPECT_EQ((std::vector<UCHAR>{0x92, 0x40, 0x7F}), JackBytes());
}

// A transfer that the device took but that had not completed when the machine went to sleep is
// cancelled by the stop; what the device took is not sent again after the wake.
TEST_F(MidiOutPipeTest, ACancelledTransferTheDeviceTookIsNotSentAgain)
{
    Sim::Usb::Port& port = Sim::Pnp::PnpManager::UsbPort(*unit_->unit);
    Controller().InjectFault(port, Sim::kTaloMidiOutEndpoint,
                             {Sim::Usb::FaultKind::LateCompletion, 1, 500000});
    UsbMidiEncoderState encoder = {};
    SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder);
    Machine().RunFor(20 * kMs);
    EXPECT_EQ(1u, Out()->inFlight);
    ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
    EXPECT_EQ(0u, Out()->inFlight);
    ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
    SendBytes(kMidiPortCable, {0x80, 0x40, 0x00}, &encoder);
    Machine().RunFor(50 * kMs);
    EXPECT_EQ((std::vector<UCHAR>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}), JackBytes());
    EXPECT_FALSE(Out()->errorFlag);
}

} // namespace
} // namespace SysTest
