// The MIDI OUT pipe of a unit started through Plug and Play: what reaches the device's MIDI OUT
// jack, the full ring, sends while stopped or resume pending, render opens, and the restart
// after a failed transfer.
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/MidiTestSupport.h"

namespace SysTest {
namespace {

class MidiOutPipeTest : public MidiUnitFixture
{
public:
    using MidiUnitFixture::Out;

protected:
    // The panel flips "MIDI IN lite" through the settings requests; answers the new value.
    ULONG FlipMidiInLite()
    {
        SettingsRequest request = {};
        EXPECT_TRUE(
            UserIoctl(Process64(), 1, IOCTL_SETTINGS_GET, &request, sizeof(request), sizeof(request)).ok);
        request.settings.midiInLite = request.settings.midiInLite != 0 ? 0 : 1;
        EXPECT_TRUE(
            UserIoctl(Process64(), 1, IOCTL_SETTINGS_SET, &request, sizeof(request), sizeof(request)).ok);
        return request.settings.midiInLite;
    }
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
    EXPECT_EQ(0u, SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder, 0));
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

// One note in flight and one waiting when the machine sleeps (the ring also takes the
// power-down's metering-off message); a byte and a cable-1 message sent while the unit is down
// are dropped, and say so; after the wake the waiting note follows the first.
TEST_F(MidiOutPipeTest, ASendWhilePoweredDownDropsOnlyItsOwnBytes)
{
    Sim::Usb::Port& port = Sim::Pnp::PnpManager::UsbPort(*unit_->unit);
    Controller().InjectFault(port, Sim::kTaloMidiOutEndpoint, {Sim::Usb::FaultKind::LateCompletion, 1, 5000});
    UsbMidiEncoderState encoder = {};
    SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder);
    SendBytes(kMidiPortCable, {0x80, 0x40, 0x00}, &encoder);
    EXPECT_EQ(1u, Out()->inFlight);
    EXPECT_EQ(1u, MidiOutQueuedPackets(Out()));
    ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
    EXPECT_EQ(kMidiOutStopped, Out()->state);

    EXPECT_EQ(0u, SendBytes(kMidiPortCable, {0xF8}, &encoder, 0));
    UsbMidiEncoderState paramEncoder = {};
    const UCHAR message[] = {0xF0, 0x41, 0x10, 0xF7};
    EXPECT_FALSE(Out()->exclusiveSender.SendExclusive(message, sizeof(message), &paramEncoder));
    ULONG waiting = MidiOutQueuedPackets(Out());
    EXPECT_GE(waiting, 1u);

    ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
    Machine().RunFor(50 * kMs);
    EXPECT_EQ((std::vector<UCHAR>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}), JackBytes());
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));
}

// A MIDI application plays while the panel switches "MIDI IN lite" eight times (each selection
// held 1.5 ms on the bus): the re-selections keep the OUT ring, and every note, those written
// during a selection included, reaches the jack in order.
TEST_F(MidiOutPipeTest, NotesWrittenAcrossAlternateChangesAllReachTheJackInOrder)
{
    struct Player
    {
        MidiOutPipeTest* test;
        std::vector<UCHAR> sent;
    } player{this, {}};
    for (int i = 0; i < 120; ++i) {
        UCHAR note = static_cast<UCHAR>(0x30 + i / 2);
        if (i % 2 == 0) {
            player.sent.insert(player.sent.end(), {0x90, note, 0x64});
        } else {
            player.sent.insert(player.sent.end(), {0x80, note, 0x00});
        }
    }
    Controller().InjectFault(Sim::Pnp::PnpManager::UsbPort(*unit_->unit), 0x00,
                             {Sim::Usb::FaultKind::LateCompletion, 1000, 1500});
    HANDLE thread = TestSupport::StartSystemThread(
        [](PVOID context) {
            auto* p = static_cast<Player*>(context);
            MidiOutPipe* pipe = nullptr;
            ULONG cable = 0;
            // An open render stream holds the 1 ms timer resolution.
            MidiOpenRender(&p->test->Out()->renderPort, &pipe, &cable);
            UsbMidiEncoderState encoder = {};
            for (size_t at = 0; at < p->sent.size(); at += 3) {
                ULONG count = 3;
                MidiOutSend(pipe, cable, p->sent.data() + at, &count, &encoder);
                LARGE_INTEGER delay;
                delay.QuadPart = -(LONGLONG)kMs;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
            MidiCloseRender(&p->test->Out()->renderPort);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &player);
    for (int i = 0; i < 8; ++i) {
        Machine().RunFor(9 * kMs);
        EXPECT_EQ(FlipMidiInLite(), Usb()->midiAlternate);
    }
    TestSupport::JoinSystemThread(thread);
    Machine().RunFor(200 * kMs);
    EXPECT_EQ(player.sent, JackBytes());
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));
}

// "MIDI IN lite" changed while the unit is in D3: nothing is selected on the sleeping device;
// the wake selects the new alternate, and MIDI flows on it.
TEST_F(MidiOutPipeTest, AnAlternateChangedWhilePoweredDownIsSelectedAtTheWake)
{
    ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
    ASSERT_EQ(1u, FlipMidiInLite());
    EXPECT_EQ(0u, unit_->station->SelectedAlternate(2)) << "selected on a device in D3";
    ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
    EXPECT_EQ(1u, unit_->station->SelectedAlternate(2));
    EXPECT_EQ(1u, Usb()->midiAlternate);
    UsbMidiEncoderState encoder = {};
    SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder);
    Machine().RunFor(20 * kMs);
    EXPECT_EQ((std::vector<UCHAR>{0x90, 0x40, 0x7F}), JackBytes());
}

// The watchdog's restart signal can outlive the worker when a stop ends the worker first (the
// stop's end event wins the wait); the stop clears the error. The next worker start finds the
// signal: it leaves the healthy pipe and its ring alone.
TEST_F(MidiOutPipeTest, ARestartSignalLeftFromBeforeAStopLeavesAHealthyRingAlone)
{
    Sim::Usb::Port& port = Sim::Pnp::PnpManager::UsbPort(*unit_->unit);
    Controller().InjectFault(port, Sim::kTaloMidiOutEndpoint, {Sim::Usb::FaultKind::LateCompletion, 1, 5000});
    UsbMidiEncoderState encoder = {};
    SendBytes(kMidiPortCable, {0x90, 0x40, 0x7F}, &encoder);
    SendBytes(kMidiPortCable, {0x80, 0x40, 0x00}, &encoder);
    ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
    EXPECT_FALSE(Usb()->midiWorkerStarted);
    // The watchdog's signal, set as the stop ended the worker.
    WorkerThreadSignal(&Usb()->midiWorker, 1);
    ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
    Machine().RunFor(50 * kMs);
    EXPECT_EQ((std::vector<UCHAR>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}), JackBytes());
    EXPECT_FALSE(Out()->errorFlag);
}

// A cable-1 message that finds room for only part of itself in a nearly full ring is not queued:
// the unit never sees it torn (a torn one would also spoil the message after it).
TEST_F(MidiOutPipeTest, ACableOneMessageGoesWholeOrNotAtAll)
{
    MidiOutSetState(Out(), kMidiOutResumePending);
    const ULONG clocks = kMidiOutRingSlots - 4 - 3; // room left for three packets
    UsbMidiEncoderState encoder = {};
    EXPECT_EQ(0u, SendBytes(kMidiPortCable, std::vector<UCHAR>(clocks, 0xF8), &encoder));
    Sim::ParamCounters before = unit_->memory->Counters();
    DeviceParamRequestDump(&Usb()->paramBlock);
    EXPECT_EQ(clocks, MidiOutQueuedPackets(Out()));

    MidiOutSetState(Out(), kMidiOutRunning);
    MidiOutKick(Out());
    Machine().RunFor(clocks * Sim::TaloMidi::kByteTime + 100 * kMs);
    DeviceParamRequestDump(&Usb()->paramBlock);
    Machine().RunFor(100 * kMs);
    Sim::ParamCounters after = unit_->memory->Counters();
    EXPECT_EQ(0u, after.RejectedTotal());
    EXPECT_EQ(before.answered + 1, after.answered);
}

} // namespace
} // namespace SysTest
