// Sample conversion, clipping and peaks of the node mixer.
//
// The ring walks convert in runs: the samples that lie wholly before the ring's end go through
// a loop specialised for the sample width (fixed-size copies the compiler turns into single
// loads and stores); only a sample that straddles the end goes byte by byte. A run ends where
// the pointer wraps, so the pointer, the bytes written and the values read are those of a walk
// one sample at a time.
#include "SampleConvert.h"

namespace {

constexpr LONG kLongMax = 0x7FFFFFFF;
constexpr LONG kLongMin = -0x7FFFFFFF - 1;

bool ValidRing(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, ULONG bytesPerSample)
{
    return start < end && pointer >= start && pointer < end && bytesPerSample >= 2 && bytesPerSample <= 4;
}

// The ring offset `count` strides past `offset`. Within a run every step but the last stays
// below the end, so one modulo gives what stepping one at a time does.
ULONG64 StepOffset(ULONG64 offset, ULONG64 size, ULONG stride, ULONG count)
{
    offset += (ULONG64)stride * count;
    return offset < size ? offset : offset % size;
}

// How many of `frames` (at least 1) samples, `stride` apart from `offset`, lie wholly before
// the end.
ULONG RunBeforeEnd(ULONG64 offset, ULONG64 size, ULONG stride, ULONG bytesPerSample, ULONG frames)
{
    if (offset + bytesPerSample > size) {
        return 0;
    }
    // The common case, all of them, needs no division.
    if (stride == 0 || offset + (ULONG64)stride * (frames - 1) + bytesPerSample <= size) {
        return frames;
    }
    ULONG64 fit = (size - bytesPerSample - offset) / stride + 1;
    return fit < frames ? (ULONG)fit : frames;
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

// The client sample of a capture container, in `sample`: 2 bytes are the upper 16 bits, 3 the
// upper three bytes, 4 the container with its lowest byte cleared.
void ClientSample(const UCHAR* container, UCHAR* sample, ULONG bytesPerSample)
{
    UCHAR full[4] = {0, container[1], container[2], container[3]};
    RtlCopyMemory(sample, full + (4 - bytesPerSample), bytesPerSample);
}

// One run of capture samples wholly inside the ring.
template <ULONG kBytes>
void PutRun(UCHAR* p, const UCHAR* source, ULONG count, ULONG destStride, ULONG sourceStride)
{
    if (sourceStride == 0) {
        // Every frame reads the same container (silence): one sample, stored `count` times.
        UCHAR sample[4];
        ClientSample(source, sample, kBytes);
        UCHAR bits = 0;
        for (ULONG k = 0; k < kBytes; ++k) {
            bits |= sample[k];
        }
        if (destStride == kBytes && bits == 0) {
            // Contiguous zeros: one block fill.
            RtlZeroMemory(p, (SIZE_T)count * kBytes);
            return;
        }
        for (ULONG i = 0; i < count; ++i, p += destStride) {
            RtlCopyMemory(p, sample, kBytes);
        }
        return;
    }
    for (ULONG i = 0; i < count; ++i, p += destStride, source += sourceStride) {
        if (kBytes == 4) {
            UCHAR sample[4] = {0, source[1], source[2], source[3]};
            RtlCopyMemory(p, sample, 4);
        } else {
            RtlCopyMemory(p, source + (4 - kBytes), kBytes);
        }
    }
}

void PutRunOfWidth(UCHAR* p, const UCHAR* source, ULONG count, ULONG destStride, ULONG sourceStride,
                   ULONG bytesPerSample)
{
    switch (bytesPerSample) {
    case 2:
        PutRun<2>(p, source, count, destStride, sourceStride);
        break;
    case 3:
        PutRun<3>(p, source, count, destStride, sourceStride);
        break;
    default:
        PutRun<4>(p, source, count, destStride, sourceStride);
        break;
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

// `sum` + `value`, held to the 32-bit range.
LONG SaturatingAdd(LONG sum, LONG value)
{
    LONG64 wide = (LONG64)sum + value;
    wide = wide > kLongMax ? kLongMax : wide;
    wide = wide < kLongMin ? kLongMin : wide;
    return (LONG)wide;
}

// One run of playback samples wholly inside the ring.
template <ULONG kBytes, bool kAdd> void GetRun(const UCHAR* p, LONG* dest, ULONG count, ULONG sourceStride)
{
    for (ULONG i = 0; i < count; ++i, p += sourceStride) {
        LONG value = ClientToEngine(p, kBytes);
        dest[i] = kAdd ? SaturatingAdd(dest[i], value) : value;
    }
}

template <bool kAdd>
void GetRunOfWidth(const UCHAR* p, LONG* dest, ULONG count, ULONG sourceStride, ULONG bytesPerSample)
{
    switch (bytesPerSample) {
    case 2:
        GetRun<2, kAdd>(p, dest, count, sourceStride);
        break;
    case 3:
        GetRun<3, kAdd>(p, dest, count, sourceStride);
        break;
    default:
        GetRun<4, kAdd>(p, dest, count, sourceStride);
        break;
    }
}

template <bool kAdd>
void ToEngine(const UCHAR* start, const UCHAR* end, const UCHAR* pointer, LONG* dest, ULONG frames,
              ULONG sourceStride, ULONG bytesPerSample)
{
    if (!ValidRing(start, end, pointer, bytesPerSample)) {
        return;
    }
    ULONG64 size = (ULONG64)(end - start);
    ULONG64 offset = (ULONG64)(pointer - start);
    while (frames > 0) {
        ULONG run = RunBeforeEnd(offset, size, sourceStride, bytesPerSample, frames);
        if (run == 0) {
            // The sample straddles the end: its bytes from the end and the start.
            UCHAR bytes[4];
            GetBytes(start, end, start + offset, bytes, bytesPerSample);
            LONG value = ClientToEngine(bytes, bytesPerSample);
            *dest = kAdd ? SaturatingAdd(*dest, value) : value;
            run = 1;
        } else {
            GetRunOfWidth<kAdd>(start + offset, dest, run, sourceStride, bytesPerSample);
        }
        dest += run;
        frames -= run;
        offset = StepOffset(offset, size, sourceStride, run);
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
    ULONG64 size = (ULONG64)(end - start);
    ULONG64 offset = (ULONG64)(p - start);
    while (frames > 0) {
        ULONG run = RunBeforeEnd(offset, size, destStride, bytesPerSample, frames);
        if (run == 0) {
            // The sample straddles the end: split between the end and the start.
            UCHAR sample[4];
            ClientSample(source, sample, bytesPerSample);
            PutBytes(start, end, start + offset, sample, bytesPerSample);
            run = 1;
        } else {
            PutRunOfWidth(start + offset, source, run, destStride, sourceStride, bytesPerSample);
        }
        source += (SIZE_T)run * sourceStride;
        frames -= run;
        offset = StepOffset(offset, size, destStride, run);
    }
    *pointer = start + offset;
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
    // Branch-free, so the compiler can vectorise it.
    for (ULONG i = 0; i < frames; ++i) {
        LONG sample = scratch[i];
        sample = sample > kEngineSampleMax ? kEngineSampleMax : sample;
        sample = sample < kEngineSampleMin ? kEngineSampleMin : sample;
        scratch[i] = sample;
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
        // A negative container (top bit set) counts as 0.
        v = (LONG)v > 0 ? v : 0;
        peak = v > peak ? v : peak;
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
        peak = v > peak ? v : peak;
    }
    mixer->peaks[kPlaybackPeakBase + channel] = peak;
}
