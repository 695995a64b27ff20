// The MIDI transport end to end on the simulated machine: a long mixed stream through the MIDI
// OUT pipe, the device's loopback cable and the MIDI IN pipe; the panel's exclusive traffic on
// cable 1 at the same time; a power-down and wake in the middle of a long exclusive message; a
// unit pulled out while MIDI flows.
#include "Shared/ControlCodes.h"
#include "Shared/DeviceParams.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/MidiTestSupport.h"

namespace SysTest {
namespace {

using Sim::ParamField;

// Notes, controllers, program changes, pitch bend, system common, real-time bytes between
// messages and on a three-byte boundary of an exclusive message, and an exclusive message of
// `exclusiveBytes` data bytes. Written without running status: what the loopback gives back.
std::vector<UCHAR> MixedStream(size_t exclusiveBytes)
{
    std::vector<UCHAR> bytes;
    for (UCHAR note = 0x30; note < 0x40; ++note) {
        bytes.insert(bytes.end(), {0x90, note, 0x64, 0xB0, 0x07, note, 0xF8, 0x80, note, 0x00});
    }
    bytes.insert(bytes.end(), {0xC5, 0x11, 0xE2, 0x00, 0x40, 0xF2, 0x01, 0x02, 0xF3, 0x04, 0xF6, 0xFA});
    bytes.push_back(0xF0);
    for (size_t i = 0; i < exclusiveBytes; ++i) {
        bytes.push_back(static_cast<UCHAR>(i & 0x7F));
        if (i == 1) {
            bytes.push_back(0xF8); // after F0 and two data bytes: nothing is held
        }
    }
    bytes.insert(bytes.end(), {0xF7, 0xFC, 0x91, 0x40, 0x7F});
    return bytes;
}

class MidiTransportTest : public MidiUnitFixture
{
public:
    using MidiUnitFixture::Usb;

protected:
    void SetUp() override
    {
        MidiUnitFixture::SetUp();
        Device().SetLoopback(true);
        ring_ = MidiOpenCapture(&In()->capturePort, &stream_);
        ASSERT_NE(nullptr, ring_);
        MidiCaptureSetRunning(ring_, TRUE);
    }
    void TearDown() override
    {
        if (ring_ != nullptr) {
            MidiCloseCapture(&In()->capturePort, ring_);
        }
        MidiUnitFixture::TearDown();
    }

public:
    // Sends the bytes in pieces of `piece`, as a render stream's writes would.
    void SendInPieces(const std::vector<UCHAR>& bytes, size_t piece)
    {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t length = std::min(piece, bytes.size() - at);
            EXPECT_EQ(
                0u, SendBytes(kMidiPortCable, {bytes.begin() + at, bytes.begin() + at + length}, &encoder_));
        }
    }

protected:
    DeviceParamStateReply Param(ULONG command, ULONG p1 = 0, ULONG p2 = 0)
    {
        DeviceParamStateReply reply = {};
        reply.request.command = command;
        reply.request.param1 = p1;
        reply.request.param2 = p2;
        ULONG bytes = command == PARAM_READ_STATE    ? kParamRequestStateBytes
                      : command == PARAM_READ_LEVELS ? kParamRequestLevelsBytes
                                                     : kParamRequestBytes;
        UserResult result = UserIoctl(Process64(), 1, IOCTL_PARAM_REQUEST, &reply, bytes, bytes);
        EXPECT_TRUE(result.ok) << result.error;
        return reply;
    }

    CountingCaptureStream stream_;
    MidiCaptureRing* ring_ = nullptr;
    UsbMidiEncoderState encoder_ = {};
};

TEST_F(MidiTransportTest, ALongMixedStreamComesBackThroughTheLoopbackByteExact)
{
    std::vector<UCHAR> stream = MixedStream(3000);
    // Running status on the way out: the loopback gives every status back.
    std::vector<UCHAR> sent = {0x90, 0x20, 0x01, 0x21, 0x02};
    std::vector<UCHAR> expected = {0x90, 0x20, 0x01, 0x90, 0x21, 0x02};
    sent.insert(sent.end(), stream.begin(), stream.end());
    expected.insert(expected.end(), stream.begin(), stream.end());
    SendInPieces(sent, 97);
    // The wire takes a byte every 320 us: the stream needs about a second and a half.
    uint64_t wire = expected.size() * Sim::TaloMidi::kByteTime;
    Machine().RunFor(wire / 2);
    std::vector<UCHAR> received = ReadAll(ring_);
    EXPECT_LT(received.size(), expected.size()); // still on the wire
    EXPECT_GT(received.size(), expected.size() / 3);
    Machine().RunFor(wire);
    std::vector<UCHAR> rest = ReadAll(ring_);
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(expected, received);
    EXPECT_EQ(expected, JackBytes());
    EXPECT_EQ(0u, MidiOutQueuedPackets(Out()));
    EXPECT_EQ(0u, Device().PendingToHost());
}

// Parameter writes, a change at the unit, metering and dumps on cable 1 while a long stream
// flows on cable 0: neither disturbs the other.
TEST_F(MidiTransportTest, PanelTrafficOnCableOneFlowsBesideCableZero)
{
    std::vector<UCHAR> stream = MixedStream(2500);
    SendInPieces(stream, 128);
    Param(PARAM_READ_STATE);

    Param(PARAM_SET_SENS, 1, 80);
    Param(PARAM_SET_METERING, 1);
    Machine().RunFor(100 * kMs);
    EXPECT_EQ(80u, unit_->memory->Value(ParamField::Sens1));
    EXPECT_TRUE(unit_->memory->MeteringOn());

    ASSERT_TRUE(unit_->memory->TurnKnob(ParamField::Gate0, 33));
    Machine().RunFor(20 * kMs);
    DeviceParamStateReply state = Param(PARAM_READ_STATE);
    EXPECT_EQ(33u, state.state.channels[0].gate);
    EXPECT_NE(0u, state.state.changeFlags & CHANGE_LEVELS);

    Param(PARAM_REQUEST_DUMP);
    Param(PARAM_SET_METERING, 0);
    std::vector<UCHAR> received;
    for (int i = 0; i < 40 && received.size() < stream.size(); ++i) {
        Machine().RunFor(50 * kMs);
        std::vector<UCHAR> more = ReadAll(ring_);
        received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(stream, received);
    EXPECT_EQ(stream, JackBytes());
    Sim::ParamCounters counters = unit_->memory->Counters();
    EXPECT_EQ(0u, counters.RejectedTotal());
    EXPECT_GE(counters.answered, 2u); // the start's dump and the one asked for
    EXPECT_EQ(0u, Device().DroppedCableBytes());
}

// The machine sleeps while a long exclusive message is on the wire: what was sent before is
// not lost, the pipes resume after D0, and the rest of the message follows.
TEST_F(MidiTransportTest, PowerDownAndWakeInTheMiddleOfALongExclusive)
{
    std::vector<UCHAR> message = {0xF0};
    for (size_t i = 0; i < 4000; ++i) {
        message.push_back(static_cast<UCHAR>((i * 7) & 0x7F));
    }
    message.push_back(0xF7);
    size_t half = message.size() / 2;
    SendInPieces({message.begin(), message.begin() + half}, 200);
    Machine().RunFor(200 * kMs);

    ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
    EXPECT_EQ(kMidiOutStopped, Out()->state);
    Machine().RunFor(800 * kMs);
    ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
    EXPECT_EQ(kMidiOutRunning, Out()->state);
    SendInPieces({message.begin() + half, message.end()}, 200);

    std::vector<UCHAR> received;
    for (int i = 0; i < 60 && received.size() < message.size(); ++i) {
        Machine().RunFor(50 * kMs);
        std::vector<UCHAR> more = ReadAll(ring_);
        received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(message, received);
    EXPECT_EQ(message, JackBytes());
}

// Pulled out while the loopback carries a long message and reads and transfers are in flight:
// no crash, the unit goes, and nothing of the driver is left.
TEST_F(MidiTransportTest, AUnitPulledOutWhileMidiFlowsLeavesNothing)
{
    SendInPieces(MixedStream(3000), 256);
    Machine().RunFor(300 * kMs);
    EXPECT_GT(ReadAll(ring_).size(), 0u);
    MidiCloseCapture(&In()->capturePort, ring_);
    ring_ = nullptr;
    UnplugUnit(*unit_);
    Machine().RunFor(100 * kMs);
    EXPECT_EQ(nullptr, Adapter(*unit_));
    EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
}

// Two senders on two cables from their own threads, and the capture read from a third, with the
// pipes' completions on their processors: the stream on cable 0 comes back whole, and every
// dump request on cable 1 reaches the unit intact and is answered.
using MidiTransportConcurrency = MidiTransportTest;

struct SenderContext
{
    MidiTransportConcurrency* test;
    std::vector<UCHAR> stream;
};

TEST_F(MidiTransportConcurrency, TwoCablesFromTwoThreadsStayApart)
{
    SenderContext port{this, MixedStream(1500)};
    SenderContext panel{this, {}};
    Sim::ParamCounters before = unit_->memory->Counters();
    HANDLE threads[2];
    threads[0] = TestSupport::StartSystemThread(
        [](PVOID context) {
            auto* c = static_cast<SenderContext*>(context);
            for (size_t at = 0; at < c->stream.size(); at += 50) {
                size_t length = std::min<size_t>(50, c->stream.size() - at);
                c->test->SendInPieces({c->stream.begin() + at, c->stream.begin() + at + length}, 50);
                LARGE_INTEGER delay;
                delay.QuadPart = -2 * (LONGLONG)kMs;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &port);
    threads[1] = TestSupport::StartSystemThread(
        [](PVOID context) {
            auto* c = static_cast<SenderContext*>(context);
            for (int i = 0; i < 20; ++i) {
                DeviceParamRequestDump(&c->test->Usb()->paramBlock);
                LARGE_INTEGER delay;
                delay.QuadPart = -3 * (LONGLONG)kMs;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &panel);
    std::vector<UCHAR> received;
    for (int i = 0; i < 100 && received.size() < port.stream.size(); ++i) {
        Machine().RunFor(20 * kMs);
        std::vector<UCHAR> more = ReadAll(ring_);
        received.insert(received.end(), more.begin(), more.end());
    }
    for (HANDLE thread : threads) {
        TestSupport::JoinSystemThread(thread);
    }
    Machine().RunFor(100 * kMs);
    EXPECT_EQ(port.stream, received);
    Sim::ParamCounters after = unit_->memory->Counters();
    EXPECT_EQ(before.answered + 20, after.answered);
    EXPECT_EQ(0u, after.RejectedTotal());
}

} // namespace
} // namespace SysTest
