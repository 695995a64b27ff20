// Sample conversion, clipping and peaks of the node mixer.
//
// The ring walks convert in runs: the samples that lie wholly before the ring's end go through
// a loop specialised for the sample width (fixed-size copies the compiler turns into single
// loads and stores); only a sample that straddles the end goes byte by byte. A run ends where
// the pointer wraps, so the pointer, the bytes written and the values read are those of a walk
// one sample at a time.
//
// Where both sides are contiguous (a client ring read or written sample after sample, the
// scratch, the device's containers of a whole frame), the loops go in blocks of kBlock samples
// with a fixed trip count and no branch in the body, which the compiler turns into vector code
// even where it vectorises only loops whose count it knows; the remainder goes one by one.
#include "SampleConvert.h"

namespace {

constexpr ULONG kBlock = 16;

constexpr LONG kLongMax = 0x7FFFFFFF;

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

ULONG Load32(const UCHAR* bytes)
{
    ULONG value;
    RtlCopyMemory(&value, bytes, sizeof(value));
    return value;
}

// One client sample from the container at `source`: the upper 16 bits, the upper three bytes,
// or the container with its lowest byte cleared.
template <ULONG kBytes> void PutSample(UCHAR* p, const UCHAR* source)
{
    if (kBytes == 4) {
        ULONG sample = Load32(source) & 0xFFFFFF00;
        RtlCopyMemory(p, &sample, 4);
    } else if (kBytes == 2) {
        USHORT sample = (USHORT)(Load32(source) >> 16);
        RtlCopyMemory(p, &sample, 2);
    } else {
        RtlCopyMemory(p, source + 1, 3);
    }
}

// One run of capture samples wholly inside the ring.
template <ULONG kBytes>
void PutRun(UCHAR* __restrict p, const UCHAR* __restrict source, ULONG count, ULONG destStride,
            ULONG sourceStride)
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
    if (destStride == kBytes && sourceStride == 4) {
        // Containers and ring both contiguous: a whole stream's frames in device order.
        for (; count >= kBlock; count -= kBlock, p += kBlock * kBytes, source += kBlock * 4) {
            for (ULONG i = 0; i < kBlock; ++i) {
                PutSample<kBytes>(p + i * kBytes, source + i * 4);
            }
        }
    }
    for (ULONG i = 0; i < count; ++i, p += destStride, source += sourceStride) {
        PutSample<kBytes>(p, source);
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

template <ULONG kBytes> LONG ClientToEngine(const UCHAR* b)
{
    if (kBytes == 2) {
        SHORT value;
        RtlCopyMemory(&value, b, 2);
        return (LONG)value * 256;
    }
    if (kBytes == 3) {
        // The three bytes in the upper part of a 32-bit value, shifted back with their sign.
        ULONG v = (ULONG)b[0] << 8 | (ULONG)b[1] << 16 | (ULONG)b[2] << 24;
        return (LONG)v >> 8;
    }
    return (LONG)Load32(b) >> 8;
}

LONG ClientToEngine(const UCHAR* b, ULONG bytesPerSample)
{
    switch (bytesPerSample) {
    case 2:
        return ClientToEngine<2>(b);
    case 3:
        return ClientToEngine<3>(b);
    default:
        return ClientToEngine<4>(b);
    }
}

// `sum` + `value`, held to the 32-bit range. Branch-free: the wrapped sum overflowed when both
// operands have the same sign and the sum's differs; it is then the limit of the operands' sign.
LONG SaturatingAdd(LONG sum, LONG value)
{
    ULONG wrapped = (ULONG)sum + (ULONG)value;
    ULONG overflow = (ULONG)((LONG)(((ULONG)sum ^ wrapped) & ((ULONG)value ^ wrapped)) >> 31);
    ULONG limit = ((ULONG)sum >> 31) + (ULONG)kLongMax;
    return (LONG)((wrapped & ~overflow) | (limit & overflow));
}

template <ULONG kBytes, bool kAdd> void GetSample(const UCHAR* p, LONG* dest)
{
    LONG value = ClientToEngine<kBytes>(p);
    *dest = kAdd ? SaturatingAdd(*dest, value) : value;
}

// One run of playback samples wholly inside the ring.
template <ULONG kBytes, bool kAdd>
void GetRun(const UCHAR* __restrict p, LONG* __restrict dest, ULONG count, ULONG sourceStride)
{
    if (sourceStride == kBytes) {
        for (; count >= kBlock; count -= kBlock, p += kBlock * kBytes, dest += kBlock) {
            for (ULONG i = 0; i < kBlock; ++i) {
                GetSample<kBytes, kAdd>(p + i * kBytes, dest + i);
            }
        }
    }
    for (ULONG i = 0; i < count; ++i, p += sourceStride) {
        GetSample<kBytes, kAdd>(p, dest + i);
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

LONG ClipSample(LONG sample)
{
    sample = sample > kEngineSampleMax ? kEngineSampleMax : sample;
    return sample < kEngineSampleMin ? kEngineSampleMin : sample;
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

namespace {

// Whole frames wholly inside the ring: `present` channels from the containers, the rest zero.
template <ULONG kBytes>
void PutFrames(UCHAR* __restrict p, const UCHAR* __restrict source, ULONG count, ULONG destStride,
               ULONG sourceStride, ULONG channels, ULONG present)
{
    if (present < channels) {
        if (destStride == channels * kBytes) {
            // The frames are back to back: one fill, the present channels written over it.
            RtlZeroMemory(p, (SIZE_T)count * destStride);
        } else {
            UCHAR zero[4] = {};
            for (ULONG i = present; i < channels; ++i) {
                PutRun<kBytes>(p + i * kBytes, zero, count, destStride, 0);
            }
        }
    }
    if (sourceStride == 0) {
        for (ULONG i = 0; i < present; ++i) {
            PutRun<kBytes>(p + i * kBytes, source + i * 4, count, destStride, 0);
        }
        return;
    }
    for (ULONG f = 0; f < count; ++f, p += destStride, source += sourceStride) {
        for (ULONG i = 0; i < present; ++i) {
            PutSample<kBytes>(p + i * kBytes, source + i * 4);
        }
    }
}

void PutFramesOfWidth(UCHAR* p, const UCHAR* source, ULONG count, ULONG destStride, ULONG sourceStride,
                      ULONG channels, ULONG present, ULONG bytesPerSample)
{
    switch (bytesPerSample) {
    case 2:
        PutFrames<2>(p, source, count, destStride, sourceStride, channels, present);
        break;
    case 3:
        PutFrames<3>(p, source, count, destStride, sourceStride, channels, present);
        break;
    default:
        PutFrames<4>(p, source, count, destStride, sourceStride, channels, present);
        break;
    }
}

} // namespace

void ConvertFramesFromEngine(UCHAR* start, UCHAR* end, UCHAR** pointer, const UCHAR* source, ULONG frames,
                             ULONG destStride, ULONG bytesPerSample, ULONG sourceStride, ULONG channels,
                             ULONG present)
{
    UCHAR* p = *pointer;
    if (!ValidRing(start, end, p, bytesPerSample) || channels == 0) {
        return;
    }
    if (present > channels) {
        present = channels;
    }
    ULONG frameBytes = channels * bytesPerSample;
    ULONG64 size = (ULONG64)(end - start);
    if (destStride < frameBytes || (ULONG64)frames * destStride > size) {
        // Frames that overlap, or a ring the frames go round more than once (a place written
        // twice keeps what the last write left): channel by channel, as the single walks do.
        for (ULONG i = 0; i < channels; ++i) {
            UCHAR* at = RingStep(start, end, p, (ULONG64)i * bytesPerSample);
            const UCHAR* from = i < present ? source + 4 * i : nullptr;
            UCHAR zero[4] = {};
            ConvertFromEngine(start, end, &at, from != nullptr ? from : zero, frames, destStride,
                              bytesPerSample, from != nullptr ? sourceStride : 0);
        }
        *pointer = RingStep(start, end, p, (ULONG64)frames * destStride);
        return;
    }
    if (present == channels && destStride == frameBytes && sourceStride == 4 * channels) {
        // Both sides hold the channels back to back: one run of samples (at most the ring's
        // bytes, so the count cannot wrap).
        ConvertFromEngine(start, end, pointer, source, frames * channels, bytesPerSample, bytesPerSample, 4);
        return;
    }
    ULONG64 offset = (ULONG64)(p - start);
    while (frames > 0) {
        ULONG run = RunBeforeEnd(offset, size, destStride, frameBytes, frames);
        if (run == 0) {
            // A frame that straddles the end: each of its samples on its own.
            UCHAR zero[4] = {};
            for (ULONG i = 0; i < channels; ++i) {
                UCHAR* at = RingStep(start, end, start + offset, (ULONG64)i * bytesPerSample);
                ConvertFromEngine(start, end, &at, i < present ? source + 4 * i : zero, 1, destStride,
                                  bytesPerSample, 0);
            }
            run = 1;
        } else {
            PutFramesOfWidth(start + offset, source, run, destStride, sourceStride, channels, present,
                             bytesPerSample);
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
    // Branch-free blocks, so the compiler can vectorise them.
    for (; frames >= kBlock; frames -= kBlock, scratch += kBlock) {
        for (ULONG i = 0; i < kBlock; ++i) {
            scratch[i] = ClipSample(scratch[i]);
        }
    }
    for (ULONG i = 0; i < frames; ++i) {
        scratch[i] = ClipSample(scratch[i]);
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
