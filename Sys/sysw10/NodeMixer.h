// The engine's node mixer: the lists of stream nodes that the clients attach, per bank and
// channel, their counts, the peak stream, the strides and the packet lock. The nodes' data
// path (sample conversion, peaks, ring positions) comes with the audio paths; a node here is
// only what the lists link.
#pragma once

#include "KernelApi.h"

constexpr ULONG kPlaybackLists = 4;
constexpr ULONG kCaptureLists = 6;
constexpr ULONG kListsPerBank = kPlaybackLists + kCaptureLists;
constexpr ULONG kNodeBanks = 2; // 0: WDM streams and ASIO, 1: low-latency ASIO
constexpr ULONG kMixerSamples = 5760;
constexpr ULONG kZeroBytes = 1024;
constexpr ULONG kPeakValues = 64; // 256 bytes: playback peaks, then capture peaks

// One channel's node of a client; linked through `next` on the mixer's list.
struct StreamNode
{
    StreamNode* next;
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
