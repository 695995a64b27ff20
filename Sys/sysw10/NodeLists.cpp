// Walks over the node mixer's lists.
#include "NodeLists.h"

#include "SampleConvert.h"
#include "StreamNodes.h"

namespace {

// Calls `operation` on each node of the bank's ten lists, the four playback lists first and then
// the six capture lists, each list from its head. A bank out of range does nothing, so the
// exported walks that use this need no check of their own.
template <typename Operation> void ForEachNode(NodeMixer* mixer, ULONG bank, Operation operation)
{
    if (bank >= kNodeBanks) {
        return;
    }
    for (ULONG list = 0; list < kListsPerBank; ++list) {
        // `next` is read only after `operation` returns, so an operation must not unlink or free
        // the node it is given.
        for (StreamNode* node = mixer->lists[bank][list]; node != nullptr; node = node->next) {
            operation(node);
        }
    }
}

} // namespace

void NodesBeginTransfer(NodeMixer* mixer, ULONG bank)
{
    ForEachNode(mixer, bank, [](StreamNode* node) { node->BeginTransfer(); });
}

void NodesAdvance(NodeMixer* mixer, ULONG bank, ULONG frames)
{
    ForEachNode(mixer, bank, [frames](StreamNode* node) { node->Advance(frames); });
}

namespace {

// The wave stream whose primary `first` is on capture list `list`: its nodes of channels 1, 2,
// ... on the lists that follow, up to `lastList`; answers how many channels that makes.
ULONG StreamNodesFrom(NodeMixer* mixer, ULONG bank, ULONG list, ULONG lastList, WaveNode* first,
                      WaveNode** nodes)
{
    nodes[0] = first;
    ULONG count = 1;
    // `count` is both the number found so far and the channel sought on list `next`: list c+1 must
    // hold channel 1, c+2 channel 2, and so on, so the first list without the next channel ends
    // the run. Example: first on list 2, lastList 6, channels 1 and 2 on lists 3 and 4 but no
    // channel 3 on list 5 gives nodes[0..2] and answers 3.
    for (ULONG next = list + 1; next < lastList; ++next, ++count) {
        WaveNode* found = nullptr;
        // Capture list `next` sits after the playback lists in the bank's row, hence the offset.
        for (StreamNode* node = mixer->lists[bank][kPlaybackLists + next]; node != nullptr;
             node = node->next) {
            // A node belongs to the stream when it is a wave node with the primary's slot; nodes
            // holds at most lastList - list entries, never more than kCaptureLists.
            if (node->IsWaveNode() != 0 && static_cast<WaveNode*>(node)->slot == first->slot &&
                static_cast<WaveNode*>(node)->channel == count) {
                found = static_cast<WaveNode*>(node);
                break;
            }
        }
        if (found == nullptr) {
            break;
        }
        nodes[count] = found;
    }
    return count;
}

// Linear search; `count` stays within kCaptureLists, so the cost is small.
BOOLEAN Written(StreamNode* const* written, ULONG count, const StreamNode* node)
{
    for (ULONG i = 0; i < count; ++i) {
        if (written[i] == node) {
            return TRUE;
        }
    }
    return FALSE;
}

// WriteCapture on every node of capture lists firstList to lastList - 1: those below `channels`
// from their containers at source + 4c, the others from the zero container. A wave stream with
// nodes on consecutive lists is written by its primary in one pass over the frames; its other
// nodes are then passed over. The nodes see what a call per node would give them.
void WriteCaptureLists(NodeMixer* mixer, ULONG bank, ULONG firstList, ULONG lastList, ULONG channels,
                       const UCHAR* source, ULONG frames, ULONG stride)
{
    // Nodes on later lists that a primary's multi-channel pass has already written, so their own
    // list walk skips them.
    StreamNode* written[kCaptureLists];
    ULONG writtenCount = 0;
    for (ULONG c = firstList; c < lastList; ++c) {
        // An absent channel reads its 4 bytes of zeroBytes at stride 0, so every frame reads the
        // same container.
        BOOLEAN present = c < channels;
        const UCHAR* channelSource = present ? source + c * 4 : mixer->zeroBytes + c * 4;
        ULONG channelStride = present ? stride : 0;
        for (StreamNode* node = mixer->lists[bank][kPlaybackLists + c]; node != nullptr; node = node->next) {
            if (Written(written, writtenCount, node)) {
                continue;
            }
            if (node->IsWaveNode() != 0 && static_cast<WaveNode*>(node)->primary != 0) {
                WaveNode* nodes[kCaptureLists];
                ULONG count = StreamNodesFrom(mixer, bank, c, lastList, static_cast<WaveNode*>(node), nodes);
                // With a single node, or when the primary declines, the primary is written alone
                // by the per-node call below; its other nodes are not marked and get their own
                // call when their lists come up.
                if (count > 1 && nodes[0]->CanWriteChannels(nodes, count)) {
                    // How many source channels from c onward exist: channels 4 and c 2 give 2, so
                    // the pass has real data for lists 2 and 3 only.
                    ULONG sourceChannels = present ? channels - c : 0;
                    nodes[0]->WriteCaptureChannels(nodes, count, present ? channelSource : mixer->zeroBytes,
                                                   sourceChannels, frames, present ? stride : 0);
                    // nodes[0] is the node being visited and needs no mark; the bound keeps
                    // `written` inside its array.
                    for (ULONG i = 1; i < count && writtenCount < kCaptureLists; ++i) {
                        written[writtenCount++] = nodes[i];
                    }
                    continue;
                }
            }
            node->WriteCapture(channelSource, frames, channelStride);
        }
        // Peaks are raised for present channels only, after every node of the list, with the real
        // stride.
        if (present && mixer->peakFlag != 0) {
            RaiseCapturePeak(mixer, c, channelSource, frames, stride);
        }
    }
}

} // namespace

void NodesWriteCapture(NodeMixer* mixer, ULONG bank, ULONG channels, const UCHAR* source, ULONG frames,
                       ULONG stride)
{
    if (bank >= kNodeBanks) {
        return;
    }
    // The clamp keeps the list and the 4c offsets within the six capture lists; lists at or above
    // `channels` are not touched at all.
    if (channels > kCaptureLists) {
        channels = kCaptureLists;
    }
    WriteCaptureLists(mixer, bank, 0, channels, channels, source, frames, stride);
}

void NodesWriteCaptureFrames(NodeMixer* mixer, ULONG bank, ULONG channels, const UCHAR* source, ULONG frames,
                             ULONG stride)
{
    if (bank >= kNodeBanks) {
        return;
    }
    // A null source makes every list silent while still writing all six.
    if (source == nullptr) {
        channels = 0;
    }
    if (channels > kCaptureLists) {
        channels = kCaptureLists;
    }
    // Unlike NodesWriteCapture, all six lists are written, the missing ones from zeroBytes.
    WriteCaptureLists(mixer, bank, 0, kCaptureLists, channels, source, frames, stride);
}

BOOLEAN NodesCountCapturePackets(NodeMixer* mixer, ULONG bank)
{
    if (bank >= kNodeBanks) {
        return FALSE;
    }
    // Capture lists only; answers at the first wave node that is dropping packets.
    for (ULONG list = kPlaybackLists; list < kListsPerBank; ++list) {
        for (StreamNode* node = mixer->lists[bank][list]; node != nullptr; node = node->next) {
            // Only a wave node counts packets; IsWaveNode answers 1 for that class alone.
            if (node->IsWaveNode() != 0 && static_cast<WaveNode*>(node)->DroppingPackets()) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

const LONG* NodesRenderPlayback(NodeMixer* mixer, ULONG channel, ULONG frames)
{
    LONG* scratch = mixer->scratch;
    // The scratch holds kMixerSamples samples; a larger count is cut so no node writes past it.
    if (frames > kMixerSamples) {
        frames = kMixerSamples;
    }
    ULONG wrote = 0;
    if (channel < kPlaybackLists) {
        for (StreamNode* node = mixer->lists[0][channel]; node != nullptr; node = node->next) {
            // Until some node's ReadPlayback answers nonzero, each node in turn is asked to
            // overwrite; a node answering 0 is not asked to mix. After the first that wrote, the
            // rest add with MixPlayback.
            if (wrote == 0) {
                wrote = node->ReadPlayback(scratch, frames);
            } else {
                node->MixPlayback(scratch, frames);
            }
        }
    }
    // Silence is returned without clipping and without raising a peak.
    if (wrote == 0) {
        RtlZeroMemory(scratch, frames * sizeof(LONG));
        return scratch;
    }
    // The peak is taken from the clipped samples.
    ClipToEngine(scratch, frames);
    RaisePlaybackPeak(mixer, channel, scratch, frames);
    return scratch;
}

void NodesWriteCaptureSilence(NodeMixer* mixer, ULONG bank, ULONG firstChannel, ULONG frames)
{
    // A firstChannel of 6 or more leaves every list untouched.
    if (bank >= kNodeBanks || firstChannel >= kCaptureLists) {
        return;
    }
    // Stride 0: every frame reads the same zero container at zeroBytes + 4c.
    WriteCaptureLists(mixer, bank, firstChannel, kCaptureLists, 0, nullptr, frames, 0);
}

void NodesOnFrame(NodeMixer* mixer, ULONG bank, ULONG frameNumber)
{
    if (bank >= kNodeBanks) {
        return;
    }
    // Capture nodes see the frame before playback nodes.
    for (ULONG list = kPlaybackLists; list < kListsPerBank; ++list) {
        for (StreamNode* node = mixer->lists[bank][list]; node != nullptr; node = node->next) {
            node->OnFrame(frameNumber);
        }
    }
    for (ULONG list = 0; list < kPlaybackLists; ++list) {
        for (StreamNode* node = mixer->lists[bank][list]; node != nullptr; node = node->next) {
            node->OnFrame(frameNumber);
        }
    }
}

void NodesSyncCapture(NodeMixer* mixer, ULONG bank, ULONG frameNumber)
{
    if (bank >= kNodeBanks) {
        return;
    }
    for (ULONG list = kPlaybackLists; list < kListsPerBank; ++list) {
        for (StreamNode* node = mixer->lists[bank][list]; node != nullptr; node = node->next) {
            node->SyncCapture(frameNumber);
        }
    }
}

void NodesAdvanceCapture(NodeMixer* mixer, ULONG bank, ULONG frames)
{
    if (bank >= kNodeBanks) {
        return;
    }
    for (ULONG list = kPlaybackLists; list < kListsPerBank; ++list) {
        for (StreamNode* node = mixer->lists[bank][list]; node != nullptr; node = node->next) {
            node->AdvanceCapture(frames);
        }
    }
}

void NodesMixOutput(NodeMixer* mixer, ULONG channel, ULONG frameNumber, LONG* scratch, ULONG frames)
{
    if (channel >= kPlaybackLists) {
        return;
    }
    if (frames > kMixerSamples) {
        frames = kMixerSamples;
    }
    // Always bank 1; each node runs its three calls before the next node begins.
    for (StreamNode* node = mixer->lists[1][channel]; node != nullptr; node = node->next) {
        node->BeginOutput(frameNumber);
        node->MixPlayback(scratch, frames);
        node->AdvanceOutput(frames);
    }
}
