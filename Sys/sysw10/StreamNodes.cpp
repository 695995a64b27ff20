// The WDM and ASIO stream nodes.
#include "StreamNodes.h"

#include "SampleConvert.h"

// The node takes the slot's whole buffer as its ring, starting at the buffer's start. Channel 0
// becomes the primary, the only node that updates the slot's counters and position.
void WaveNode::Bind(WaveNodeSlot* owner, ULONG index)
{
    slot = owner;
    channel = index;
    primary = index == 0 ? 1 : 0;
    start = owner->buffer;
    end = owner->buffer + owner->bufferSize;
    pointer = start;
}

// Bytes per sample are blockAlign divided by channels, accepted only from 2 to 4. For example, 8/2
// gives 4, 6/2 gives 3, and 2/2 gives 1, which is rejected as 0. The result is also 0 when the
// node is unbound, the slot has no channels, the channel is out of range or the buffer is empty.
ULONG WaveNode::SampleBytes() const
{
    if (slot == nullptr || slot->channels == 0 || channel >= slot->channels || start >= end) {
        return 0;
    }
    ULONG bytes = slot->blockAlign / slot->channels;
    return bytes >= 2 && bytes <= 4 ? bytes : 0;
}

// The channel's sample in the stream's current frame is the slot position plus channel times
// sample size, wrapped in the ring. For example, position 96 with channel 1 and 4-byte samples
// gives start + 100.
UCHAR* WaveNode::ChannelStart() const
{
    return RingStep(start, end, start, (ULONG64)slot->position + (ULONG64)channel * SampleBytes());
}

void WaveNode::WriteCapture(const UCHAR* source, ULONG frames, ULONG strideBytes)
{
    if (slot == nullptr) {
        return;
    }
    // With startOffset 2, the first two calls each drop one packet, and the third adds its frames
    // and writes. Sibling nodes only read the counters the primary updates here.
    if (primary != 0) {
        if (slot->startOffset > 0) {
            slot->startOffset--;
        } else {
            slot->framesWritten += frames;
        }
    }
    ULONG bytes = SampleBytes();
    if (bytes != 0 && slot->running != 0 && slot->startOffset == 0 && slot->framesWritten > 0) {
        ConvertFromEngine(start, end, &pointer, source, frames, slot->blockAlign, bytes, strideBytes);
    }
}

// Every sibling i must be on the same slot and ring, on channel i, with its pointer exactly i
// samples past the primary's pointer. With 3-byte samples, node 2's pointer must sit 6 bytes after
// the primary's, wrapping at the end of the ring.
BOOLEAN WaveNode::CanWriteChannels(WaveNode* const* nodes, ULONG count) const
{
    ULONG bytes = SampleBytes();
    if (primary == 0 || bytes == 0 || count > slot->channels || nodes[0] != this) {
        return FALSE;
    }
    for (ULONG i = 1; i < count; ++i) {
        const WaveNode* node = nodes[i];
        if (node->slot != slot || node->channel != i || node->start != start || node->end != end ||
            node->pointer != RingStep(start, end, pointer, (ULONG64)i * bytes)) {
            return FALSE;
        }
    }
    return TRUE;
}

void WaveNode::WriteCaptureChannels(WaveNode* const* nodes, ULONG count, const UCHAR* source, ULONG present,
                                    ULONG frames, ULONG strideBytes)
{
    // The primary's own bookkeeping, as in WriteCapture; its siblings keep none.
    if (slot->startOffset > 0) {
        slot->startOffset--;
    } else {
        slot->framesWritten += frames;
    }
    if (slot->running == 0 || slot->startOffset != 0 || slot->framesWritten == 0) {
        return;
    }
    ULONG bytes = SampleBytes();
    ConvertFramesFromEngine(start, end, &pointer, source, frames, slot->blockAlign, bytes, strideBytes, count,
                            present);
    // The conversion advanced only the primary's pointer. Setting each sibling back to i samples
    // after it keeps CanWriteChannels true for the next pass.
    for (ULONG i = 1; i < count; ++i) {
        nodes[i]->pointer = RingStep(start, end, pointer, (ULONG64)i * bytes);
    }
}

// Overwrites the scratch buffer from the channel's current place, taken from the slot position
// rather than the node pointer. It returns 0 when nothing was written, so the caller knows the
// scratch buffer was not filled. MixPlayback adds to the scratch buffer instead.
ULONG WaveNode::ReadPlayback(LONG* scratch, ULONG frames)
{
    ULONG bytes = SampleBytes();
    if (bytes == 0 || slot->running == 0) {
        return 0;
    }
    ConvertToEngine(start, end, ChannelStart(), scratch, frames, slot->blockAlign, bytes);
    return 1;
}

void WaveNode::MixPlayback(LONG* scratch, ULONG frames)
{
    ULONG bytes = SampleBytes();
    if (bytes != 0 && slot->running != 0) {
        AddToEngine(start, end, ChannelStart(), scratch, frames, slot->blockAlign, bytes);
    }
}

void WaveNode::BeginTransfer()
{
    if (SampleBytes() == 0) {
        return;
    }
    pointer = ChannelStart();
    // For a capture stream, the primary restarts its per-transfer frame count, which Advance later
    // uses.
    if (primary != 0 && slot->render == 0) {
        slot->framesWritten = 0;
    }
}

void WaveNode::SyncCapture(ULONG /*frameNumber*/)
{
    if (SampleBytes() != 0) {
        pointer = ChannelStart();
    }
}

void WaveNode::Advance(ULONG frames)
{
    if (primary == 0 || slot == nullptr || slot->running == 0 || slot->bufferSize == 0) {
        return;
    }
    // A render stream moves by the frames passed in, and a capture stream by the frames it wrote
    // this transfer. For example, position 7680 + 480 × 8 = 11520, which taken modulo a bufferSize
    // of 9600 gives 1920.
    ULONG count = slot->render != 0 ? frames : slot->framesWritten;
    if (count == 0) {
        return;
    }
    // 64-bit: a large count times the block alignment cannot wrap before the modulo.
    slot->position =
        (ULONG)(((ULONG64)slot->position + (ULONG64)count * slot->blockAlign) % slot->bufferSize);
    // The stream's notification point: once per transfer.
    if (slot->notify != nullptr) {
        slot->notify(slot->notifyContext);
    }
}

void AsioNode::Bind(IAsioNodeSession* owner, const NodeMixer* nodeMixer, ULONG clock, ULONG isCapture,
                    UCHAR* ringStart, ULONG ringBytes, ULONG sampleBytes, ULONG offset)
{
    session = owner;
    mixer = nodeMixer;
    primary = clock;
    capture = isCapture;
    start = ringStart;
    end = ringStart + ringBytes;
    pointer = ringStart;
    bytesPerSample = sampleBytes;
    frameOffset = offset;
    active = 0;
}

void AsioNode::PlacePointer()
{
    // The frame is the driver frame plus the input lead, times the sample size, wrapped. For
    // example, driver frame 100 with offset 32 and 4-byte samples gives 528 bytes from the ring
    // start, before wrapping.
    ULONG64 frame = (ULONG64)session->DriverFrame() + frameOffset;
    pointer = RingStep(start, end, start, frame * bytesPerSample);
}

void AsioNode::RefreshActive()
{
    active = session->RingsActive() ? 1 : 0;
}

bool AsioNode::CaptureFlows()
{
    // Outside low-latency mode, capture always flows. In low-latency mode it flows only once the
    // session has marked its capture as started.
    return !session->LowLatency() || session->LowLatencyCaptureStarted();
}

void AsioNode::WriteCapture(const UCHAR* source, ULONG frames, ULONG strideBytes)
{
    if (active != 0 && CaptureFlows()) {
        // Each ring holds a single channel, so the sample size also serves as the block alignment.
        ConvertFromEngine(start, end, &pointer, source, frames, bytesPerSample, bytesPerSample, strideBytes);
    }
}

ULONG AsioNode::ReadPlayback(LONG* scratch, ULONG frames)
{
    if (active == 0) {
        return 0;
    }
    ConvertToEngine(start, end, pointer, scratch, frames, bytesPerSample, bytesPerSample);
    return 1;
}

void AsioNode::MixPlayback(LONG* scratch, ULONG frames)
{
    if (active != 0) {
        AddToEngine(start, end, pointer, scratch, frames, bytesPerSample, bytesPerSample);
    }
}

void AsioNode::BeginTransfer()
{
    // The clock node syncs the session to the mixer's capture start frame in regular mode. The
    // pointer is then placed from the session's driver frame.
    if (primary != 0 && !session->LowLatency()) {
        session->SessionClockSync(mixer->captureStartFrame);
    }
    PlacePointer();
    RefreshActive();
}

void AsioNode::SyncCapture(ULONG frameNumber)
{
    if (primary != 0) {
        // Capture reaching the session's target frame marks low-latency capture as started.
        if (frameNumber == session->TargetFrame()) {
            session->MarkLowLatencyCaptureStarted();
        }
        if (!session->LowLatency()) {
            session->SessionClockSync(mixer->captureStartFrame);
        }
    }
    PlacePointer();
    RefreshActive();
}

void AsioNode::OnFrame(ULONG frameNumber)
{
    if (primary != 0) {
        session->SessionClockSync(frameNumber);
    }
}

void AsioNode::BeginOutput(ULONG /*frameNumber*/)
{
    RefreshActive();
}

void AsioNode::Advance(ULONG frames)
{
    if (primary != 0) {
        session->SessionAdvance(frames);
    }
    // Only playback rings are zeroed after advancing.
    if (capture != 0 || start >= end) {
        return;
    }
    PlacePointer();
    // Zero what was consumed, so output the client did not rewrite plays as silence.
    ULONG64 ringBytes = (ULONG64)(end - start);
    ULONG64 bytes = (ULONG64)frames * bytesPerSample;
    if (bytes > ringBytes) {
        bytes = ringBytes;
    }
    // Stepping forward by ring size minus bytes lands `bytes` behind the new pointer. For example,
    // with a 1024-byte ring, the pointer at 100 and 200 bytes consumed, p lands at 924. Bytes 924
    // to 1023 are zeroed first, then bytes 0 to 99.
    UCHAR* p = RingStep(start, end, pointer, ringBytes - bytes);
    ULONG64 tail = (ULONG64)(end - p);
    ULONG64 first = bytes < tail ? bytes : tail;
    RtlZeroMemory(p, (SIZE_T)first);
    RtlZeroMemory(start, (SIZE_T)(bytes - first));
}

void AsioNode::AdvanceOutput(ULONG frames)
{
    // Moves only this node's pointer; the session is not advanced.
    pointer = RingStep(start, end, pointer, (ULONG64)frames * bytesPerSample);
}

void AsioNode::AdvanceCapture(ULONG frames)
{
    if (primary != 0 && CaptureFlows()) {
        session->SessionAdvance(frames);
    }
}
