// The playback (OUT) pipe: transfers sized by the frames the capture pipe delivered, filled
// from the bank-0 nodes (or silent), and their completion. The engine's transfer completion
// body, shared with the capture pipe, is here too.
//
// Limits: a transfer carries at most maxTransferFrames frames (the 5760-sample scratch, and
// 81920 bytes at the stride); a larger count is cut to it (the capture side already cuts
// what it delivers, so only a caller's own count could exceed it). Offsets are frame x stride
// with frame below that limit; the packet layout's i x F is computed in 64 bits.
#include "AdapterObject.h"
#include "NodeLists.h"
#include "StreamEngine.h"
#include "UsbPipe.h"

namespace {

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS PlaybackIrpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// Channel c of every frame: the scratch's samples << 8 (the lowest byte 0), little-endian as
// USB carries it and as the processor stores it: one 4-byte store per sample.
void StoreChannel(UCHAR* buffer, ULONG stride, ULONG channel, const LONG* samples, ULONG frames)
{
    UCHAR* at = buffer + channel * 4;
    for (ULONG i = 0; i < frames; ++i, at += stride) {
        ULONG container = (ULONG)samples[i] << 8;
        RtlCopyMemory(at, &container, sizeof(container));
    }
}

// Builds and sends one playback transfer of `frames` frames over `packets` packets (0: the
// record's regular count), rendered from the bank-0 nodes when `render`, else silent.
ULONG SendPlaybackTransfer(StreamEngine* engine, ULONG frames, ULONG packets, BOOLEAN render)
{
    if (frames == 0) {
        return 1;
    }
    if (frames > engine->maxTransferFrames) {
        frames = engine->maxTransferFrames;
    }
    ULONG stride = engine->mixer.playbackStride;
    LONG index = TransferSetTake(&engine->playbackSet);
    if (index < 0) {
        return 0;
    }
    EngineTransfer* transfer = &engine->playback[index];
    IsoRecord* record = transfer->record;
    if (packets == 0 || packets > transfer->regularPackets) {
        packets = transfer->regularPackets;
    }
    ULONG bytes = stride * frames;
    if (record->buffer == nullptr || bytes > record->bufferSize) {
        TransferSetRelease(&engine->playbackSet, (ULONG)index);
        return 0;
    }
    transfer->packets = packets;
    PIRP irp = record->irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PURB urb = record->urb;
    ULONG urbSize = GET_ISO_URB_SIZE(packets);
    RtlZeroMemory(urb, urbSize);
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = (USHORT)urbSize;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = engine->playbackPipe->handle;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_OUT;
    iso.NumberOfPackets = packets;
    iso.StartFrame = 0;
    if (render) {
        ULONG channels = stride / 4;
        for (ULONG c = 0; c < channels; ++c) {
            StoreChannel(static_cast<UCHAR*>(record->buffer), stride, c,
                         NodesRenderPlayback(&engine->mixer, c, frames), frames);
        }
    } else {
        RtlZeroMemory(record->buffer, bytes);
    }
    // Packet i starts at frame floor(i x F / n): lengths differ by at most one frame.
    for (ULONG i = 0; i < packets; ++i) {
        ULONG first = (ULONG)((ULONGLONG)i * frames / packets);
        ULONG end = (ULONG)((ULONGLONG)(i + 1) * frames / packets);
        iso.IsoPacket[i].Offset = stride * first;
        iso.IsoPacket[i].Length = stride * (end - first);
    }
    iso.TransferBuffer = record->buffer;
    iso.TransferBufferLength = bytes;
    transfer->frames = frames;
    transfer->filled = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, PlaybackIrpComplete, transfer, TRUE, TRUE, TRUE);
    transfer->submitFrame = CurrentFrame(engine->usbDevice);
    transfer->expectedFrame = engine->nextPlaybackFrame;
    engine->nextPlaybackFrame += TransferMs(engine, packets);
    ULONG sent = SendTransfer(engine->playbackPipe, transfer);
    if (sent && engine->lowLatency != 0) {
        QueueAppend(&engine->playbackHead, &engine->playbackTail, transfer);
        if (engine->firstToFill == nullptr) {
            engine->firstToFill = transfer;
        }
    }
    return sent;
}

} // namespace

void OnPlaybackComplete(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error)
{
    KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
    if (engine->lowLatency != 0) {
        BOOLEAN wasFirst = transfer == engine->playbackHead && transfer == engine->firstToFill;
        QueueRemove(&engine->playbackHead, &engine->playbackTail, transfer);
        if (wasFirst || transfer == engine->firstToFill) {
            // A transfer gone can no longer be filled.
            engine->firstToFill = engine->playbackHead;
        }
    }
    if (error) {
        HaltEngine(engine);
    }
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
        return;
    }
    ULONG startFrame = transfer->record->urb->UrbIsochronousTransfer.StartFrame;
    if (SettingsCommand(engine, SETTINGS_GET_PLAYBACK_ACTIVE, engine->unitIndex) == 0) {
        SettingsCommand(engine, SETTINGS_SET_PLAYBACK_ACTIVE, engine->unitIndex, 1);
        SettingsCommand(engine, SETTINGS_SET_PLAYBACK_REF_FRAME, engine->unitIndex, startFrame);
        ULONG expected = startFrame + TransferMs(engine, transfer->packets);
        for (EngineTransfer* queued = engine->playbackHead; queued != nullptr; queued = queued->next) {
            queued->expectedFrame = expected;
            expected += TransferMs(engine, queued->packets);
        }
        engine->nextPlaybackFrame = expected;
    }
    SettingsCommand(engine, SETTINGS_SET_PLAYBACK_LAST_FRAME, engine->unitIndex, startFrame);
    InterlockedIncrement(&engine->playbackCompletions);
    KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
}

namespace {

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS PlaybackIrpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    return CompleteEngineTransfer(irp, static_cast<EngineTransfer*>(context), OnPlaybackComplete);
}

} // namespace

ULONG SendPlayback(StreamEngine* engine, ULONG frames)
{
    return SendPlaybackTransfer(engine, frames, 0, TRUE);
}

ULONG SendSilentPlayback(StreamEngine* engine, ULONG frames)
{
    return SendPlaybackTransfer(engine, frames, 0, FALSE);
}

ULONG SendShortSilentPlayback(StreamEngine* engine, ULONG frames, ULONG packets)
{
    return packets != 0 ? SendPlaybackTransfer(engine, frames, packets, FALSE) : 0;
}

namespace {

// The completion body of a running set: the handler unless the set is stopping (requests
// cancelled by the engine's own stop are no transfer errors), then the record is freed.
void RunEngineCompletion(EngineTransfer* transfer, EngineTransferHandler handler)
{
    StreamEngine* engine = transfer->engine;
    TransferSet* set = transfer->set;
    BOOLEAN error = !NT_SUCCESS(transfer->record->irp->IoStatus.Status) ||
                    USBD_ERROR(transfer->record->urb->UrbHeader.Status);
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->completionLock, &oldIrql);
    if (!TransferSetStopping(set)) {
        handler(engine, transfer, error);
    }
    KeReleaseSpinLock(&set->completionLock, oldIrql);
    TransferSetRelease(set, transfer->index);
}

} // namespace

_Function_class_(KDEFERRED_ROUTINE)
void EngineTransferDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    auto* transfer = static_cast<EngineTransfer*>(context);
    RunEngineCompletion(transfer, transfer->handler);
}

ULONG SendTransfer(UsbPipe* pipe, EngineTransfer* transfer)
{
    InterlockedExchange(&transfer->handoff, kTransferSending);
    ULONG sent = SendPacket(pipe, transfer->record->irp);
    if (InterlockedExchange(&transfer->handoff, kTransferIdle) != kTransferCompletedInSend) {
        return sent; // the completion comes later and runs the handler itself
    }
    if (!sent) {
        // IoCallDriver failed the request itself: the failure is this send's.
        HaltEngine(transfer->engine);
        TransferSetRelease(transfer->set, transfer->index);
        return 0;
    }
    // Pending, yet completed already (on another processor, or here): an ordinary completion,
    // handled once the locks this sender's caller holds are free.
    KeInsertQueueDpc(&transfer->completionDpc, nullptr, nullptr);
    return 1;
}

NTSTATUS CompleteEngineTransfer(PIRP irp, EngineTransfer* transfer, EngineTransferHandler handler)
{
    UNREFERENCED_PARAMETER(irp);
    transfer->handler = handler;
    if (InterlockedCompareExchange(&transfer->handoff, kTransferCompletedInSend, kTransferSending) ==
        kTransferSending) {
        return STATUS_MORE_PROCESSING_REQUIRED; // the sender, still inside IoCallDriver, takes it
    }
    RunEngineCompletion(transfer, handler);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
