// The MIDI IN pipe: the pending read, the routing of its packets by cable, the capture rings,
// stop, the watchdog and the restart.
#include "MidiInPipe.h"
#include "AdapterObject.h"
#include "MidiPipeControl.h"
#include "MidiTransfer.h"
#include "PoolTags.h"
#include "EngineTiming.h"
#include "UsbConfig.h"
#include "UsbPipe.h"

namespace {

// Device-to-host, and a read that returns fewer bytes than requested still completes without
// error; the completion routes only the length the URB reports.
constexpr ULONG kReadFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

// Where each cable's packets go: cable 0 to the capture port, cable 1 to the collector, the
// others nowhere.
enum class CableRoute
{
    None,
    Capture,
    Collector,
};
// The cable number is the high nibble of a packet's first byte, which MidiInRoutePacketsLocked
// passes in; any cable other than the two named ones is dropped.
constexpr CableRoute RouteOf(ULONG cable)
{
    return cable == kMidiPortCable ? CableRoute::Capture
                                   : (cable == kMidiParamCable ? CableRoute::Collector : CableRoute::None);
}

// Adding end before subtracting keeps the unsigned sum from wrapping: with end 10240, write 5 and
// read 10238 the result is (5 + 10240 - 10238) % 10240 = 7 bytes waiting.
ULONG RingUsed(const MidiCaptureRing* ring)
{
    return (ring->write + ring->end - ring->read) % ring->end;
}

void AppendToRings(MidiInPipe* pipe, const UCHAR* bytes, ULONG count)
{
    for (MidiCaptureRing* ring = pipe->capturePort.head; ring != nullptr; ring = ring->next) {
        // A packet goes whole into a running ring with more free bytes than it gives, or not at all.
        if (!ring->running || ring->end - RingUsed(ring) <= count) {
            continue;
        }
        for (ULONG i = 0; i < count; ++i) {
            ring->bytes[ring->write] = bytes[i];
            ring->write = (ring->write + 1) % ring->end;
        }
        // Notified once per appended packet, still under the pipe's lock.
        if (ring->stream != nullptr) {
            ring->stream->CaptureDataArrived();
        }
    }
}

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS MidiInCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* pipe = static_cast<MidiInPipe*>(context);
    KIRQL irql;
    // The lock is held across routing, the counters and the resubmission, so rings cannot be
    // unlinked or stopped while a read's packets are walked.
    KeAcquireSpinLock(&pipe->lock, &irql);
    PURB urb = pipe->transfer.urb;
    const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    if (NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(urb->UrbHeader.Status) &&
        bulk.TransferBuffer != nullptr) {
        // Clamped so the walk never goes past the transfer buffer, whatever length the URB
        // reports.
        ULONG length =
            bulk.TransferBufferLength < kMidiTransferBytes ? bulk.TransferBufferLength : kMidiTransferBytes;
        MidiInRoutePacketsLocked(pipe, static_cast<const UCHAR*>(bulk.TransferBuffer), length);
    } else if (!pipe->stopping) {
        pipe->errorFlag = TRUE;
    }
    if (pipe->inFlight > 0) {
        pipe->inFlight--;
    }
    // Wakes the stopper waiting on stopEvent only once the last pending read has ended.
    if (pipe->stopping && pipe->inFlight == 0) {
        KeSetEvent(&pipe->stopEvent, IO_NO_INCREMENT, FALSE);
    }
    // Keeps one read pending; the submit may drop and retake the lock, updating irql for the
    // release below.
    if (!pipe->stopping && !pipe->errorFlag) {
        MidiInSubmitReadLocked(pipe, &irql);
    }
    KeReleaseSpinLock(&pipe->lock, irql);
    // The IRP is the pipe's reused transfer, so completion processing stops here and the request
    // stays with the driver.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

void MidiInPipeInitialize(MidiInPipe* pipe, UsbDevice* owner, UsbPipe* usbPipe)
{
    pipe->usbPipe = usbPipe;
    pipe->owner = owner;
    KeInitializeSpinLock(&pipe->lock);
    KeInitializeEvent(&pipe->stopEvent, NotificationEvent, FALSE);
    pipe->errorFlag = FALSE;
    pipe->stopping = FALSE;
    pipe->inFlight = 0;
    pipe->capturePort.head = nullptr;
    pipe->capturePort.openCount = 0;
    pipe->capturePort.pipe = pipe;
    pipe->collector.feederLock = nullptr;
    ExclusiveCollectorDetach(&pipe->collector);
    // Routing feeds the collector under this pipe's lock, so that lock becomes its feederLock, set
    // only after the detach.
    pipe->collector.feederLock = &pipe->lock;
    pipe->watchdogTicks = 0;
}

ULONG MidiInPipePrepare(MidiInPipe* pipe)
{
    PAGED_CODE();
    // The transfer context is allocated once; a later prepare reuses it. Allocation failure
    // answers 0 with nothing reset.
    if (pipe->transfer.irp == nullptr && !MidiTransferPrepare(pipe->usbPipe, &pipe->transfer)) {
        return 0;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    pipe->errorFlag = FALSE;
    pipe->watchdogTicks = 0;
    // Reset so the first MidiInSubmitRead passes its gate; stopping is not touched here.
    pipe->inFlight = 0;
    KeReleaseSpinLock(&pipe->lock, irql);
    return 1;
}

void MidiInPipeRelease(MidiInPipe* pipe)
{
    PAGED_CODE();
    MidiTransferRelease(&pipe->transfer);
}

void MidiInSubmitReadLocked(MidiInPipe* pipe, KIRQL* oldIrql)
{
    // At most one read at a time, and none while in error, stopping or without a prepared
    // transfer.
    if (pipe->inFlight != 0 || pipe->errorFlag || pipe->stopping || pipe->transfer.irp == nullptr) {
        return;
    }
    // Marked in flight before the lock is dropped, so a concurrent caller sees the slot taken and
    // returns.
    pipe->inFlight = 1;
    // wMaxPacketSize is used when it fits: 64 gives a 64-byte read, while 0 or anything above
    // kMidiTransferBytes gives the whole buffer.
    ULONG length = pipe->usbPipe->maxPacketSize;
    if (length == 0 || length > kMidiTransferBytes) {
        length = kMidiTransferBytes;
    }
    MidiTransferBuild(pipe->usbPipe, &pipe->transfer, kReadFlags, length, MidiInCompletion, pipe);
    // The completion takes this same non-recursive spin lock and may run inside the send, so the
    // lock must be free during it; it is retaken for the caller's own release.
    KeReleaseSpinLock(&pipe->lock, *oldIrql);
    ULONG sent = MidiTransferSend(pipe->usbPipe, &pipe->transfer);
    KeAcquireSpinLock(&pipe->lock, oldIrql);
    if (!sent) {
        pipe->errorFlag = TRUE;
    }
}

void MidiInSubmitRead(MidiInPipe* pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    MidiInSubmitReadLocked(pipe, &irql);
    KeReleaseSpinLock(&pipe->lock, irql);
}

void MidiInStop(MidiInPipe* pipe)
{
    PAGED_CODE();
    MidiPipeStop(pipe);
}

void MidiInStopAndClear(MidiInPipe* pipe)
{
    PAGED_CODE();
    MidiPipeStopAndClear(pipe);
}

void MidiInRestart(MidiInPipe* pipe)
{
    PAGED_CODE();
    // When the stop-and-reset fails, the pipe stays as it is and no read is submitted.
    if (!MidiPipeStopAndReset(pipe)) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Both are cleared before the submit because its gate refuses while errorFlag is set.
    pipe->errorFlag = FALSE;
    pipe->watchdogTicks = 0;
    MidiInSubmitReadLocked(pipe, &irql);
    KeReleaseSpinLock(&pipe->lock, irql);
}

void MidiInWatchdogTick(MidiInPipe* pipe, MidiWorker* worker)
{
    MidiPipeWatchdogTick(pipe, worker, 2);
}

void MidiInRoutePacketsLocked(MidiInPipe* pipe, const UCHAR* data, ULONG length)
{
    // Only whole packets are read; a trailing part shorter than kMidiPacketBytes is ignored.
    for (ULONG offset = 0; offset + kMidiPacketBytes <= length; offset += kMidiPacketBytes) {
        const UCHAR* packet = data + offset;
        // The low nibble is the code index number; the high nibble is the cable.
        UCHAR cin = packet[0] & 0x0F;
        if (cin == 0x0 || cin == 0x1) {
            continue; // reserved code index numbers
        }
        switch (RouteOf(packet[0] >> 4)) {
        case CableRoute::Collector:
            // Dropped here while the collector has no owner (the unit is not started).
            ExclusiveCollectorOnPacket(&pipe->collector, packet);
            break;
        case CableRoute::Capture: {
            UCHAR bytes[3];
            // Gives the packet's MIDI bytes, at most three; 0 means nothing to append.
            ULONG count = UsbMidiPacketBytes(packet, bytes);
            if (count != 0) {
                AppendToRings(pipe, bytes, count);
            }
            break;
        }
        case CableRoute::None:
            break;
        }
    }
}

MidiCaptureRing* MidiOpenCapture(MidiCapturePort* port, IMidiCaptureStream* stream)
{
    PAGED_CODE();
    MidiInPipe* pipe = port->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // The slot is reserved under the lock before the allocation, so concurrent opens cannot exceed
    // kMidiMaxStreams while pool is taken outside it.
    if (port->openCount >= kMidiMaxStreams) {
        KeReleaseSpinLock(&pipe->lock, irql);
        return nullptr;
    }
    port->openCount++;
    KeReleaseSpinLock(&pipe->lock, irql);
    // Each open ring holds one timer-resolution reference, returned by MidiCloseCapture or by the
    // failure path below.
    AcquireTimerResolution(&pipe->owner->timerUse);

    auto* ring = static_cast<MidiCaptureRing*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiCaptureRing), kTagMidiRing));
    // Without pool, the reserved slot and the timer reference are both given back.
    if (ring == nullptr) {
        KeAcquireSpinLock(&pipe->lock, &irql);
        if (port->openCount > 0) {
            port->openCount--;
        }
        KeReleaseSpinLock(&pipe->lock, irql);
        ReleaseTimerResolution(&pipe->owner->timerUse);
        return nullptr;
    }
    // The ring starts stopped and empty; it receives only after MidiCaptureSetRunning(TRUE).
    ring->end = kMidiCaptureRingBytes;
    ring->write = 0;
    ring->read = 0;
    ring->running = FALSE;
    ring->stream = stream;
    ring->port = port;
    ring->next = nullptr;
    KeAcquireSpinLock(&pipe->lock, &irql);
    // Appended at the tail under the lock, so the completion walks rings in open order.
    MidiCaptureRing** last = &port->head;
    while (*last != nullptr) {
        last = &(*last)->next;
    }
    *last = ring;
    KeReleaseSpinLock(&pipe->lock, irql);
    return ring;
}

void MidiCloseCapture(MidiCapturePort* port, MidiCaptureRing* ring)
{
    PAGED_CODE();
    MidiInPipe* pipe = port->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    BOOLEAN found = FALSE;
    // Walking the links rather than the rings lets the head be unlinked like any other entry.
    for (MidiCaptureRing** link = &port->head; *link != nullptr; link = &(*link)->next) {
        if (*link == ring) {
            *link = ring->next;
            found = TRUE;
            break;
        }
    }
    if (found && port->openCount > 0) {
        port->openCount--;
    }
    KeReleaseSpinLock(&pipe->lock, irql);
    // A ring that was not found leaves the count and the timer reference unchanged, keeping them
    // balanced.
    if (!found) {
        return; // not a ring of this port: left alone
    }
    // Freed after the lock is released; once unlinked under the lock, the completion can no longer
    // reach it.
    ExFreePoolWithTag(ring, kTagMidiRing);
    ReleaseTimerResolution(&pipe->owner->timerUse);
}

void MidiCaptureSetRunning(MidiCaptureRing* ring, BOOLEAN running)
{
    MidiInPipe* pipe = ring->port->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    ring->running = running;
    if (!running) {
        // A stream that stops ends: what its client did not read goes with it.
        ring->read = ring->write;
    }
    KeReleaseSpinLock(&pipe->lock, irql);
}

ULONG MidiReadCapture(MidiCaptureRing* ring, PUCHAR buffer, ULONG size)
{
    MidiInPipe* pipe = ring->port->pipe;
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    ULONG copied = 0;
    // Stops at size or when empty, wrapping at end: with end 10240, read 10238, write 2 and size
    // 10, 4 bytes are copied and read ends at 2.
    while (copied < size && ring->read != ring->write) {
        buffer[copied++] = ring->bytes[ring->read];
        ring->read = (ring->read + 1) % ring->end;
    }
    KeReleaseSpinLock(&pipe->lock, irql);
    return copied;
}
