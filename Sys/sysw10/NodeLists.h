// The walks over the node mixer's lists that the capture and playback paths make, under the
// packet lock: begin a transfer, write the captured channels, render a playback channel into
// the scratch, advance.
#pragma once

#include "NodeMixer.h"

// BeginTransfer on every capture and playback node of `bank`.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesBeginTransfer(NodeMixer* mixer, ULONG bank);
// Advance(frames) on every capture and playback node of `bank`.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesAdvance(NodeMixer* mixer, ULONG bank, ULONG frames);
// WriteCapture on every node of capture lists 0 to channels - 1, channel c's containers at
// source + 4c, `stride` apart; raises the capture peaks while the peak stream is on.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesWriteCapture(NodeMixer* mixer, ULONG bank, ULONG channels, const UCHAR* source, ULONG frames,
                       ULONG stride);
// One run of captured frames on every capture list of `bank`: lists 0 to channels - 1 from
// their containers at source + 4c (`stride` apart), the others silent (all of them when
// `source` is null). A wave stream's nodes on consecutive lists are written in one pass.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesWriteCaptureFrames(NodeMixer* mixer, ULONG bank, ULONG channels, const UCHAR* source, ULONG frames,
                             ULONG stride);
// Whether a capture node of `bank` counts packets (a WDM capture stream still dropping its
// first packets): the capture data then goes to the nodes one packet at a time.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN NodesCountCapturePackets(NodeMixer* mixer, ULONG bank);
// Renders bank-0 playback list `channel` into the scratch: the first node that reads
// overwrites it, the nodes after it add; silence when none reads; clipped; raises playback
// peak `channel`. Frames are bounded by the scratch. Answers the scratch.
_IRQL_requires_max_(DISPATCH_LEVEL)
const LONG* NodesRenderPlayback(NodeMixer* mixer, ULONG channel, ULONG frames);
// WriteCapture of `frames` silent frames on every node of capture lists `firstChannel` to 5
// (a zero container repeated: nothing is read beyond it).
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesWriteCaptureSilence(NodeMixer* mixer, ULONG bank, ULONG firstChannel, ULONG frames);
// OnFrame on every capture node of `bank`, then every playback node.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesOnFrame(NodeMixer* mixer, ULONG bank, ULONG frameNumber);
// SyncCapture, or AdvanceCapture, on every capture node of `bank`.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesSyncCapture(NodeMixer* mixer, ULONG bank, ULONG frameNumber);
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesAdvanceCapture(NodeMixer* mixer, ULONG bank, ULONG frames);
// The low-latency output of playback channel `channel`: BeginOutput, MixPlayback and
// AdvanceOutput on every node of bank-1 playback list `channel`, over `frames` (at most the
// scratch) samples already in `scratch`.
_IRQL_requires_max_(DISPATCH_LEVEL)
void NodesMixOutput(NodeMixer* mixer, ULONG channel, ULONG frameNumber, LONG* scratch, ULONG frames);
