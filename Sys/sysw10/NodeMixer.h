// The engine's node mixer: the lists of stream nodes that the clients attach, per bank and
// channel, their counts, the peak stream, the strides and the packet lock. The node interface
// is here; the WDM and ASIO nodes are in StreamNodes.h, the conversion in SampleConvert.h.
#pragma once

#include "KernelApi.h"

constexpr ULONG kPlaybackLists = 4;
constexpr ULONG kCaptureLists = 6;
constexpr ULONG kListsPerBank = kPlaybackLists + kCaptureLists;
constexpr ULONG kNodeBanks = 2; // 0: WDM streams and ASIO, 1: low-latency ASIO
constexpr ULONG kMixerSamples = 5760;
constexpr ULONG kZeroBytes = 1024;
constexpr ULONG kPeakValues = 64;      // 256 bytes: playback peaks, then capture peaks
constexpr ULONG kPlaybackPeakBase = 0; // channels 0-3 in the first 128-byte half
constexpr ULONG kCapturePeakBase = 32; // channels 0-5 in the second half

// One channel's node of a client; linked through `next` on the mixer's list. The engine runs
// every operation under its packet lock; the base does nothing, so a node overrides only what
// its kind acts on.
class StreamNode
{
public:
    // Slot 0: one channel of `frames` capture containers, `strideBytes` apart.
    virtual void WriteCapture(const UCHAR* /*source*/, ULONG /*frames*/, ULONG /*strideBytes*/) {}
    // Slot 1: overwrites the scratch; 1 when it wrote.
    virtual ULONG ReadPlayback(LONG* /*scratch*/, ULONG /*frames*/) { return 0; }
    // Slot 2: adds to the scratch.
    virtual void MixPlayback(LONG* /*scratch*/, ULONG /*frames*/) {}
    // Slots 3-5: constant queries (reserved, ASIO node, WDM node).
    virtual ULONG QueryReserved() { return 0; }
    virtual ULONG IsAsioNode() { return 0; }
    virtual ULONG IsWaveNode() { return 0; }
    // Slot 6: at the start of a capture transfer.
    virtual void BeginTransfer() {}
    // Slot 7: after the playback transfer built from the capture transfer.
    virtual void Advance(ULONG /*frames*/) {}
    // Slots 8-12: the low-latency operations.
    virtual void OnFrame(ULONG /*frameNumber*/) {}
    virtual void BeginOutput(ULONG /*frameNumber*/) {}
    virtual void AdvanceOutput(ULONG /*frames*/) {}
    virtual void SyncCapture(ULONG /*frameNumber*/) {}
    virtual void AdvanceCapture(ULONG /*frames*/) {}

    StreamNode* next = nullptr;
    // The node that moves its owner's clock.
    ULONG primary = 0;
};

// What a client hands the engine: per bank four playback slots, then six capture slots. A
// null slot is skipped.
struct NodeSet
{
    ULONG attached;
    StreamNode* slots[kNodeBanks][kListsPerBank];
};

// Empties every slot of both banks and clears the attached flag.
inline void ClearNodeSet(NodeSet* set)
{
    RtlZeroMemory(set, sizeof(*set));
}

class StreamEngine;
struct ClockManager;
struct ConfigBinding;

struct NodeMixer
{
    // List heads, per bank: playback channel 0-3, then capture channel 0-5.
    StreamNode* lists[kNodeBanks][kListsPerBank];
    ULONG nodeCount;
    ULONG peakStreamCount;
    LONG scratch[kMixerSamples];
    LONG zeroSamples[kMixerSamples];
    UCHAR zeroBytes[kZeroBytes];
    ULONG playbackStride;
    ULONG captureStride;
    ULONG captureStartFrame;
    ULONG peakFlag;
    ULONG peaks[kPeakValues];
    PRKEVENT peakEvent;
    ConfigBinding* binding;
    ClockManager* clock;
    StreamEngine* engine;
    // Taken by every path that touches the lists, the queues or the transfer data.
    KSPIN_LOCK packetLock;
};
