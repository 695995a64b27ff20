// The capture (IN) pipe: its transfers, the completion that drives the whole engine (the unit
// start states, then the copy to the nodes and the playback transfer built from it) and the
// priming of both pipes.
#include "AdapterObject.h"
#include "NodeLists.h"
#include "StreamEngine.h"
#include "UsbPipe.h"

namespace {

constexpr LONG kStreamStateRunning = 6;
constexpr LONGLONG kPrimeTimeoutMs = 2000;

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

// Step 12 of a running completion in low-latency mode: the bank-1 nodes see the bus frame and
// the output starts once the ASIO session runs.
void LowLatencyFrame(StreamEngine* engine)
{
    ULONG frame = CurrentFrame(engine->usbDevice);
    NodesOnFrame(&engine->mixer, 1, frame);
    if (AsioSessionState(engine) == 4) {
        if (engine->outputStarted == 0) {
            engine->outputStarted = 1;
            StartOutput(engine, frame);
        }
    } else {
        engine->outputStarted = 0;
    }
}

// Step 5 in low-latency mode: the head of the capture queue is copied whole before it goes,
// then the ASIO output is filled; the transfer leaves the queue in any case.
void LowLatencyCompletion(StreamEngine* engine, EngineTransfer* transfer, LONG state)
{
    if (transfer == engine->captureHead && state == kStreamStateRunning &&
        InterlockedCompareExchange(&engine->halted, 0, 0) == 0 && engine->outputStarted != 0 &&
        AsioSessionState(engine) == 4) {
        ULONG total = 0;
        EarlyCapture(engine, transfer, TRUE, &total);
        if (!OutputReady(engine, CurrentFrame(engine->usbDevice))) {
            StopForLateOutput(engine);
        }
    }
    QueueRemove(&engine->captureHead, &engine->captureTail, transfer);
}

void SetState(StreamEngine* engine, LONG state)
{
    SettingsCommand(engine, SETTINGS_SET_STREAM_STATE, engine->unitIndex, (ULONG)state);
}

// Steps 6 to 11: the unit start states; TRUE when the completion ends there.
BOOLEAN RunStartStates(StreamEngine* engine, EngineTransfer* transfer, LONG state)
{
    if (state == 0) {
        if (JoinStep(engine, transfer)) {
            return TRUE;
        }
        state = (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex);
    }
    if (state == 1) {
        if (transfer->packets != engine->joinOffset) {
            // A regular transfer before the short one: it only goes round again.
            SubmitCapture(engine);
            return TRUE;
        }
        // The short transfer is in: the grid matches. State 2 below submits its successor;
        // one submission only, so the pipe keeps the period count in flight.
        state = 2;
    }
    if (state == 2) {
        ULONG sent = SubmitCapture(engine);
        if (sent) {
            KeSetEvent(&engine->captureStarted, IO_NO_INCREMENT, FALSE);
            SetState(engine, 3);
        }
        return TRUE;
    }
    if (state == 3) {
        ULONG startFrame = transfer->record->urb->UrbIsochronousTransfer.StartFrame;
        SettingsCommand(engine, SETTINGS_SET_CAPTURE_REF_FRAME, engine->unitIndex, startFrame);
        ULONG expected = startFrame + TransferMs(engine, transfer->packets);
        for (EngineTransfer* queued = engine->captureHead; queued != nullptr; queued = queued->next) {
            queued->expectedFrame = expected;
            expected += TransferMs(engine, queued->packets);
        }
        engine->nextCaptureFrame = expected;
        SetState(engine, 4);
        state = 4;
    }
    if (state == 4) {
        if (AlignPlayback(engine, transfer)) {
            return TRUE;
        }
        state = (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex);
    }
    if (state == 5) {
        SetState(engine, kStreamStateRunning);
    }
    return FALSE;
}

} // namespace

// One completed capture transfer, under the set's completion lock.
void OnCaptureComplete(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN error)
{
    if (error) {
        HaltEngine(engine);
    }
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        // Nothing is resubmitted: both pipes drain until the restart.
        if (engine->lowLatency != 0) {
            KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
            QueueRemove(&engine->captureHead, &engine->captureTail, transfer);
            KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
        }
        return;
    }
    ResetRestartCounter(&engine->timing);
    KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
    ULONG startFrame = transfer->record->urb->UrbIsochronousTransfer.StartFrame;
    SettingsCommand(engine, SETTINGS_SET_CAPTURE_LAST_FRAME, engine->unitIndex, startFrame);
    InterlockedIncrement(&engine->captureCompletions);
    LONG state = (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex);
    if (engine->lowLatency != 0) {
        LowLatencyCompletion(engine, transfer, state);
    }
    if (!RunStartStates(engine, transfer, state) && InterlockedCompareExchange(&engine->halted, 0, 0) == 0) {
        if (engine->lowLatency != 0) {
            LowLatencyFrame(engine);
        }
        engine->mixer.captureStartFrame = startFrame;
        NodesBeginTransfer(&engine->mixer, 0);
        ULONG frames = CaptureFrames(engine, transfer);
        if (SendPlayback(engine, frames) != 0) {
            NodesAdvance(&engine->mixer, 0, frames);
        }
        if (InterlockedCompareExchange(&engine->halted, 0, 0) == 0) {
            SubmitCapture(engine);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
}

namespace {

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
    // One transfer carries at most the scratch's frames and what a playback buffer holds.
    ULONG playbackLimit = kTransferBufferBytes / engine->mixer.playbackStride;
    engine->maxTransferFrames = playbackLimit < kMixerSamples ? playbackLimit : kMixerSamples;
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

namespace {

// Submits a capture transfer of `packets` packets (0: the record's regular count).
ULONG SubmitCapturePackets(StreamEngine* engine, ULONG packets)
{
    LONG index = TransferSetTake(&engine->captureSet);
    if (index < 0) {
        return 0;
    }
    EngineTransfer* transfer = &engine->capture[index];
    IsoRecord* record = transfer->record;
    if (packets == 0 || packets > transfer->regularPackets) {
        packets = transfer->regularPackets;
    }
    transfer->copiedPackets = 0;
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
    engine->nextCaptureFrame += TransferMs(engine, packets);
    // A failed send has run the completion, which freed the record.
    ULONG sent = SendTransfer(engine->capturePipe, transfer);
    if (sent && engine->lowLatency != 0) {
        QueueAppend(&engine->captureHead, &engine->captureTail, transfer);
    }
    return sent;
}

} // namespace

ULONG TransferMs(StreamEngine* engine, ULONG packets)
{
    return packets / PacketsPerMs(engine);
}

ULONG SubmitCapture(StreamEngine* engine)
{
    return SubmitCapturePackets(engine, 0);
}

ULONG SubmitShortCapture(StreamEngine* engine, ULONG packets)
{
    // The record's own count is never changed, so it keeps its regular count afterwards.
    return packets != 0 ? SubmitCapturePackets(engine, packets) : 0;
}

ULONG Prime(StreamEngine* engine)
{
    PAGED_CODE();
    KeClearEvent(&engine->captureStarted);
    KIRQL oldIrql;
    for (ULONG i = 0; i < engine->periodCount; ++i) {
        // The completions submit under the completion lock and the packet lock (the queues).
        KeAcquireSpinLock(&engine->captureSet.completionLock, &oldIrql);
        KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
        ULONG sent = SubmitCapture(engine);
        KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
        KeReleaseSpinLock(&engine->captureSet.completionLock, oldIrql);
        if (!sent) {
            return 0;
        }
    }
    // A capture stream that never starts (no completion comes, or none gets past the start
    // states) fails the start rather than holding the worker for good.
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)kPrimeTimeoutMs * 10000;
    if (KeWaitForSingleObject(&engine->captureStarted, Executive, KernelMode, FALSE, &timeout) !=
        STATUS_SUCCESS) {
        return 0;
    }
    if (InterlockedCompareExchange(&engine->halted, 0, 0) != 0) {
        return 1;
    }
    // At most 10 ms x 384000 Hz: computed in 64 bits all the same.
    ULONG frames = (ULONG)((ULONGLONG)engine->periodMs * RunningRate(engine) / 1000);
    for (ULONG i = 0; i < engine->periodCount; ++i) {
        // The capture completions send playback under the capture set's completion lock too.
        KeAcquireSpinLock(&engine->captureSet.completionLock, &oldIrql);
        KeAcquireSpinLockAtDpcLevel(&engine->mixer.packetLock);
        ULONG sent = SendSilentPlayback(engine, frames);
        KeReleaseSpinLockFromDpcLevel(&engine->mixer.packetLock);
        KeReleaseSpinLock(&engine->captureSet.completionLock, oldIrql);
        if (!sent) {
            return 0;
        }
    }
    return 1;
}
