// The data of a completed capture transfer: the dropout scan, the frames of each packet and
// their copy to the bank-0 capture nodes with the capture peaks.
//
// Limits: a packet's frames come from its reported length, cut to the room the driver gave it
// (the maximum packet size at its own offset), so a device or controller that reports more
// than fits never makes a node read past the packet. A transfer carries at most
// maxTransferFrames (the mixer's 5760-sample scratch, and what the playback buffer holds at
// its stride); frames beyond that are dropped at the capture side, so the nodes, the playback
// transfer built from it and the nodes' advance all see the same count. Sums are of values at
// most that limit, so no count can wrap.
#include "CaptureData.h"

#include "NodeLists.h"
#include "AdapterObject.h"
#include "StreamEngine.h"

ULONG CaptureChannels(StreamEngine* engine)
{
    return engine->mixer.captureStride / 4;
}

ULONG ClassifyCapturePacket(StreamEngine* engine, EngineTransfer* transfer, ULONG index, ULONG length,
                            const UCHAR** source)
{
    ULONG stride = engine->mixer.captureStride;
    ULONG room = engine->captureMaxPacket;
    if (length > room) {
        length = room;
    }
    ULONG frames = stride != 0 ? length / stride : 0;
    // Dropout threshold: below exactly half of the nominal frames (frames * 2 < nominal), so a
    // 2-frame packet at 44100 Hz (nominal 5) is a dropout and a 3-frame one is not.
    if (frames * 2 < engine->timing.nominalFrames) {
        engine->dropout = 1;
        *source = nullptr;
        return NextDropoutFrames(&engine->timing);
    }
    if (engine->dropout != 0) {
        // The first good packet after a dropout: the engine halts once the transfer is done.
        engine->recovery = 1;
        engine->dropout = 0;
    }
    *source = static_cast<const UCHAR*>(transfer->record->buffer) + index * room;
    return frames;
}

void WriteCapturePacket(StreamEngine* engine, ULONG bank, const UCHAR* source, ULONG frames)
{
    NodeMixer* mixer = &engine->mixer;
    NodesWriteCaptureFrames(mixer, bank, CaptureChannels(engine), source, frames, mixer->captureStride);
}

namespace {

// Consecutive good packets gathered at the start of the first one's room in the transfer
// buffer, so the nodes convert them in one call instead of one per packet (a packet carries
// only 5-25 frames). The nodes see the same frames in the same order.
struct CaptureRun
{
    UCHAR* start;
    ULONG frames;
};

void FlushRun(StreamEngine* engine, CaptureRun* run)
{
    if (run->frames != 0) {
        WriteCapturePacket(engine, 0, run->start, run->frames);
    }
    run->start = nullptr;
    run->frames = 0;
}

// Appends a good packet's frames to the run: each packet moves down to follow the one before
// (its room is never smaller than its frames, so it only ever moves towards the start).
void AppendToRun(StreamEngine* engine, CaptureRun* run, const UCHAR* source, ULONG frames)
{
    UCHAR* packet = const_cast<UCHAR*>(source);
    if (run->frames == 0) {
        run->start = packet;
    } else {
        UCHAR* at = run->start + (SIZE_T)run->frames * engine->mixer.captureStride;
        if (at != packet) {
            RtlMoveMemory(at, packet, (SIZE_T)frames * engine->mixer.captureStride);
        }
    }
    run->frames += frames;
}

// The walk both CaptureFrames and CountCaptureFrames make; copies when `copy`. The packets are
// gathered into runs unless a node counts packets. Moving them is safe: the completion has
// taken the transfer off the low-latency queue, so the early capture no longer reads it, and
// the next submission clears the buffer.
ULONG WalkCapture(StreamEngine* engine, EngineTransfer* transfer, BOOLEAN copy)
{
    const _URB_ISOCH_TRANSFER& iso = transfer->record->urb->UrbIsochronousTransfer;
    ULONG limit = engine->maxTransferFrames;
    ULONG packets = transfer->packets;
    ULONG total = 0;
    BOOLEAN gather = copy && !NodesCountCapturePackets(&engine->mixer, 0);
    CaptureRun run = {nullptr, 0};
    for (ULONG i = 0; i < packets; ++i) {
        const UCHAR* source;
        ULONG frames = ClassifyCapturePacket(engine, transfer, i, iso.IsoPacket[i].Length, &source);
        if (frames > limit - total) {
            frames = limit - total;
        }
        if (copy && frames != 0) {
            if (gather && source != nullptr) {
                AppendToRun(engine, &run, source, frames);
            } else {
                // A dropout's silence follows the frames before it.
                FlushRun(engine, &run);
                WriteCapturePacket(engine, 0, source, frames);
            }
        }
        total += frames;
    }
    FlushRun(engine, &run);
    if (engine->recovery != 0) {
        // The transfer is still delivered; the engine restarts 100 ticks later.
        HaltEngine(engine);
        engine->recovery = 0;
    }
    return total;
}

} // namespace

ULONG CaptureFrames(StreamEngine* engine, EngineTransfer* transfer)
{
    return WalkCapture(engine, transfer, TRUE);
}

ULONG CountCaptureFrames(StreamEngine* engine, EngineTransfer* transfer)
{
    return WalkCapture(engine, transfer, FALSE);
}
