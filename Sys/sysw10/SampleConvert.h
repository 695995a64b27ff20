// Sample conversion between the engine's forms and the clients' rings. Capture source: 32-bit
// little-endian containers with the 24-bit sample in the upper three bytes. Playback scratch:
// signed 32-bit integers holding a 24-bit sample. Client samples are 2 (16-bit), 3 (packed
// 24-bit) or 4 (24 bits in the upper three bytes of 32) bytes; any other width converts nothing.
// A ring pointer moves by the client's stride and wraps by the ring size, so a channel keeps
// its offset within the frame across the wrap; a sample that straddles the ring end is split.
#pragma once

#include "NodeMixer.h"

constexpr LONG kEngineSampleMax = 0x7FFFFF;
constexpr LONG kEngineSampleMin = -0x800000;

// Writes `frames` client samples from the containers at `source` (`sourceStride` apart) into
// the ring [start, end) at `*pointer`, moving it by `destStride` per frame; stores it back.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ConvertFromEngine(UCHAR* start, UCHAR* end, UCHAR** pointer, const UCHAR* source, ULONG frames,
                       ULONG destStride, ULONG bytesPerSample, ULONG sourceStride);
// The same for `channels` channels of a client's interleaved frames at once: channel i of each
// frame (bytesPerSample apart from channel 0, `*pointer` at channel 0) from the containers at
// source + 4i while i < `present`, silence (zero) from there on. What ConvertFromEngine does
// for each channel in turn, in one pass over the frames.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ConvertFramesFromEngine(UCHAR* start, UCHAR* end, UCHAR** pointer, const UCHAR* source, ULONG frames,
                             ULONG destStride, ULONG bytesPerSample, ULONG sourceStride, ULONG channels,
                             ULONG present);
// Reads `frames` client samples from the ring at `pointer` (not stored back) into `dest`.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ConvertToEngine(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, LONG* dest, ULONG frames,
                     ULONG sourceStride, ULONG bytesPerSample);
// As ConvertToEngine, adding to `dest` (saturating at the 32-bit range; the clip follows).
_IRQL_requires_max_(DISPATCH_LEVEL)
void AddToEngine(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, LONG* dest, ULONG frames,
                 ULONG sourceStride, ULONG bytesPerSample);
// Clips every scratch sample to the 24-bit range.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ClipToEngine(LONG* scratch, ULONG frames);

// The ring pointer `pointer` moved by `bytes`, wrapped by the ring size.
_IRQL_requires_max_(DISPATCH_LEVEL)
UCHAR* RingStep(UCHAR* start, UCHAR* end, UCHAR* pointer, ULONG64 bytes);

// Peaks while the peak stream is on: the capture peak of `channel` (0-5) is the largest
// container seen (negative ones count as 0); the playback peak (0-3) the largest sample << 8.
_IRQL_requires_max_(DISPATCH_LEVEL)
void RaiseCapturePeak(NodeMixer* mixer, ULONG channel, const UCHAR* source, ULONG frames, ULONG sourceStride);
_IRQL_requires_max_(DISPATCH_LEVEL)
void RaisePlaybackPeak(NodeMixer* mixer, ULONG channel, const LONG* scratch, ULONG frames);
