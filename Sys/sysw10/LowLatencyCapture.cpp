// Low-latency mode, capture side: the engine's two queues of submitted transfers, the early
// copy of arrived capture packets to the bank-1 (ASIO) capture nodes before their transfer
// completes, the tick's drain and the ASIO output-ready request. Everything here runs under
// the packet lock.
#include "AdapterObject.h"
#include "CaptureData.h"
#include "NodeLists.h"
#include "StreamEngine.h"

namespace {

// The stream state that LowLatencyRuns requires from the settings command.
constexpr LONG kStreamStateRunning = 6;
constexpr ULONG kSessionRunning = 4;

// The lowest byte of the last container of frame `frame` of packet `index` (zeroed before the
// submission, non-zero once the device has written the frame).
BOOLEAN FrameArrived(const StreamEngine* engine, const EngineTransfer* transfer, ULONG index, ULONG frame)
{
    // This is the offset of the frame's last four-byte container, with packet i starting at i
    // times captureMaxPacket. Example: room 600, stride 24, packet 2, frame 0 gives 1200 + 24 - 4
    // = 1220.
    ULONG room = engine->captureMaxPacket;
    ULONG stride = engine->mixer.captureStride;
    ULONG at = index * room + (frame + 1) * stride - 4;
    return static_cast<const UCHAR*>(transfer->record->buffer)[at] != 0;
}

// Frames of packet `index` that have arrived; 0 unless its first frame and the next packet's
// first frame (the next queued transfer's first packet for the last one) have arrived.
ULONG ArrivedFrames(StreamEngine* engine, EngineTransfer* transfer, ULONG index)
{
    ULONG stride = engine->mixer.captureStride;
    // A zero stride, or a packet too small for one frame, counts as nothing arrived, and this also
    // avoids dividing by zero.
    ULONG capacity = stride != 0 ? engine->captureMaxPacket / stride : 0;
    if (capacity == 0 || !FrameArrived(engine, transfer, index, 0)) {
        return 0;
    }
    // Seeing the next packet's first frame is what shows the device has moved past this packet.
    // Without it, a packet still being written would be copied short.
    if (index + 1 < transfer->packets) {
        if (!FrameArrived(engine, transfer, index + 1, 0)) {
            return 0;
        }
    } else if (transfer->next == nullptr || transfer->next->packets == 0 ||
               !FrameArrived(engine, transfer->next, 0, 0)) {
        return 0;
    }
    ULONG frames = 0;
    // Counts every arrived frame in the capacity, not only a leading run: frames 0, 1 and 3 of
    // four give 3.
    for (ULONG f = 0; f < capacity; ++f) {
        if (FrameArrived(engine, transfer, index, f)) {
            ++frames;
        }
    }
    return frames;
}

ULONG PacketsPerMs(StreamEngine* engine)
{
    // A high-speed bus has eight microframe packets per 1 ms frame; full speed has one.
    return engine->binding->highSpeed != 0 ? 8 : 1;
}

BOOLEAN LowLatencyRuns(StreamEngine* engine)
{
    // All five conditions must hold. The compare-exchange of 0 with 0 reads halted atomically and
    // never changes it.
    return engine->lowLatency != 0 &&
           (LONG)SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex) ==
               kStreamStateRunning &&
           InterlockedCompareExchange(&engine->halted, 0, 0) == 0 && engine->outputStarted != 0 &&
           AsioSessionState(engine) == kSessionRunning;
}

} // namespace

void QueueAppend(EngineTransfer** head, EngineTransfer** tail, EngineTransfer* transfer)
{
    // Clearing next makes the appended transfer end the list, even if it came from another queue.
    transfer->next = nullptr;
    if (*tail != nullptr) {
        (*tail)->next = transfer;
    } else {
        *head = transfer;
    }
    *tail = transfer;
}

BOOLEAN QueueRemove(EngineTransfer** head, EngineTransfer** tail, EngineTransfer* transfer)
{
    EngineTransfer* previous = nullptr;
    // Linear search: a transfer not in the queue leaves it untouched and answers FALSE. Removing B
    // from A→B leaves the tail at A, and removing the only entry clears both ends.
    for (EngineTransfer* at = *head; at != nullptr; previous = at, at = at->next) {
        if (at != transfer) {
            continue;
        }
        if (previous != nullptr) {
            previous->next = at->next;
        } else {
            *head = at->next;
        }
        if (*tail == at) {
            *tail = previous;
        }
        at->next = nullptr;
        return TRUE;
    }
    return FALSE;
}

void EmptyQueues(StreamEngine* engine)
{
    // Unlinks every transfer without freeing any.
    while (engine->captureHead != nullptr) {
        QueueRemove(&engine->captureHead, &engine->captureTail, engine->captureHead);
    }
    while (engine->playbackHead != nullptr) {
        QueueRemove(&engine->playbackHead, &engine->playbackTail, engine->playbackHead);
    }
    // firstToFill points into the playback queue, so it is cleared along with that queue.
    engine->firstToFill = nullptr;
}

ULONG AsioSessionState(StreamEngine* engine)
{
    return engine->asioLowLatency != nullptr ? engine->asioLowLatency->SessionState() : 0;
}

ULONG EarlyCapture(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN completed, ULONG* total)
{
    const _URB_ISOCH_TRANSFER& iso = transfer->record->urb->UrbIsochronousTransfer;
    NodeMixer* mixer = &engine->mixer;
    ULONG stride = mixer->captureStride;
    // Starting at copiedPackets means packets copied by an earlier call are never copied twice.
    for (ULONG i = transfer->copiedPackets; i < transfer->packets; ++i) {
        ULONG frames;
        ULONG length = iso.IsoPacket[i].Length;
        // For a completed transfer, the length the device reported decides, clamped to
        // captureMaxPacket: 500 bytes at stride 24 give 20 frames. A zero length falls back to the
        // arrival scan.
        if (completed && length > 0) {
            frames = stride != 0
                         ? (length < engine->captureMaxPacket ? length : engine->captureMaxPacket) / stride
                         : 0;
        } else {
            frames = ArrivedFrames(engine, transfer, i);
            // Stops at the first packet not fully arrived, with copiedPackets still at it, so the
            // next call resumes there. An answer of 0 means the transfer is not finished.
            if (frames == 0) {
                return 0;
            }
        }
        const UCHAR* source;
        frames = ClassifyCapturePacket(engine, transfer, i, frames * stride, &source);
        // This is the packet's bus frame: at high speed, packet 10 of a transfer expected at frame
        // 100 lies in frame 101.
        NodesSyncCapture(mixer, 1, transfer->expectedFrame + i / PacketsPerMs(engine));
        WriteCapturePacket(engine, 1, source, frames);
        NodesAdvanceCapture(mixer, 1, frames);
        // Advanced only after the packet's frames are written and the nodes advanced.
        transfer->copiedPackets = i + 1;
        // At most 80 packets of a few hundred frames: no wrap.
        *total += frames;
    }
    return 1;
}

void DrainCaptureQueue(StreamEngine* engine)
{
    // Transfers drain in queue order. One with a packet still outstanding stops the drain and
    // stays at the head, so later transfers are never copied ahead of it.
    while (engine->captureHead != nullptr) {
        ULONG total = 0;
        if (!EarlyCapture(engine, engine->captureHead, FALSE, &total)) {
            return;
        }
        QueueRemove(&engine->captureHead, &engine->captureTail, engine->captureHead);
    }
}

void StopForLateOutput(StreamEngine* engine)
{
    // The sink is marked stopped before the engine halts.
    if (engine->asioLowLatency != nullptr) {
        engine->asioLowLatency->MarkDriverStopped();
    }
    HaltEngine(engine);
}

void LowLatencyDrain(StreamEngine* engine)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&engine->mixer.packetLock, &oldIrql);
    // The current frame is read once under the packet lock, so the drain and the lateness test
    // agree on it.
    if (LowLatencyRuns(engine) && (LONG)SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0) {
        ULONG frame = CurrentFrame(engine->usbDevice);
        DrainCaptureQueue(engine);
        if (!OutputReady(engine, frame)) {
            StopForLateOutput(engine);
        }
    }
    KeReleaseSpinLock(&engine->mixer.packetLock, oldIrql);
}

ULONG AsioOutputReady(StreamEngine* engine)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&engine->mixer.packetLock, &oldIrql);
    ULONG late = 0;
    // Answers 1 when late. Output is checked first and capture is drained only when output is on
    // time; otherwise the engine stops.
    if (OutputReady(engine, CurrentFrame(engine->usbDevice))) {
        DrainCaptureQueue(engine);
    } else {
        StopForLateOutput(engine);
        late = 1;
    }
    KeReleaseSpinLock(&engine->mixer.packetLock, oldIrql);
    return late;
}
