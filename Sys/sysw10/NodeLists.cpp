// Walks over the node mixer's lists.
#include "NodeLists.h"

#include "SampleConvert.h"

namespace {

template <typename Operation> void ForEachNode(NodeMixer* mixer, ULONG bank, Operation operation)
{
    if (bank >= kNodeBanks) {
        return;
    }
    for (ULONG list = 0; list < kListsPerBank; ++list) {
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

void NodesWriteCapture(NodeMixer* mixer, ULONG bank, ULONG channels, const UCHAR* source, ULONG frames,
                       ULONG stride)
{
    if (bank >= kNodeBanks) {
        return;
    }
    if (channels > kCaptureLists) {
        channels = kCaptureLists;
    }
    for (ULONG c = 0; c < channels; ++c) {
        const UCHAR* channelSource = source + c * 4;
        for (StreamNode* node = mixer->lists[bank][kPlaybackLists + c]; node != nullptr; node = node->next) {
            node->WriteCapture(channelSource, frames, stride);
        }
        RaiseCapturePeak(mixer, c, channelSource, frames, stride);
    }
}

const LONG* NodesRenderPlayback(NodeMixer* mixer, ULONG channel, ULONG frames)
{
    LONG* scratch = mixer->scratch;
    if (frames > kMixerSamples) {
        frames = kMixerSamples;
    }
    ULONG wrote = 0;
    if (channel < kPlaybackLists) {
        for (StreamNode* node = mixer->lists[0][channel]; node != nullptr; node = node->next) {
            if (wrote == 0) {
                wrote = node->ReadPlayback(scratch, frames);
            } else {
                node->MixPlayback(scratch, frames);
            }
        }
    }
    if (wrote == 0) {
        RtlZeroMemory(scratch, frames * sizeof(LONG));
        return scratch;
    }
    ClipToEngine(scratch, frames);
    RaisePlaybackPeak(mixer, channel, scratch, frames);
    return scratch;
}

void NodesWriteCaptureSilence(NodeMixer* mixer, ULONG bank, ULONG firstChannel, ULONG frames)
{
    if (bank >= kNodeBanks) {
        return;
    }
    for (ULONG c = firstChannel; c < kCaptureLists; ++c) {
        for (StreamNode* node = mixer->lists[bank][kPlaybackLists + c]; node != nullptr; node = node->next) {
            // Stride 0: every frame reads the same zero container at zeroBytes + 4c.
            node->WriteCapture(mixer->zeroBytes + c * 4, frames, 0);
        }
    }
}

void NodesOnFrame(NodeMixer* mixer, ULONG bank, ULONG frameNumber)
{
    if (bank >= kNodeBanks) {
        return;
    }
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
    for (StreamNode* node = mixer->lists[1][channel]; node != nullptr; node = node->next) {
        node->BeginOutput(frameNumber);
        node->MixPlayback(scratch, frames);
        node->AdvanceOutput(frames);
    }
}
