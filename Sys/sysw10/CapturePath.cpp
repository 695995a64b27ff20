// The capture (IN) pipe: its transfers, their completion and the priming of both pipes. The
// data of a capture transfer is counted, not yet copied: the stream nodes, the unit start
// states and the low-latency queue replace the bodies marked below.
#include "AdapterObject.h"
#include "NodeLists.h"
#include "StreamEngine.h"
#include "UsbPipe.h"

namespace {

constexpr LONG kStreamStateRunning = 6;

ULONG PacketsPerMs(StreamEngine* engine)
{
    return engine->binding->highSpeed != 0 ? 8 : 1;
}

void FreeSetRequests(EngineTransfer transfers[])
{
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        IsoRecord* record = transfers[i].record;
        if (record->irp != nullptr) {
            IoFreeIrp(record->irp);
            record->irp = nullptr;
        }
        record->FreeUrb();
    }
}

// The frames of a completed capture transfer, by its packet lengths. A packet below half the
// nominal frames (exactly half: 2 frames at 44100 Hz count as a dropout) stands for the dropout
// fill; the first good packet after a dropout halts the engine.
ULONG CountCaptureFrames(StreamEngine* engine, EngineTransfer* transfer)
{
    const _URB_ISOCH_TRANSFER& iso = transfer->record->urb->UrbIsochronousTransfer;
    ULONG stride = engine->mixer.captureStride;
    ULONG nominal = engine->timing.nominalFrames;
    ULONG total = 0;
    for (ULONG i = 0; i < transfer->packets; ++i) {
        ULONG frames = iso.IsoPacket[i].Length / stride;
        if (frames * 2 < nominal) {
            engine->dropout = 1;
            frames = NextDropoutFrames(&engine->timing);
        } else if (engine->dropout != 0) {
            engine->recovery = 1;
            engine->dropout = 0;
        }
        total += frames;
    }
    if (engine->recovery != 0) {
        HaltEngine(engine);
        engine->recovery = 0;
    }
    return total;
}

// One completed capture transfer, under the set's completion lock.
void OnCaptureComplete(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error)
{
    if (error) {
        HaltEngine(engine);
    }
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        // Nothing is resubmitted: both pipes drain until the restart.
        return;
    }
    ResetRestartCounter(&engine->timing);
    KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
    ULONG startFrame = transfer->record->urb->UrbIsochronousTransfer.StartFrame;
    SettingsCommand(engine, SETTINGS_SET_CAPTURE_LAST_FRAME, engine->unitIndex, startFrame);
    InterlockedIncrement(&engine->captureCompletions);
    LONG state = (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex);
    if (state < kStreamStateRunning) {
        // The unit start states (joining other units, aligning playback) come with the audio
        // paths; until then the stream runs from its first capture completion.
        SettingsCommand(engine, SETTINGS_SET_STREAM_STATE, engine->unitIndex, kStreamStateRunning);
        SubmitCapture(engine);
        KeSetEvent(&engine->captureStarted, IO_NO_INCREMENT, FALSE);
    } else {
        engine->mixer.captureStartFrame = startFrame;
        // Stream nodes: the bank-0 nodes begin the transfer and advance by its frames once
        // the playback transfer built from it went out (their data copy comes with the paths).
        NodesBeginTransfer(&engine->mixer, 0);
        ULONG frames = CountCaptureFrames(engine, transfer);
        if (SendSilentPlayback(engine, frames) != 0) {
            NodesAdvance(&engine->mixer, 0, frames);
        }
        if (InterlockedCompareExchange(&engine->halted, 0, 0) == 0) {
            SubmitCapture(engine);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
}

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS CaptureIrpComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    return CompleteEngineTransfer(irp, static_cast<EngineTransfer*>(context), OnCaptureComplete);
}

} // namespace

ULONG PrepareIsoSets(StreamEngine* engine)
{
    PAGED_CODE();
    if (engine->capturePipe->owner == nullptr || engine->playbackPipe->owner == nullptr) {
        // A configuration without both audio interfaces does not stream.
        return 0;
    }
    ULONG highSpeed = engine->binding->highSpeed;
    ULONG rate = RunningRate(engine);
    ULONG captureChannels = rate == 192000 ? 2 : 6;
    ULONG playbackChannels = rate == 192000 ? 2 : 4;
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        EngineTransfer* transfer = &engine->capture[i];
        IsoRecord* record = transfer->record;
        record->irp = AllocateRequestPacket(engine->capturePipe);
        if (record->irp == nullptr || !record->AllocateIsoUrb(engine->periodMs, highSpeed, captureChannels) ||
            record->packetCount * engine->captureMaxPacket > record->bufferSize) {
            // A capture transfer that does not fit its buffer cannot run at this rate.
            FreeIsoRequests(engine);
            return 0;
        }
        transfer->regularPackets = record->packetCount;
        transfer->stride = engine->mixer.captureStride;
        transfer->next = nullptr;
    }
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        EngineTransfer* transfer = &engine->playback[i];
        IsoRecord* record = transfer->record;
        record->irp = AllocateRequestPacket(engine->playbackPipe);
        if (record->irp == nullptr ||
            !record->AllocateIsoUrb(engine->periodMs, highSpeed, playbackChannels) ||
            record->bufferSize == 0) {
            FreeIsoRequests(engine);
            return 0;
        }
        transfer->regularPackets = record->packetCount;
        transfer->stride = engine->mixer.playbackStride;
        transfer->next = nullptr;
    }
    return 1;
}

void FreeIsoRequests(StreamEngine* engine)
{
    PAGED_CODE();
    FreeSetRequests(engine->capture);
    FreeSetRequests(engine->playback);
}

ULONG SubmitCapture(StreamEngine* engine)
{
    LONG index = TransferSetTake(&engine->captureSet);
    if (index < 0) {
        return 0;
    }
    EngineTransfer* transfer = &engine->capture[index];
    IsoRecord* record = transfer->record;
    ULONG packets = transfer->regularPackets;
    ULONG maxPacket = engine->captureMaxPacket;
    transfer->packets = packets;
    PIRP irp = record->irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PURB urb = record->urb;
    ULONG urbSize = GET_ISO_URB_SIZE(packets);
    RtlZeroMemory(urb, urbSize);
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = (USHORT)urbSize;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = engine->capturePipe->handle;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
    iso.NumberOfPackets = packets;
    iso.StartFrame = 0;
    for (ULONG i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Offset = i * maxPacket;
        iso.IsoPacket[i].Length = 0;
        iso.IsoPacket[i].Status = 0xFFFFFFFF;
    }
    // Zeroed, so that a non-zero lowest byte shows an arrived frame.
    RtlZeroMemory(record->buffer, packets * maxPacket);
    iso.TransferBuffer = record->buffer;
    iso.TransferBufferLength = packets * maxPacket;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, CaptureIrpComplete, transfer, TRUE, TRUE, TRUE);
    transfer->submitFrame = CurrentFrame(engine->usbDevice);
    transfer->expectedFrame = engine->nextCaptureFrame;
    engine->nextCaptureFrame += packets / PacketsPerMs(engine);
    // A failed send has run the completion, which freed the record.
    return SendTransfer(engine->capturePipe, transfer);
}

ULONG Prime(StreamEngine* engine)
{
    PAGED_CODE();
    KeClearEvent(&engine->captureStarted);
    KIRQL oldIrql;
    for (ULONG i = 0; i < engine->periodCount; ++i) {
        KeAcquireSpinLock(&engine->captureSet.completionLock, &oldIrql);
        ULONG sent = SubmitCapture(engine);
        KeReleaseSpinLock(&engine->captureSet.completionLock, oldIrql);
        if (!sent) {
            return 0;
        }
    }
    KeWaitForSingleObject(&engine->captureStarted, Executive, KernelMode, FALSE, nullptr);
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        return 1;
    }
    ULONG frames = engine->periodMs * RunningRate(engine) / 1000;
    for (ULONG i = 0; i < engine->periodCount; ++i) {
        // The capture completions send playback under the capture set's completion lock too.
        KeAcquireSpinLock(&engine->captureSet.completionLock, &oldIrql);
        ULONG sent = SendSilentPlayback(engine, frames);
        KeReleaseSpinLock(&engine->captureSet.completionLock, oldIrql);
        if (!sent) {
            return 0;
        }
    }
    return 1;
}
