// Low-latency mode, playback side: the ASIO output mixed into playback transfers that are
// already submitted, just before the device reads them. Under the packet lock.
//
// Lateness rule: the packet to be filled next is late when its bus frame (the transfer's
// expected frame plus its packet index / 8) is already behind the current frame: the signed
// 32-bit distance current - packet frame is above 0. A packet due in the current frame is not
// late. The signed distance keeps the rule right across the frame counter's wrap.
#include "NodeLists.h"
#include "SampleConvert.h"
#include "AdapterObject.h"
#include "StreamEngine.h"

namespace {

ULONG PacketsPerMs(StreamEngine* engine)
{
    return engine->binding->highSpeed != 0 ? 8 : 1;
}

// Adds the bank-1 playback nodes' output to `frames` frames of a submitted transfer at `dest`.
void MixAsioOutput(StreamEngine* engine, ULONG frame, UCHAR* dest, ULONG frames)
{
    NodeMixer* mixer = &engine->mixer;
    ULONG stride = mixer->playbackStride;
    ULONG channels = stride / 4;
    if (frames > kMixerSamples) {
        frames = kMixerSamples;
    }
    for (ULONG c = 0; c < channels; ++c) {
        LONG* scratch = mixer->scratch;
        UCHAR* at = dest + c * 4;
        for (ULONG i = 0; i < frames; ++i, at += stride) {
            ULONG container =
                (ULONG)at[0] | ((ULONG)at[1] << 8) | ((ULONG)at[2] << 16) | ((ULONG)at[3] << 24);
            scratch[i] = (LONG)container >> 8;
        }
        NodesMixOutput(mixer, c, frame, scratch, frames);
        ClipToEngine(scratch, frames);
        RaisePlaybackPeak(mixer, c, scratch, frames);
        at = dest + c * 4;
        for (ULONG i = 0; i < frames; ++i, at += stride) {
            ULONG container = (ULONG)scratch[i] << 8;
            at[0] = (UCHAR)container;
            at[1] = (UCHAR)(container >> 8);
            at[2] = (UCHAR)(container >> 16);
            at[3] = (UCHAR)(container >> 24);
        }
    }
}

// Packets of `transfer` whose first frame is not above its filled count.
ULONG FilledPackets(const EngineTransfer* transfer)
{
    const _URB_ISOCH_TRANSFER& iso = transfer->record->urb->UrbIsochronousTransfer;
    ULONG count = 0;
    for (ULONG i = 0; i < transfer->packets; ++i) {
        if (iso.IsoPacket[i].Offset / transfer->stride <= transfer->filled) {
            ++count;
        }
    }
    return count;
}

} // namespace

void StartOutput(StreamEngine* engine, ULONG frame)
{
    ULONG target = frame + 4;
    EngineTransfer* found = nullptr;
    for (EngineTransfer* at = engine->playbackHead; at != nullptr; at = at->next) {
        LONG into = FrameDistance(target, at->expectedFrame);
        if (into >= 0 && (ULONG)into < TransferMs(engine, at->packets)) {
            found = at;
            break;
        }
    }
    if (found == nullptr) {
        return;
    }
    engine->firstToFill = found;
    // The frames of the packets that lie before the target frame count as filled.
    const _URB_ISOCH_TRANSFER& iso = found->record->urb->UrbIsochronousTransfer;
    ULONG before = (ULONG)FrameDistance(target, found->expectedFrame) * PacketsPerMs(engine);
    ULONG bytes = 0;
    for (ULONG i = 0; i < before && i < found->packets; ++i) {
        bytes += iso.IsoPacket[i].Length;
    }
    found->filled = bytes / found->stride;
    if (!OutputReady(engine, target)) {
        StopForLateOutput(engine);
    }
}

ULONG OutputReady(StreamEngine* engine, ULONG frame)
{
    IAsioLowLatencySink* sink = engine->asioLowLatency;
    if (sink == nullptr) {
        return 1;
    }
    ULONG available = sink->OutputFramesAvailable();
    while (available != 0 && engine->firstToFill != nullptr) {
        EngineTransfer* transfer = engine->firstToFill;
        ULONG index = FilledPackets(transfer);
        ULONG packetFrame = transfer->expectedFrame + index / PacketsPerMs(engine);
        if (FrameDistance(frame, packetFrame) > 0) {
            return 0;
        }
        ULONG unfilled = transfer->frames > transfer->filled ? transfer->frames - transfer->filled : 0;
        ULONG take = unfilled <= available ? unfilled : available;
        MixAsioOutput(engine, frame,
                      static_cast<UCHAR*>(transfer->record->buffer) + transfer->stride * transfer->filled,
                      take);
        transfer->filled += take;
        sink->ConsumeOutput(take);
        available -= take;
        if (take < unfilled) {
            break;
        }
        engine->firstToFill = transfer->next;
    }
    return 1;
}
