// Isochronous transfers on the simulated bus: ASAP chaining, capture data written as the
// microframes pass, playback data read at each packet's bus time, cancellation, unplugging,
// faults and the device's clock.
#include "Tests/Usb/UsbBench.h"

#include <cstring>
#include <functional>

namespace UsbTest {
namespace {

using Sim::kMillisecond;
using Sim::TaloStationOptions;

// Clock units in one microframe. A 1 ms frame is eight of them, as NextFrameStart counts.
constexpr uint64_t kMicroframe = 1250;

class UsbIsochronous : public UsbBench
{
protected:
    // Selects the streaming alternate on both interfaces; answers the pipe of `interfaceNumber`.
    USBD_PIPE_INFORMATION Stream(UCHAR interfaceNumber, UCHAR alternate)
    {
        // Each call configures the device again before selecting, so Stream also works right after
        // a Boot.
        EXPECT_EQ(Configure(), STATUS_SUCCESS);
        auto pipes = SelectInterface(interfaceNumber, alternate);
        EXPECT_EQ(pipes.size(), 1u);
        // An empty pipe is returned on failure, so the test carries on after the EXPECT above has
        // reported it.
        return pipes.empty() ? USBD_PIPE_INFORMATION{} : pipes[0];
    }
    // The first microframe an ASAP transfer on an idle pipe gets: the next frame's first.
    uint64_t NextFrameStart() { return (Now() / kMillisecond + 1) * 8; }
    // The test's thread then wakes on 1 ms ticks (from the next tick of the default period on).
    void FineTicks()
    {
        // The resolution is given in 100-ns units, so 10000 asks for 1 ms. Each test that calls
        // FineTicks sets it back with 0 and FALSE at its end.
        ExSetTimerResolution(10000, TRUE);
        RunFor(16 * kMillisecond);
    }
    void RunUntil(uint64_t time)
    {
        // A time already passed is left alone, so RunFor is never handed a wrapped difference.
        if (time > Now()) {
            RunFor(time - Now());
        }
    }
    static ULONG StartFrame(Transfer* transfer) { return transfer->urb->UrbIsochronousTransfer.StartFrame; }
    static USBD_ISO_PACKET_DESCRIPTOR& Packet(Transfer* transfer, ULONG i)
    {
        return transfer->urb->UrbIsochronousTransfer.IsoPacket[i];
    }
};

TEST_F(UsbIsochronous, AsapTransfersFollowEachOtherOneLengthApart)
{
    struct Case
    {
        const char* name;
        TaloStationOptions options;
        ULONG packets;
        ULONG frames;
    };
    // At high speed a packet is one microframe, so 8 packets last 1 ms and 24 last 3 ms. At full
    // speed a packet is a whole frame, so 4 packets last 4 ms.
    const Case cases[] = {
        {"high speed, 1 ms", TaloStationOptions::Default(), 8, 1},
        {"high speed, 3 ms", TaloStationOptions::Default(), 24, 3},
        {"full speed, 4 ms", TaloStationOptions::FullSpeed(), 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(c.options);
        USBD_PIPE_INFORMATION pipe = Stream(0, 2);
        // The 300 extra units put the clock inside the current frame, so the first ASAP transfer
        // takes the next frame.
        RunFor(5 * kMillisecond + 300);
        ULONG submitted = controller->FrameNumber();
        std::vector<Transfer*> queued;
        for (int i = 0; i < 4; ++i) {
            queued.push_back(NewIso(pipe.PipeHandle, false, c.packets, 96));
            ASSERT_EQ(Send(queued.back()), STATUS_PENDING);
        }
        for (ULONG i = 0; i < queued.size(); ++i) {
            Wait(queued[i]);
            EXPECT_EQ(queued[i]->status, STATUS_SUCCESS);
            EXPECT_EQ(queued[i]->completionIrql, DISPATCH_LEVEL);
            // Each ASAP transfer starts where the one before it ends. With 3 ms transfers the
            // starts are submitted + 1, + 4, + 7 and + 10, and the first completes at (submitted +
            // 4) ms.
            EXPECT_EQ(StartFrame(queued[i]), submitted + 1 + i * c.frames);
            // Completed at the end of its last packet's bus time.
            EXPECT_EQ(queued[i]->completedAt, (StartFrame(queued[i]) + c.frames) * kMillisecond);
        }
    }
}

TEST_F(UsbIsochronous, TransfersResubmittedFromTheirCompletionStayGapless)
{
    USBD_PIPE_INFORMATION pipe = Stream(0, 1);
    struct Chain
    {
        UsbIsochronous* bench;
        int remaining;
        std::vector<ULONG> starts;
    } chain{this, 12, {}};
    auto resubmit = [](Transfer& transfer, void* context) {
        auto* chain = static_cast<Chain*>(context);
        chain->starts.push_back(StartFrame(&transfer));
        // Only completions that leave 2 or more resend, which happens ten times (11 down to 2).
        // The completions that leave 1 and 0 end the chain, so 2 + 10 = 12 starts are recorded.
        if (--chain->remaining >= 2) {
            chain->bench->Send(&transfer);
            return true;
        }
        return false;
    };
    std::vector<Transfer*> pair;
    for (int i = 0; i < 2; ++i) {
        // 16 packets at high speed cover 2 frames, so the two alternating transfers start 2 frames
        // apart.
        Transfer* transfer = NewIso(pipe.PipeHandle, false, 16, 80);
        transfer->onComplete = resubmit;
        transfer->context = &chain;
        ASSERT_EQ(Send(transfer), STATUS_PENDING);
        pair.push_back(transfer);
    }
    for (Transfer* transfer : pair) {
        Wait(transfer);
    }
    ASSERT_EQ(chain.starts.size(), 12u);
    for (size_t i = 1; i < chain.starts.size(); ++i) {
        EXPECT_EQ(chain.starts[i], chain.starts[i - 1] + 2) << "transfer " << i;
    }
}

TEST_F(UsbIsochronous, CapturePacketsFillAsTheMicroframesPass)
{
    FineTicks();
    USBD_PIPE_INFORMATION pipe = Stream(1, 2); // 48 kHz: 6 frames of 24 bytes per microframe
    station->ChangeRateByItself(48000);        // the device runs at the alternate's rate
    Transfer* transfer = NewIso(pipe.PipeHandle, true, 64, pipe.MaximumPacketSize);
    uint64_t start = NextFrameStart();
    ASSERT_EQ(Send(transfer), STATUS_PENDING);
    // Stops 20 microframes into the 64-packet transfer.
    RunUntil((start + 20) * kMicroframe);
    // Counts the microframes that have ended since the transfer's first one; packets below this
    // count have been written.
    uint64_t passed = Now() / kMicroframe - start;
    ASSERT_GT(passed, 0u);
    ASSERT_LT(passed, 64u);
    for (ULONG i = 0; i < 64; ++i) {
        // A packet's first byte becomes non-zero once the device has written it, while packets not
        // yet written still read zero.
        UCHAR lowest = transfer->buffer[i * pipe.MaximumPacketSize];
        EXPECT_EQ(lowest != 0, i < passed) << "packet " << i;
        // Lengths and statuses are written at completion only.
        EXPECT_EQ(Packet(transfer, i).Length, 0u);
        // The status still holds 0xFFFFFFFF, so no packet status is written before completion.
        EXPECT_EQ(Packet(transfer, i).Status, static_cast<USBD_STATUS>(0xFFFFFFFF));
    }
    Wait(transfer);
    EXPECT_EQ(transfer->status, STATUS_SUCCESS);
    for (ULONG i = 0; i < 64; ++i) {
        EXPECT_EQ(Packet(transfer, i).Length, 144u);
        EXPECT_EQ(Packet(transfer, i).Status, USBD_STATUS_SUCCESS);
    }
    EXPECT_EQ(transfer->urb->UrbIsochronousTransfer.ErrorCount, 0u);
    // Restores the timer resolution that FineTicks raised.
    ExSetTimerResolution(0, FALSE);
}

TEST_F(UsbIsochronous, PlaybackPacketChangedBeforeItsMicroframeGoesOutChanged)
{
    FineTicks();
    USBD_PIPE_INFORMATION pipe = Stream(0, 2); // 48 kHz: 96 bytes per microframe
    Transfer* transfer = NewIso(pipe.PipeHandle, false, 64, 96);
    std::memset(transfer->buffer, 0xAA, transfer->bufferBytes);
    uint64_t start = NextFrameStart();
    ASSERT_EQ(Send(transfer), STATUS_PENDING);
    // The extra unit puts the time just past the start of microframe 12.
    RunUntil((start + 12) * kMicroframe + 1);
    // Packets whose microframe has begun are gone; the rest are read when theirs begins.
    uint64_t gone = (Now() + kMicroframe - 1) / kMicroframe - start;
    ASSERT_GT(gone, 1u);
    ASSERT_LT(gone, 60u);
    ULONG before = static_cast<ULONG>(gone - 1);
    ULONG after = static_cast<ULONG>(gone + 2);
    // Packet before was already read, so its 0xBB never reaches the device. Packet after is read
    // later and goes out as 0xCC.
    std::memset(transfer->buffer + before * 96, 0xBB, 96);
    std::memset(transfer->buffer + after * 96, 0xCC, 96);
    Wait(transfer);
    EXPECT_EQ(transfer->status, STATUS_SUCCESS);
    EXPECT_EQ(station->PlaybackPacket(start + before), std::vector<UCHAR>(96, 0xAA));
    EXPECT_EQ(station->PlaybackPacket(start + after), std::vector<UCHAR>(96, 0xCC));
    // All 64 packets of 96 bytes, 6144 bytes, reach the device.
    EXPECT_EQ(station->PlaybackBytes(), 64u * 96);
    ExSetTimerResolution(0, FALSE);
}

TEST_F(UsbIsochronous, CancelledTransferCompletesCancelledAndLeavesTheScheduleAlone)
{
    USBD_PIPE_INFORMATION pipe = Stream(1, 1);
    Transfer* a = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
    Transfer* b = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
    Transfer* c = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
    // Three one-frame transfers of 8 packets each are queued back to back.
    for (Transfer* transfer : {a, b, c}) {
        ASSERT_EQ(Send(transfer), STATUS_PENDING);
    }
    // Cancelling the middle one leaves its frame empty. c keeps its slot two frames after a rather
    // than moving up.
    EXPECT_TRUE(IoCancelIrp(b->irp));
    Wait(b);
    EXPECT_EQ(b->status, STATUS_CANCELLED);
    EXPECT_EQ(b->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    Wait(a);
    Wait(c);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    EXPECT_EQ(c->status, STATUS_SUCCESS);
    EXPECT_EQ(StartFrame(c), StartFrame(a) + 2);
    // A transfer cancelled before it is sent never starts.
    Transfer* d = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
    EXPECT_EQ(Send(d, true), STATUS_PENDING);
    Wait(d);
    EXPECT_EQ(d->status, STATUS_CANCELLED);
    // Once every transfer has completed, none is left on the port.
    EXPECT_EQ(controller->TransfersInFlight(*port), 0u);
}

TEST_F(UsbIsochronous, UnpluggedDeviceFailsEveryTransferInFlight)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    auto playback = SelectInterface(0, 1);
    auto capture = SelectInterface(1, 1);
    // At alternate 0 the MIDI interface has two bulk pipes, and midi[1] is the in pipe.
    auto midi = SelectInterface(2, 0);
    ASSERT_EQ(midi.size(), 2u);
    FineTicks();
    std::vector<Transfer*> inFlight = {
        NewIso(capture[0].PipeHandle, true, 80, capture[0].MaximumPacketSize),
        NewIso(capture[0].PipeHandle, true, 80, capture[0].MaximumPacketSize),
        NewIso(playback[0].PipeHandle, false, 80, 80),
        NewBulk(midi[1].PipeHandle, true, 512),
    };
    for (Transfer* transfer : inFlight) {
        ASSERT_EQ(Send(transfer), STATUS_PENDING);
    }
    // A short run, so the transfers are under way when the port is unplugged.
    RunFor(300);
    controller->Unplug(*port);
    for (Transfer* transfer : inFlight) {
        Wait(transfer);
        // Isochronous in, isochronous out and bulk in all fail the same way, at DISPATCH_LEVEL.
        EXPECT_EQ(transfer->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(transfer->urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(transfer->completionIrql, DISPATCH_LEVEL);
    }
    // A new transfer fails at once.
    EXPECT_EQ(Send(inFlight[0]), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(inFlight[0]->urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    ExSetTimerResolution(0, FALSE);
}

TEST_F(UsbIsochronous, FaultsShowInTheTransferTheyHit)
{
    struct Case
    {
        const char* name;
        Sim::Usb::Fault fault;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG length;
        USBD_STATUS packetStatus;
        uint64_t late;
    };
    // The 1 in each fault lets it hit one transfer, and the third field is its value. The short
    // packet carries 48 bytes, and the late completion's 2500 arrives 25000 clock units late.
    const Case cases[] = {
        {"transfer error",
         {Sim::Usb::FaultKind::TransferError, 1, 0},
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_ISOCH_REQUEST_FAILED,
         0,
         USBD_STATUS_XACT_ERROR,
         0},
        {"short packet",
         {Sim::Usb::FaultKind::ShortPacket, 1, 48},
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         48,
         USBD_STATUS_SUCCESS,
         0},
        {"oversized packet",
         {Sim::Usb::FaultKind::OversizedPacket, 1, 0},
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_ISOCH_REQUEST_FAILED,
         0,
         USBD_STATUS_DATA_OVERRUN,
         0},
        {"late completion",
         {Sim::Usb::FaultKind::LateCompletion, 1, 2500},
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         144,
         USBD_STATUS_SUCCESS,
         25000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(TaloStationOptions::Default());
        USBD_PIPE_INFORMATION pipe = Stream(1, 2);
        // The fault is placed on the capture endpoint before either transfer is sent.
        controller->InjectFault(*port, Sim::kTaloCaptureEndpoint, c.fault);
        Transfer* hit = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
        Transfer* clean = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
        ASSERT_EQ(Send(hit), STATUS_PENDING);
        ASSERT_EQ(Send(clean), STATUS_PENDING);
        Wait(hit);
        EXPECT_EQ(hit->status, c.status);
        EXPECT_EQ(hit->urb->UrbHeader.Status, c.urbStatus);
        // Packet 3 shows the fault. A transfer error or an oversized packet leaves it with 0 bytes
        // and fails the whole URB.
        EXPECT_EQ(Packet(hit, 3).Length, c.length);
        EXPECT_EQ(Packet(hit, 3).Status, c.packetStatus);
        // Completion comes at the end of the hit's single frame, plus any late delay.
        EXPECT_EQ(hit->completedAt, (StartFrame(hit) + 1) * kMillisecond + c.late);
        Wait(clean);
        EXPECT_EQ(clean->status, STATUS_SUCCESS);
        EXPECT_EQ(Packet(clean, 3).Length, 144u);
        // Whatever the fault, the clean transfer keeps the frame right after the hit.
        EXPECT_EQ(StartFrame(clean), StartFrame(hit) + 1);
    }
}

TEST_F(UsbIsochronous, EarlyTransfersCompleteOnAnotherProcessorBeforeIoCallDriverReturns)
{
    struct Case
    {
        const char* name;
        Sim::Usb::FaultKind kind;
        ULONG value;
        NTSTATUS status;
        ULONG length;
    };
    const Case cases[] = {
        {"good", Sim::Usb::FaultKind::None, 0, STATUS_SUCCESS, 144},
        {"transfer error", Sim::Usb::FaultKind::TransferError, 0, STATUS_UNSUCCESSFUL, 0},
        {"short packet", Sim::Usb::FaultKind::ShortPacket, 48, STATUS_SUCCESS, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(TaloStationOptions::Default());
        USBD_PIPE_INFORMATION pipe = Stream(1, 2);
        // The fourth field, true, makes the transfer complete early, on another thread, before
        // Send returns.
        controller->InjectFault(*port, Sim::kTaloCaptureEndpoint, {c.kind, 1, c.value, true});
        Transfer* hit = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
        Transfer* clean = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
        ASSERT_EQ(Send(hit), STATUS_PENDING);
        // The transfer has already completed when Send returns, yet Send still reports
        // STATUS_PENDING.
        EXPECT_TRUE(hit->completed);
        EXPECT_TRUE(hit->completedInSend);
        EXPECT_NE(hit->completionThread, std::this_thread::get_id());
        EXPECT_EQ(hit->completionIrql, DISPATCH_LEVEL);
        EXPECT_EQ(hit->status, c.status);
        EXPECT_EQ(Packet(hit, 3).Length, c.length);
        Wait(hit);
        // The next transfer follows the early one on the bus and completes in its own time.
        ASSERT_EQ(Send(clean), STATUS_PENDING);
        EXPECT_FALSE(clean->completed);
        Wait(clean);
        EXPECT_EQ(clean->status, STATUS_SUCCESS);
        EXPECT_FALSE(clean->completedInSend);
        EXPECT_EQ(StartFrame(clean), StartFrame(hit) + 1);
        Sim::Usb::EarlyCompletionCounts counts = Sim::Usb::HostController::EarlyCompletions(*port);
        // Exactly one early completion came from a thread, and it ran inside the send; none came
        // from a DPC.
        EXPECT_EQ(counts.fromThreads, 1u);
        EXPECT_EQ(counts.fromThreadsInside, 1u);
        EXPECT_EQ(counts.fromDpcs, 0u);
    }
}

// A transfer sent from another's completion routine (a DPC): with a second processor its early
// completion runs there before IoCallDriver returns; on the only processor it comes just after.
TEST_F(UsbIsochronous, EarlyTransfersSentFromACompletionCompleteInsideTheirSend)
{
    struct Resend
    {
        UsbIsochronous* bench;
        Transfer* next;
        NTSTATUS status;
    };
    for (unsigned processors : {2u, 1u}) {
        SCOPED_TRACE(processors);
        Sim::MachineOptions machineOptions;
        machineOptions.processors = processors;
        Boot(TaloStationOptions::Default(), machineOptions);
        USBD_PIPE_INFORMATION pipe = Stream(1, 2);
        Transfer* first = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
        Transfer* next = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize);
        Resend resend{this, next, STATUS_UNSUCCESSFUL};
        first->context = &resend;
        first->onComplete = [](Transfer&, void* context) {
            auto* resend = static_cast<Resend*>(context);
            resend->status = resend->bench->Send(resend->next);
            return false;
        };
        ASSERT_EQ(Send(first), STATUS_PENDING);
        // The fault is set after first has been sent, so it hits next, which first's completion
        // routine sends.
        controller->InjectFault(*port, Sim::kTaloCaptureEndpoint, {Sim::Usb::FaultKind::None, 1, 0, true});
        Wait(first);
        Wait(next);
        // Even when next completes inside its send, Send still returns STATUS_PENDING.
        EXPECT_EQ(resend.status, STATUS_PENDING);
        EXPECT_EQ(next->status, STATUS_SUCCESS);
        EXPECT_EQ(next->completionIrql, DISPATCH_LEVEL);
        EXPECT_EQ(next->completedInSend, processors > 1);
        EXPECT_EQ(StartFrame(next), StartFrame(first) + 1);
        Sim::Usb::EarlyCompletionCounts counts = Sim::Usb::HostController::EarlyCompletions(*port);
        EXPECT_EQ(counts.fromThreads, 0u);
        EXPECT_EQ(counts.fromDpcs, 1u);
        EXPECT_EQ(counts.fromDpcsInside, processors > 1 ? 1u : 0u);
    }
}

TEST_F(UsbIsochronous, MalformedTransfersAreRefusedAtOnce)
{
    USBD_PIPE_INFORMATION pipe = Stream(1, 1);
    struct Case
    {
        const char* name;
        std::function<void(_URB_ISOCH_TRANSFER&)> change;
        NTSTATUS status;
        USBD_STATUS urbStatus;
    };
    const Case cases[] = {
        {"packets not a multiple of 8", [](_URB_ISOCH_TRANSFER& iso) { iso.NumberOfPackets = 7; },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"URB too short", [](_URB_ISOCH_TRANSFER& iso) { iso.Hdr.Length = 200; }, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"start frame past",
         [this](_URB_ISOCH_TRANSFER& iso) {
             // Without ASAP, StartFrame is used as given, and the frame before the current one has
             // already passed.
             iso.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
             iso.StartFrame = controller->FrameNumber() - 1;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_BAD_START_FRAME},
        {"no buffer", [](_URB_ISOCH_TRANSFER& iso) { iso.TransferBuffer = nullptr; },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    };
    // Runs 10 ms first, so FrameNumber() - 1 is a real past frame and cannot wrap below zero.
    RunFor(10 * kMillisecond);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer* transfer = NewIso(pipe.PipeHandle, true, 16, pipe.MaximumPacketSize);
        c.change(transfer->urb->UrbIsochronousTransfer);
        EXPECT_EQ(Send(transfer), c.status);
        EXPECT_EQ(transfer->urb->UrbHeader.Status, c.urbStatus);
        // Refused transfers never went out, so each one is freed here.
        Free(transfer);
    }
    // A start frame given explicitly is kept.
    Transfer* at = NewIso(pipe.PipeHandle, true, 8, pipe.MaximumPacketSize, 0);
    // Five frames ahead, a start frame still in the future.
    at->urb->UrbIsochronousTransfer.StartFrame = controller->FrameNumber() + 5;
    ASSERT_EQ(Send(at), STATUS_PENDING);
    // StartFrame is read right after Send and compared after completion, so the controller must
    // not move it.
    ULONG wanted = at->urb->UrbIsochronousTransfer.StartFrame;
    Wait(at);
    EXPECT_EQ(StartFrame(at), wanted);
}

TEST_F(UsbIsochronous, DeviceClockSetsTheCapturedFrameCount)
{
    struct Case
    {
        double ppm;
        ULONG rate;
        uint64_t framesIn10Seconds;
    };
    // Ten seconds of frames scaled by the clock error: 480000 × (1 + 100 / 1000000) is 480048, and
    // at −50 ppm it is 479976.
    const Case cases[] = {{0, 48000, 480000}, {100, 48000, 480048}, {-50, 48000, 479976}, {0, 44100, 441000}};
    for (const Case& c : cases) {
        TaloStationOptions options;
        options.clockPpm = c.ppm;
        Sim::TaloStation drifting(options);
        // 80000 microframes make 10 s.
        EXPECT_EQ(drifting.FramesBefore(80000, c.rate), c.framesIn10Seconds) << c.ppm << " ppm at " << c.rate;
    }
    // 10 ms of 44.1 kHz capture: 441 frames, 5 or 6 per microframe.
    USBD_PIPE_INFORMATION pipe = Stream(1, 1);
    // 80 packets cover 80 microframes, which is 10 ms.
    Transfer* transfer = NewIso(pipe.PipeHandle, true, 80, pipe.MaximumPacketSize);
    RunFor(kMillisecond - Now() % kMillisecond); // frame-aligned, so the transfer covers 10 whole ms
    ASSERT_EQ(Send(transfer), STATUS_PENDING);
    Wait(transfer);
    ULONG frames = 0;
    for (ULONG i = 0; i < 80; ++i) {
        ULONG length = Packet(transfer, i).Length;
        // 44.1 frames per ms is 5.5125 per microframe, so each packet carries 5 or 6 frames of 24
        // bytes: 120 or 144 bytes.
        EXPECT_TRUE(length == 120 || length == 144) << length;
        frames += length / 24;
    }
    // Ten milliseconds at 44100 Hz is exactly 441 frames, and the device's own count must agree.
    EXPECT_EQ(frames, 441u);
    EXPECT_EQ(station->CapturedFrames(), 441u);
}

} // namespace
} // namespace UsbTest
