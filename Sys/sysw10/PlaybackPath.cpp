// The playback (OUT) pipe: transfers of silence sized by the frames the capture pipe
// delivered, and their completion. The nodes' output, the alignment with the capture stream
// and the low-latency output replace the bodies with the audio paths.
#include "AdapterObject.h"
#include "StreamEngine.h"
#include "UsbPipe.h"

namespace {

void OnPlaybackComplete(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error)
{
    if (error) {
        HaltEngine(engine);
    }
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
    ULONG startFrame = transfer->record->urb->UrbIsochronousTransfer.StartFrame;
    if (SettingsCommand(engine, SETTINGS_GET_PLAYBACK_ACTIVE, engine->unitIndex) == 0) {
        SettingsCommand(engine, SETTINGS_SET_PLAYBACK_ACTIVE, engine->unitIndex, 1);
        SettingsCommand(engine, SETTINGS_SET_PLAYBACK_REF_FRAME, engine->unitIndex, startFrame);
    }
    SettingsCommand(engine, SETTINGS_SET_PLAYBACK_LAST_FRAME, engine->unitIndex, startFrame);
    InterlockedIncrement(&engine->playbackCompletions);
    KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
}

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS PlaybackIrpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    return CompleteEngineTransfer(irp, static_cast<EngineTransfer*>(context), OnPlaybackComplete);
}

} // namespace

ULONG SendSilentPlayback(StreamEngine* engine, ULONG frames)
{
    if (frames == 0) {
        return 1;
    }
    ULONG stride = engine->mixer.playbackStride;
    LONG index = TransferSetTake(&engine->playbackSet);
    if (index < 0) {
        return 0;
    }
    EngineTransfer* transfer = &engine->playback[index];
    IsoRecord* record = transfer->record;
    ULONG packets = transfer->regularPackets;
    ULONG bytes = stride * frames;
    if (bytes > record->bufferSize) {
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
    // Packet i starts at frame floor(i x F / n): lengths differ by at most one frame.
    for (ULONG i = 0; i < packets; ++i) {
        ULONG first = (ULONG)((ULONGLONG)i * frames / packets);
        ULONG end = (ULONG)((ULONGLONG)(i + 1) * frames / packets);
        iso.IsoPacket[i].Offset = stride * first;
        iso.IsoPacket[i].Length = stride * (end - first);
    }
    RtlZeroMemory(record->buffer, bytes);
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
    engine->nextPlaybackFrame += engine->binding->highSpeed != 0 ? packets / 8 : packets;
    return SendTransfer(engine->playbackPipe, transfer);
}

ULONG SendTransfer(UsbPipe* pipe, EngineTransfer* transfer)
{
    InterlockedExchange(&transfer->sending, 1);
    ULONG sent = SendPacket(pipe, transfer->record->irp);
    InterlockedExchange(&transfer->sending, 0);
    return sent;
}

NTSTATUS CompleteEngineTransfer(PIRP irp, EngineTransfer* transfer, EngineTransferHandler handler)
{
    StreamEngine* engine = transfer->engine;
    TransferSet* set = transfer->set;
    BOOLEAN error = !NT_SUCCESS(irp->IoStatus.Status) || USBD_ERROR(transfer->record->urb->UrbHeader.Status);
    if (InterlockedCompareExchange(&transfer->sending, 0, 0) != 0) {
        // The sender holds the completion and packet locks: only the flags change here.
        if (error) {
            HaltEngine(engine);
        }
        TransferSetRelease(set, transfer->index);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->completionLock, &oldIrql);
    if (!TransferSetStopping(set)) {
        // Requests cancelled by the engine's own stop are no transfer errors.
        if (error) {
            OnTransferError(engine);
        }
        handler(engine, transfer, error);
    }
    KeReleaseSpinLock(&set->completionLock, oldIrql);
    TransferSetRelease(set, transfer->index);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
