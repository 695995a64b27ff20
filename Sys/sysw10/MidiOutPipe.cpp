// The MIDI OUT pipe: encoding into the packet ring, one bulk transfer at a time, stop, resume,
// the watchdog and the restart.
#include "MidiOutPipe.h"
#include "AdapterObject.h"
#include "MidiPipeControl.h"
#include "MidiTransfer.h"
#include "EngineTiming.h"
#include "UsbConfig.h"
#include "UsbMidiEncoder.h"
#include "UsbPipe.h"

namespace {

// A send stops while this few slots are free: one byte may need two packets.
constexpr ULONG kRingReserve = 4;

// Slots queued, counted like RingUsed: with end 8, write 1 and read 6 the result is (1 + 8 - 6) %
// 8 = 3.
ULONG QueuedLocked(const MidiOutPipe* pipe)
{
    return (pipe->write + pipe->end - pipe->read) % pipe->end;
}

// Declared ahead because the completion restarts transfers and StartTransfersLocked names the
// completion.
void StartTransfersLocked(MidiOutPipe* pipe, KIRQL* irql);

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS MidiOutCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* pipe = static_cast<MidiOutPipe*>(context);
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    PURB urb = pipe->transfer.urb;
    if (MidiTransferFailed(irp, urb)) {
        if (!pipe->stopping) {
            pipe->errorFlag = TRUE;
        } else {
            // Cancelled by a stop: the packets the device had not taken go back to the front of the
            // ring (when there is room), so that a resume sends them and nothing sent before the
            // stop is lost.
            ULONG taken = urb->UrbBulkOrInterruptTransfer.TransferBufferLength / kMidiPacketBytes;
            ULONG packets = taken < pipe->inFlightPackets ? pipe->inFlightPackets - taken : 0;
            // Only a real cancel with room is requeued, with one slot kept empty; otherwise the
            // untaken packets are dropped.
            if (urb->UrbHeader.Status == USBD_STATUS_CANCELED &&
                pipe->end - 1 - QueuedLocked(pipe) >= packets) {
                auto* buffer = static_cast<const UCHAR*>(pipe->transfer.buffer);
                // Walks backward from the last untaken packet, moving read back one slot each
                // time, so they land in their first order ahead of the queue: with 3 in flight and
                // 1 taken, packet 2 goes to read-1, then packet 1 to read-2.
                for (ULONG i = pipe->inFlightPackets; i > taken; --i) {
                    pipe->read = (pipe->read + pipe->end - 1) % pipe->end;
                    RtlCopyMemory(pipe->ring[pipe->read], buffer + (i - 1) * kMidiPacketBytes,
                                  kMidiPacketBytes);
                }
            }
        }
    }
    // Cleared so that no later completion can requeue them again.
    pipe->inFlightPackets = 0;
    if (pipe->inFlight > 0) {
        pipe->inFlight--;
    }
    if (pipe->stopping && pipe->inFlight == 0) {
        KeSetEvent(&pipe->stopEvent, IO_NO_INCREMENT, FALSE);
    }
    if (!pipe->stopping && !pipe->errorFlag) {
        StartTransfersLocked(pipe, &irql);
    }
    KeReleaseSpinLock(&pipe->lock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Starts transfers while the pipe runs, has packets and a free context; the lock is released
// around each submission.
void StartTransfersLocked(MidiOutPipe* pipe, KIRQL* irql)
{
    // The loop runs again after a send only when the completion already ran inside it and cleared
    // inFlight; otherwise the next pass returns at the one-context check.
    while (!pipe->errorFlag && !pipe->stopping && pipe->state == kMidiOutRunning) {
        ULONG queued = QueuedLocked(pipe);
        if (queued == 0) {
            return;
        }
        // The maximum number of packets one transfer carries for this pipe.
        ULONG perTransfer = MidiTransferPackets(pipe->usbPipe);
        if (pipe->inFlight != 0 && queued < perTransfer) {
            return;
        }
        // One context: one transfer at a time.
        if (pipe->inFlight != 0 || pipe->transfer.irp == nullptr) {
            return;
        }
        pipe->inFlight = 1;
        // With 40 queued and 16 per transfer, 16 go now and 24 wait for the completion's next
        // round.
        ULONG packets = queued < perTransfer ? queued : perTransfer;
        auto* buffer = static_cast<UCHAR*>(pipe->transfer.buffer);
        for (ULONG i = 0; i < packets; ++i) {
            // Packets are copied out and read advanced before the lock is dropped, so senders can
            // reuse the freed slots at once.
            RtlCopyMemory(buffer + i * kMidiPacketBytes, pipe->ring[pipe->read], kMidiPacketBytes);
            pipe->read = (pipe->read + 1) % pipe->end;
        }
        pipe->inFlightPackets = packets;
        MidiTransferBuild(pipe->usbPipe, &pipe->transfer, USBD_TRANSFER_DIRECTION_OUT,
                          packets * kMidiPacketBytes, MidiOutCompletion, pipe);
        // The completion takes this lock and may run inside the send, so it is released around it.
        KeReleaseSpinLock(&pipe->lock, *irql);
        ULONG sent = MidiTransferSend(pipe->usbPipe, &pipe->transfer);
        KeAcquireSpinLock(&pipe->lock, irql);
        if (!sent) {
            // The request was completed with its error (the completion has run): the error stays.
            pipe->errorFlag = TRUE;
            return;
        }
    }
}

// Encodes one byte into the ring (room checked by the caller).
void QueueByteLocked(MidiOutPipe* pipe, ULONG cable, UCHAR byte, UsbMidiEncoderState* encoder)
{
    UCHAR packets[kUsbMidiMaxPacketsPerByte][4];
    // made may be 0, in which case nothing is queued for this byte.
    ULONG made = UsbMidiEncodeByte(cable, byte, encoder, packets);
    for (ULONG i = 0; i < made; ++i) {
        RtlCopyMemory(pipe->ring[pipe->write], packets[i], kMidiPacketBytes);
        pipe->write = (pipe->write + 1) % pipe->end;
    }
}

void EmptyRingLocked(MidiOutPipe* pipe)
{
    // Resetting both positions drops every queued packet.
    pipe->read = 0;
    pipe->write = 0;
}

} // namespace

BOOLEAN MidiExclusiveSender::SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder)
{
    // A message goes whole or not at all: the device must never see one torn.
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Worst-case room is checked up front: a 10-byte message needs more than 4 + 10 ×
    // kUsbMidiMaxPacketsPerByte free slots, the strict comparison keeping one empty.
    BOOLEAN queued = pipe->state != kMidiOutStopped &&
                     pipe->end - QueuedLocked(pipe) > kRingReserve + length * kUsbMidiMaxPacketsPerByte;
    for (ULONG i = 0; queued && i < length; ++i) {
        QueueByteLocked(pipe, kMidiParamCable, bytes[i], encoder);
    }
    KeReleaseSpinLock(&pipe->lock, irql);
    // The kick takes the lock itself, so it is called after the release.
    MidiOutKick(pipe);
    return queued;
}

void MidiOutPipeInitialize(MidiOutPipe* pipe, UsbDevice* owner, UsbPipe* usbPipe)
{
    pipe->usbPipe = usbPipe;
    pipe->owner = owner;
    KeInitializeSpinLock(&pipe->lock);
    KeInitializeEvent(&pipe->stopEvent, NotificationEvent, FALSE);
    pipe->end = kMidiOutRingSlots;
    pipe->read = 0;
    pipe->write = 0;
    pipe->errorFlag = FALSE;
    pipe->stopping = FALSE;
    pipe->inFlight = 0;
    pipe->inFlightPackets = 0;
    // Stopped until MidiOutPipePrepare sets kMidiOutRunning; sends are dropped until then.
    pipe->state = kMidiOutStopped;
    pipe->watchdogTicks = 0;
    pipe->renderPort.openCount = 0;
    pipe->renderPort.pipe = pipe;
    // Render streams use this cable; the exclusive sender always uses kMidiParamCable.
    pipe->renderPort.cable = kMidiPortCable;
    pipe->exclusiveSender.pipe = pipe;
}

ULONG MidiOutPipePrepare(MidiOutPipe* pipe)
{
    PAGED_CODE();
    if (pipe->transfer.irp == nullptr && !MidiTransferPrepare(pipe->usbPipe, &pipe->transfer)) {
        return 0;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Starting empties the ring, so nothing queued before the start is sent.
    EmptyRingLocked(pipe);
    pipe->errorFlag = FALSE;
    pipe->watchdogTicks = 0;
    pipe->inFlight = 0;
    pipe->state = kMidiOutRunning;
    KeReleaseSpinLock(&pipe->lock, irql);
    return 1;
}

void MidiOutPipeRelease(MidiOutPipe* pipe)
{
    PAGED_CODE();
    MidiTransferRelease(&pipe->transfer);
}

ULONG MidiOutSend(MidiOutPipe* pipe, ULONG cable, const UCHAR* bytes, ULONG* count,
                  UsbMidiEncoderState* encoder)
{
    // On return *count holds the bytes not queued; 0 is answered only when the pipe is stopped.
    ULONG left = *count;
    ULONG answer = 1;
    KIRQL irql;
    while (left > 0) {
        // The lock is taken per byte, so the completion and other senders can interleave between
        // bytes but never inside one byte's packets.
        KeAcquireSpinLock(&pipe->lock, &irql);
        if (pipe->state == kMidiOutStopped) {
            // The unit is stopped (removed, or powered down): this send's bytes are dropped, and
            // what waits in the ring stays for the resume.
            KeReleaseSpinLock(&pipe->lock, irql);
            left = 0;
            answer = 0;
            break;
        }
        // When full, the rest stays in *count for the caller to send later.
        if (pipe->end - QueuedLocked(pipe) <= kRingReserve) {
            KeReleaseSpinLock(&pipe->lock, irql);
            break;
        }
        QueueByteLocked(pipe, cable, *bytes, encoder);
        KeReleaseSpinLock(&pipe->lock, irql);
        ++bytes;
        --left;
    }
    *count = left;
    // Kicked even after a partial send, so queued packets start moving.
    MidiOutKick(pipe);
    return answer;
}

void MidiOutKick(MidiOutPipe* pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Only when idle; a pending transfer's completion continues the drain itself.
    if (pipe->state == kMidiOutRunning && pipe->inFlight == 0) {
        StartTransfersLocked(pipe, &irql);
    }
    KeReleaseSpinLock(&pipe->lock, irql);
}

void MidiOutSetState(MidiOutPipe* pipe, ULONG state)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Setting kMidiOutRunning starts nothing by itself; the next MidiOutSend or MidiOutKick does.
    pipe->state = state;
    KeReleaseSpinLock(&pipe->lock, irql);
}

void MidiOutStop(MidiOutPipe* pipe)
{
    PAGED_CODE();
    MidiPipeStop(pipe);
}

void MidiOutStopAndClear(MidiOutPipe* pipe)
{
    PAGED_CODE();
    MidiPipeStopAndClear(pipe);
}

void MidiOutRestart(MidiOutPipe* pipe)
{
    PAGED_CODE();
    if (!MidiPipeStopAndReset(pipe)) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Unlike the IN restart, the ring is emptied and nothing is submitted; the next send starts
    // transfers.
    EmptyRingLocked(pipe);
    pipe->errorFlag = FALSE;
    pipe->watchdogTicks = 0;
    KeReleaseSpinLock(&pipe->lock, irql);
}

void MidiOutWatchdogTick(MidiOutPipe* pipe, MidiWorker* worker)
{
    MidiPipeWatchdogTick(pipe, worker, 1);
}

ULONG MidiOpenRender(MidiRenderPort* port, MidiOutPipe** pipe, ULONG* cable)
{
    PAGED_CODE();
    MidiOutPipe* outPipe = port->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&outPipe->lock, &irql);
    // The slot is reserved under the lock; the timer reference is taken after, outside it.
    if (port->openCount >= kMidiMaxStreams) {
        KeReleaseSpinLock(&outPipe->lock, irql);
        return 0;
    }
    port->openCount++;
    KeReleaseSpinLock(&outPipe->lock, irql);
    AcquireTimerResolution(&outPipe->owner->timerUse);
    *pipe = outPipe;
    *cable = port->cable;
    return 1;
}

void MidiCloseRender(MidiRenderPort* port)
{
    PAGED_CODE();
    MidiOutPipe* outPipe = port->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&outPipe->lock, &irql);
    // A close with nothing open releases no timer reference, keeping acquires and releases
    // balanced.
    BOOLEAN wasOpen = port->openCount > 0;
    if (wasOpen) {
        port->openCount--;
    }
    KeReleaseSpinLock(&outPipe->lock, irql);
    if (wasOpen) {
        ReleaseTimerResolution(&outPipe->owner->timerUse);
    }
}

ULONG MidiOutQueuedPackets(MidiOutPipe* pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // A snapshot: the count may change as soon as the lock is released.
    ULONG queued = QueuedLocked(pipe);
    KeReleaseSpinLock(&pipe->lock, irql);
    return queued;
}
