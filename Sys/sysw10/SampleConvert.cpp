// Sample conversion, clipping and peaks of the node mixer.
#include "SampleConvert.h"

namespace {

constexpr LONG kLongMax = 0x7FFFFFFF;
constexpr LONG kLongMin = -0x7FFFFFFF - 1;

bool ValidRing(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, ULONG bytesPerSample)
{
    return start < end && pointer >= start && pointer < end && bytesPerSample >= 2 && bytesPerSample <= 4;
}

const UCHAR* Step(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, ULONG stride)
{
    ULONG64 offset = (ULONG64)(pointer - start) + stride;
    ULONG64 size = (ULONG64)(end - start);
    if (offset >= size) {
        offset %= size;
    }
    return start + offset;
}

// Copies `count` bytes into the ring at `pointer`, continuing at the start past the end.
void PutBytes(UCHAR* start, UCHAR* end, UCHAR* pointer, const UCHAR* bytes, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        *pointer = bytes[i];
        if (++pointer == end) {
            pointer = start;
        }
    }
}

void GetBytes(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, UCHAR* bytes, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        bytes[i] = *pointer;
        if (++pointer == end) {
            pointer = start;
        }
    }
}

LONG ClientToEngine(const UCHAR* b, ULONG bytesPerSample)
{
    switch (bytesPerSample) {
    case 2:
        return (LONG)(SHORT)(USHORT)(b[0] | (b[1] << 8)) * 256;
    case 3: {
        ULONG v = (ULONG)b[0] | ((ULONG)b[1] << 8) | ((ULONG)b[2] << 16);
        return (v & 0x800000) != 0 ? (LONG)(v | 0xFF000000) : (LONG)v;
    }
    default: {
        ULONG v = (ULONG)b[0] | ((ULONG)b[1] << 8) | ((ULONG)b[2] << 16) | ((ULONG)b[3] << 24);
        return (LONG)v >> 8;
    }
    }
}

template <bool kAdd>
void ToEngine(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, LONG* dest, ULONG frames,
              ULONG sourceStride, ULONG bytesPerSample)
{
    if (!ValidRing(start, end, pointer, bytesPerSample)) {
        return;
    }
    UCHAR bytes[4];
    for (ULONG i = 0; i < frames; ++i) {
        const UCHAR* sample = pointer;
        if ((ULONG_PTR)(end - pointer) < bytesPerSample) {
            GetBytes(start, end, pointer, bytes, bytesPerSample);
            sample = bytes;
        }
        LONG value = ClientToEngine(sample, bytesPerSample);
        if (kAdd) {
            LONG64 sum = (LONG64)dest[i] + value;
            dest[i] = sum > kLongMax ? kLongMax : sum < kLongMin ? kLongMin : (LONG)sum;
        } else {
            dest[i] = value;
        }
        pointer = Step(start, end, pointer, sourceStride);
    }
}

} // namespace

UCHAR* RingStep(UCHAR* start, UCHAR* end, UCHAR* pointer, ULONG64 bytes)
{
    if (start >= end) {
        return pointer;
    }
    ULONG64 size = (ULONG64)(end - start);
    return start + ((ULONG64)(pointer - start) + bytes % size) % size;
}

void ConvertFromEngine(UCHAR* start, UCHAR* end, UCHAR** pointer, const UCHAR* source, ULONG frames,
                       ULONG destStride, ULONG bytesPerSample, ULONG sourceStride)
{
    UCHAR* p = *pointer;
    if (!ValidRing(start, end, p, bytesPerSample)) {
        return;
    }
    for (ULONG i = 0; i < frames; ++i, source += sourceStride) {
        UCHAR sample[4] = {0, source[1], source[2], source[3]};
        // 2 bytes: the upper 16 bits; 3: the upper three bytes; 4: the lowest byte cleared.
        const UCHAR* bytes = sample + (4 - bytesPerSample);
        if ((ULONG_PTR)(end - p) >= bytesPerSample) {
            RtlCopyMemory(p, bytes, bytesPerSample);
        } else {
            PutBytes(start, end, p, bytes, bytesPerSample);
        }
        p = const_cast<UCHAR*>(Step(start, end, p, destStride));
    }
    *pointer = p;
}

void ConvertToEngine(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, LONG* dest, ULONG frames,
                     ULONG sourceStride, ULONG bytesPerSample)
{
    ToEngine<false>(start, end, pointer, dest, frames, sourceStride, bytesPerSample);
}

void AddToEngine(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, LONG* dest, ULONG frames,
                 ULONG sourceStride, ULONG bytesPerSample)
{
    ToEngine<true>(start, end, pointer, dest, frames, sourceStride, bytesPerSample);
}

void ClipToEngine(LONG* scratch, ULONG frames)
{
    for (ULONG i = 0; i < frames; ++i) {
        if (scratch[i] > kEngineSampleMax) {
            scratch[i] = kEngineSampleMax;
        } else if (scratch[i] < kEngineSampleMin) {
            scratch[i] = kEngineSampleMin;
        }
    }
}

void RaiseCapturePeak(NodeMixer* mixer, ULONG channel, const UCHAR* source, ULONG frames, ULONG sourceStride)
{
    if (mixer->peakFlag == 0 || channel >= kCaptureLists) {
        return;
    }
    ULONG peak = mixer->peaks[kCapturePeakBase + channel];
    for (ULONG i = 0; i < frames; ++i, source += sourceStride) {
        ULONG v =
            (ULONG)source[0] | ((ULONG)source[1] << 8) | ((ULONG)source[2] << 16) | ((ULONG)source[3] << 24);
        if ((LONG)v > 0 && v > peak) {
            peak = v;
        }
    }
    mixer->peaks[kCapturePeakBase + channel] = peak;
}

void RaisePlaybackPeak(NodeMixer* mixer, ULONG channel, const LONG* scratch, ULONG frames)
{
    if (mixer->peakFlag == 0 || channel >= kPlaybackLists) {
        return;
    }
    ULONG peak = mixer->peaks[kPlaybackPeakBase + channel];
    for (ULONG i = 0; i < frames; ++i) {
        // The value written to USB; a sample beyond 24 bits has been clipped before.
        LONG sample = scratch[i];
        ULONG v = sample > 0 ? (ULONG)sample << 8 : 0;
        if (v > peak) {
            peak = v;
        }
    }
    mixer->peaks[kPlaybackPeakBase + channel] = peak;
}
