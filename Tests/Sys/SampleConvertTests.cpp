// Sample conversion between the capture containers, the playback scratch and the clients'
// 16-, 24- and 32-bit rings; the clip; the peaks of the peak stream.
#include "Sys/sysw10/SampleConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

namespace SysTest {
namespace {

// Packs each 32-bit container into four bytes in memory order, so on a little-endian machine
// 0x7FFFFF01 becomes 01 FF FF 7F; the expected bytes below read the sample from the high end.
std::vector<UCHAR> Containers(const std::vector<ULONG>& values)
{
    std::vector<UCHAR> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        std::memcpy(&bytes[i * 4], &values[i], 4);
    }
    return bytes;
}

// One container converted to one client sample: the sample is the container's top bytesPerSample
// bytes, so 0x0000FF01 at width 2 gives 00 00 because bits below the top two bytes are dropped,
// and at width 4 the lowest byte comes out cleared.
struct FromCase
{
    const char* name;
    ULONG container;
    ULONG bytesPerSample;
    std::vector<UCHAR> expected;
};

// gtest prints a parameter through PrintTo, so failures and test listings show the case name
// instead of raw vector bytes.
void PrintTo(const FromCase& c, std::ostream* os)
{
    *os << c.name;
}

class FromEngine : public ::testing::TestWithParam<FromCase>
{
};

TEST_P(FromEngine, WritesTheClientSample)
{
    const FromCase& c = GetParam();
    std::vector<UCHAR> source = Containers({c.container});
    // Eight bytes of 0xEE are more than any width; the byte after the sample must still read 0xEE,
    // showing nothing is written past it.
    std::vector<UCHAR> ring(8, 0xEE);
    UCHAR* pointer = ring.data();
    // One frame, destination stride equal to the width and a four-byte source stride, so the
    // pointer should move by exactly one sample.
    ConvertFromEngine(ring.data(), ring.data() + ring.size(), &pointer, source.data(), 1, c.bytesPerSample,
                      c.bytesPerSample, 4);
    EXPECT_EQ(c.expected, std::vector<UCHAR>(ring.begin(), ring.begin() + c.bytesPerSample));
    EXPECT_EQ(0xEE, ring[c.bytesPerSample]);
    EXPECT_EQ(ring.data() + c.bytesPerSample, pointer);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FromEngine,
    ::testing::Values(FromCase{"Full16", 0x7FFFFF01, 2, {0xFF, 0x7F}},
                      FromCase{"NegFull16", 0x80000001, 2, {0x00, 0x80}},
                      FromCase{"Small16DropsLowByte", 0x0000FF01, 2, {0x00, 0x00}},
                      FromCase{"Full24", 0x7FFFFF01, 3, {0xFF, 0xFF, 0x7F}},
                      FromCase{"NegFull24", 0x80000001, 3, {0x00, 0x00, 0x80}},
                      FromCase{"Minus1_24", 0xFFFFFF01, 3, {0xFF, 0xFF, 0xFF}},
                      FromCase{"Full32ClearsLowByte", 0x7FFFFFAB, 4, {0x00, 0xFF, 0xFF, 0x7F}},
                      FromCase{"NegFull32", 0x800000FF, 4, {0x00, 0x00, 0x00, 0x80}}),
    [](const auto& info) { return std::string(info.param.name); });

// A client sample and the engine value it reads as: its bytes become the top of a 32-bit word,
// which is shifted down to 24 bits with sign, so FF 7F gives 0x7FFF00 and AB 01 00 00 gives 1.
struct ToCase
{
    const char* name;
    std::vector<UCHAR> sample;
    LONG expected;
};

void PrintTo(const ToCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToEngine : public ::testing::TestWithParam<ToCase>
{
};

TEST_P(ToEngine, ReadsAndAdds)
{
    const ToCase& c = GetParam();
    ULONG bytes = (ULONG)c.sample.size();
    std::vector<UCHAR> ring = c.sample;
    // 12345 shows that ConvertToEngine overwrites dest; AddToEngine then adds the same value on
    // top, doubling it.
    LONG dest = 12345;
    ConvertToEngine(ring.data(), ring.data() + bytes, ring.data(), &dest, 1, bytes, bytes);
    EXPECT_EQ(c.expected, dest);
    AddToEngine(ring.data(), ring.data() + bytes, ring.data(), &dest, 1, bytes, bytes);
    // Compared in 64 bits; the largest value here doubled, 0xFFFFFE, still fits a LONG, so no
    // saturation takes part.
    EXPECT_EQ((LONG64)c.expected * 2, (LONG64)dest);
}

INSTANTIATE_TEST_SUITE_P(Formats, ToEngine,
                         ::testing::Values(ToCase{"Full16", {0xFF, 0x7F}, 0x7FFF00},
                                           ToCase{"NegFull16", {0x00, 0x80}, -0x800000},
                                           ToCase{"Minus1_16", {0xFF, 0xFF}, -0x100},
                                           ToCase{"Full24", {0xFF, 0xFF, 0x7F}, 0x7FFFFF},
                                           ToCase{"NegFull24", {0x00, 0x00, 0x80}, -0x800000},
                                           ToCase{"Minus1_24", {0xFF, 0xFF, 0xFF}, -1},
                                           ToCase{"Full32", {0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFF},
                                           ToCase{"NegFull32", {0x00, 0x00, 0x00, 0x80}, -0x800000},
                                           ToCase{"LowByteIgnored32", {0xAB, 0x01, 0x00, 0x00}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 24-bit stereo ring of 4 frames + 2 bytes: channel 1 keeps its offset after the wrap and a
// sample that straddles the end is split between the end and the start.
TEST(SampleRing, WrapInTheMiddleOfAFrameKeepsTheChannel)
{
    // Twelve bytes hold two stereo 24-bit frames of six bytes each.
    std::vector<UCHAR> ring(12, 0);
    UCHAR* start = ring.data();
    UCHAR* end = start + ring.size();
    // Channel 1 of frame 1 sits at byte 9: its third byte wraps to byte 0.
    UCHAR* pointer = start + 9;
    std::vector<UCHAR> source = Containers({0x11223301, 0x44556601});
    // Two frames of one channel: six bytes apart in the ring, consecutive containers in the
    // source; the top three bytes of 0x11223301 land as 33 22 11.
    ConvertFromEngine(start, end, &pointer, source.data(), 2, 6, 3, 4);
    EXPECT_EQ(0x33, ring[9]);
    EXPECT_EQ(0x22, ring[10]);
    EXPECT_EQ(0x11, ring[11]); // 9 + 3 = 12: fits exactly
    EXPECT_EQ(0x66, ring[3]);  // (9 + 6) mod 12
    EXPECT_EQ(0x55, ring[4]);
    EXPECT_EQ(0x44, ring[5]);
    // Two frames of six bytes move the pointer twelve bytes, a full turn back to byte 9.
    EXPECT_EQ(start + 9, pointer);

    // Reading back from byte 9 gives the same two samples.
    LONG dest[2] = {};
    // Reads with the same stride and width; each value is the three bytes sign-extended, positive
    // here.
    ConvertToEngine(start, end, start + 9, dest, 2, 6, 3);
    EXPECT_EQ(0x112233, dest[0]);
    EXPECT_EQ(0x445566, dest[1]);
}

TEST(SampleRing, SampleStraddlingTheEndIsSplit)
{
    std::vector<UCHAR> ring(7, 0);
    UCHAR* start = ring.data();
    UCHAR* pointer = start + 5; // 4-byte sample: bytes 5, 6, 0, 1
    std::vector<UCHAR> source = Containers({0x7FFFFFAB});
    ConvertFromEngine(start, start + 7, &pointer, source.data(), 1, 4, 4, 4);
    // 0x7FFFFFAB is written as 00 FF FF 7F with the low byte cleared: 00 and FF at bytes 5 and 6,
    // then FF and 7F wrap to bytes 0 and 1, and bytes 2 to 4 keep their zeros.
    EXPECT_EQ((std::vector<UCHAR>{0xFF, 0x7F, 0, 0, 0, 0x00, 0xFF}), ring);
    // 5 + 4 = 9, wrapped in seven bytes to 2.
    EXPECT_EQ(start + 2, pointer);
    LONG dest = 0;
    ConvertToEngine(start, start + 7, start + 5, &dest, 1, 4, 4);
    // Reading the split bytes back drops the cleared low byte and gives 0x7FFFFF.
    EXPECT_EQ(0x7FFFFF, dest);
}

TEST(SampleRing, UnservedWidthsAndBadPointersConvertNothing)
{
    std::vector<UCHAR> ring(8, 0xEE);
    UCHAR* start = ring.data();
    std::vector<UCHAR> source = Containers({0x7FFFFF01});
    // Widths 0, 1, 5 and 8 are none of the widths the other tests convert; each call must leave
    // the pointer where it was.
    for (ULONG bytes : {0u, 1u, 5u, 8u}) {
        UCHAR* pointer = start;
        ConvertFromEngine(start, start + 8, &pointer, source.data(), 1, 8, bytes, 4);
        EXPECT_EQ(start, pointer);
    }
    // A pointer equal to end lies outside [start, end), so nothing is written; the ring check
    // below also covers the widths tried above.
    UCHAR* outside = start + 8;
    ConvertFromEngine(start, start + 8, &outside, source.data(), 1, 2, 2, 4);
    EXPECT_EQ(std::vector<UCHAR>(8, 0xEE), ring);
    LONG dest = 7;
    // An empty ring, start equal to end, reads nothing and leaves dest at 7.
    ConvertToEngine(start, start, start, &dest, 1, 2, 2);
    EXPECT_EQ(7, dest);
}

// The ring walk one sample at a time, byte by byte: what the conversion in runs must match
// for every geometry (runs end at the wrap, a sample may straddle the end).
struct RingWalk
{
    std::vector<UCHAR> ring;
    size_t at;

    // Writes each frame's sample byte by byte, every index wrapped by the ring size, then moves at
    // on by destStride, also wrapped.
    void Put(const UCHAR* source, ULONG frames, ULONG destStride, ULONG width, ULONG sourceStride)
    {
        for (ULONG i = 0; i < frames; ++i, source += sourceStride) {
            // Zeroing byte 0 makes width 4 store a cleared low byte; width 3 takes container bytes
            // 1 to 3 and width 2 bytes 2 and 3.
            UCHAR full[4] = {0, source[1], source[2], source[3]};
            for (ULONG k = 0; k < width; ++k) {
                ring[(at + k) % ring.size()] = full[4 - width + k];
            }
            at = (at + destStride) % ring.size();
        }
    }
    // Reads width bytes from from, wrapping, into the top of a 32-bit word: width 2 with FF 7F
    // gives 0x7FFF0000, shifted to 0x7FFF00.
    LONG Value(size_t from, ULONG width) const
    {
        ULONG v = 0;
        for (ULONG k = 0; k < width; ++k) {
            v |= (ULONG)ring[(from + k) % ring.size()] << (8 * (k + 4 - width));
        }
        return (LONG)v >> 8; // the sample's top byte at bit 31, then down to 24 bits
    }
};

struct RunCase
{
    const char* name;
    ULONG ringBytes;
    ULONG at;
    ULONG destStride;
    ULONG width;
    ULONG frames;
    ULONG sourceStride; // 0: the same container every frame
    ULONG repeated;     // the container when sourceStride is 0
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class RingRuns : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(RingRuns, MatchTheWalkOneSampleAtATime)
{
    const RunCase& c = GetParam();
    // Enough containers for the stride: an interleaved source holds other channels between.
    std::vector<ULONG> values;
    // A source stride above four means sourceStride / 4 containers per frame; strides 0 and 4 need
    // one per frame.
    for (ULONG i = 0; i < c.frames * (c.sourceStride > 4 ? c.sourceStride / 4 : 1); ++i) {
        // Distinct upper 24 bits per container and low byte 0x01: i = 0 gives 0x12345601, i = 1
        // gives 0x21528301; bits shifted past 32 are simply lost.
        values.push_back(c.sourceStride == 0 ? c.repeated : 0x01 | ((0x123456 + i * 0x0F1E2D) << 8));
    }
    std::vector<UCHAR> source = Containers(values);
    // The model starts from the same 0xEE ring and offset, so bytes neither writer touches must
    // match too.
    RingWalk model{std::vector<UCHAR>(c.ringBytes, 0xEE), c.at};
    model.Put(source.data(), c.frames, c.destStride, c.width, c.sourceStride);

    std::vector<UCHAR> ring(c.ringBytes, 0xEE);
    UCHAR* start = ring.data();
    UCHAR* end = start + ring.size();
    UCHAR* pointer = start + c.at;
    ConvertFromEngine(start, end, &pointer, source.data(), c.frames, c.destStride, c.width, c.sourceStride);
    EXPECT_EQ(model.ring, ring);
    EXPECT_EQ(model.at, (size_t)(pointer - start));

    // Reading back walks the same way; the sums saturate on either side.
    std::vector<LONG> expected;
    std::vector<LONG> sums;
    std::vector<LONG> added;
    for (ULONG i = 0; i < c.frames; ++i) {
        // Each value is read from the final ring, so where samples overlap the expected value
        // holds the later frame's bytes.
        LONG value = model.Value((c.at + (size_t)i * c.destStride) % ring.size(), c.width);
        // Bases near the top (0x7FFFFF00) and near the bottom (0x80000010) push large positive and
        // negative values past the LONG limits; every third frame adds to an ordinary value.
        LONG base = (i % 3 == 0) ? 0x7FFFFF00 : (i % 3 == 1) ? (LONG)0x80000010 : (LONG)(i * 1000);
        LONG64 sum = (LONG64)base + value;
        expected.push_back(value);
        added.push_back(base);
        // Reference sum in 64 bits, clamped to the LONG range instead of wrapping.
        sums.push_back(sum > 0x7FFFFFFF          ? 0x7FFFFFFF
                       : sum < -0x7FFFFFFFLL - 1 ? (LONG)0x80000000
                                                 : (LONG)sum);
    }
    // 0x5555 in every slot shows that each frame is written.
    std::vector<LONG> read(c.frames, 0x5555);
    ConvertToEngine(start, end, start + c.at, read.data(), c.frames, c.destStride, c.width);
    EXPECT_EQ(expected, read);
    // Adds in place onto the bases held in added.
    AddToEngine(start, end, start + c.at, added.data(), c.frames, c.destStride, c.width);
    EXPECT_EQ(sums, added);
}

// StartsStraddling32 puts its first sample at bytes 8, 9, 0, 1 of a 10-byte ring and the next at
// 12 mod 10 = 2; StrideBeyondTheRing16 steps 8 bytes in 6, so its samples land at 1, 3, 5, 1, 3.
INSTANTIATE_TEST_SUITE_P(
    Geometries, RingRuns,
    ::testing::Values(
        // name, ring bytes, start, dest stride, width, frames, source stride, repeated
        RunCase{"EndsExactlyAtTheEnd16", 12, 2, 4, 2, 7, 8, 0},
        RunCase{"EndsExactlyAtTheEnd24", 12, 0, 3, 3, 9, 4, 0},
        RunCase{"EndsExactlyAtTheEnd32", 16, 4, 4, 4, 9, 24, 0},
        RunCase{"StraddlesTheEnd16", 11, 1, 4, 2, 9, 8, 0},
        RunCase{"StraddlesTheEnd24", 14, 0, 6, 3, 9, 24, 0},
        RunCase{"StraddlesTheEnd32", 10, 3, 4, 4, 8, 4, 0},
        RunCase{"StartsStraddling32", 10, 8, 4, 4, 5, 4, 0}, RunCase{"ManyWraps16", 50, 48, 2, 2, 100, 4, 0},
        RunCase{"StrideBeyondTheRing16", 6, 1, 8, 2, 5, 4, 0},
        RunCase{"OverlappingSamples24", 9, 0, 1, 3, 12, 4, 0},
        RunCase{"SilenceBlock16", 20, 6, 2, 2, 15, 0, 0}, RunCase{"SilenceStrided24", 18, 3, 6, 3, 7, 0, 0},
        RunCase{"SilenceStraddling32", 10, 2, 4, 4, 6, 0, 0},
        RunCase{"RepeatedContainer32", 12, 0, 4, 4, 5, 0, 0xA1B2C3D4},
        RunCase{"RepeatedLowByteOnly16", 8, 0, 2, 2, 4, 0, 0x000000FF},
        // Runs long enough for the blocked loops, with a remainder and a
        // sample straddling the end in the middle.
        RunCase{"LongRun16", 75, 9, 2, 2, 53, 4, 0}, RunCase{"LongRun24", 100, 1, 3, 3, 47, 4, 0},
        RunCase{"LongRun32", 130, 10, 4, 4, 50, 4, 0}, RunCase{"LongStridedRun32", 500, 8, 4, 4, 40, 24, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A client's interleaved frames written in one pass must leave the ring and the pointer as the
// walk of each channel in turn does (channel i at the frame pointer + i samples).
struct FramesCase
{
    const char* name;
    ULONG ringBytes;
    ULONG at;
    ULONG channels;
    ULONG width;
    ULONG destStride;
    ULONG frames;
    ULONG sourceStride; // 0: the same containers every frame
    ULONG present;
};

void PrintTo(const FramesCase& c, std::ostream* os)
{
    *os << c.name;
}

class FramesFromEngine : public ::testing::TestWithParam<FramesCase>
{
};

TEST_P(FramesFromEngine, MatchTheWalkOfEachChannel)
{
    const FramesCase& c = GetParam();
    std::vector<ULONG> values;
    // Containers per frame times frames, plus one per channel, so channel i's offset of 4 × i past
    // the last frame's start stays inside the source.
    ULONG count = c.frames * (c.sourceStride > 4 ? c.sourceStride / 4 : 1) + c.channels;
    for (ULONG i = 0; i < count; ++i) {
        values.push_back(0x01 | ((0x2468AC + i * 0x0F1E2D) << 8));
    }
    std::vector<UCHAR> source = Containers(values);
    // A zero container read with stride 0 writes silence for each channel from present on.
    std::vector<UCHAR> zero(4, 0);

    std::vector<UCHAR> expected(c.ringBytes, 0xEE);
    UCHAR* expectedStart = expected.data();
    UCHAR* expectedEnd = expectedStart + expected.size();
    for (ULONG i = 0; i < c.channels; ++i) {
        // Channel i starts i samples after the frame pointer, wrapped by RingStep; each channel's
        // own pointer is discarded after its call.
        UCHAR* pointer = RingStep(expectedStart, expectedEnd, expectedStart + c.at, (ULONG64)i * c.width);
        bool present = i < c.present;
        ConvertFromEngine(expectedStart, expectedEnd, &pointer, present ? source.data() + 4 * i : zero.data(),
                          c.frames, c.destStride, c.width, present ? c.sourceStride : 0);
    }
    // The frame pointer must end frames × destStride bytes on, wrapped.
    UCHAR* expectedPointer =
        RingStep(expectedStart, expectedEnd, expectedStart + c.at, (ULONG64)c.frames * c.destStride);

    std::vector<UCHAR> ring(c.ringBytes, 0xEE);
    UCHAR* start = ring.data();
    UCHAR* pointer = start + c.at;
    // One call writes every channel of every frame and must equal the per-channel calls above,
    // silence included.
    ConvertFramesFromEngine(start, start + ring.size(), &pointer, source.data(), c.frames, c.destStride,
                            c.width, c.sourceStride, c.channels, c.present);
    EXPECT_EQ(expected, ring);
    EXPECT_EQ(expectedPointer - expectedStart, pointer - start);
}

// FrameStraddlingTheEnd32 starts frames at 16, 28 and 40 of a 50-byte ring, and frame 2's last
// channel at 48 spans bytes 48, 49, 0, 1; MoreFramesThanTheRingHolds16 writes 36 bytes into 26, so
// later frames overwrite earlier ones.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FramesFromEngine,
    ::testing::Values(
        // name, ring bytes, start, channels, width, dest stride, frames, source stride, present
        FramesCase{"SixChannelsAsTheDeviceSends16", 1200, 24, 6, 2, 12, 40, 24, 6},
        FramesCase{"SixChannelsWrapping16", 120, 96, 6, 2, 12, 9, 24, 6},
        FramesCase{"TwoOfSixChannelsPresent16", 240, 36, 6, 2, 12, 17, 8, 2},
        FramesCase{"PairFromAWiderDevice24", 61, 0, 2, 3, 6, 10, 24, 2},
        FramesCase{"FrameStraddlingTheEnd32", 50, 16, 3, 4, 12, 4, 12, 3},
        FramesCase{"PartOfAWiderClientFrame16", 160, 4, 3, 2, 8, 19, 24, 3},
        FramesCase{"SilentStream32", 96, 8, 4, 4, 16, 5, 16, 0},
        FramesCase{"RepeatedContainers24", 90, 3, 2, 3, 6, 12, 0, 2},
        FramesCase{"MoreFramesThanTheRingHolds16", 26, 2, 2, 2, 4, 9, 8, 2},
        FramesCase{"OverlappingFrames16", 40, 0, 3, 2, 4, 8, 12, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleClip, ClampsToTwentyFourBits)
{
    // The limits are -0x800000 and 0x7FFFFF; the entries probe each limit, one past it, both
    // 32-bit extremes and zero.
    LONG scratch[] = {0x7FFFFF, 0x800000, -0x800000, -0x800001, 0x7FFFFFFF, (LONG)0x80000000, 0};
    ClipToEngine(scratch, 7);
    EXPECT_EQ(0x7FFFFF, scratch[0]);
    EXPECT_EQ(0x7FFFFF, scratch[1]);
    EXPECT_EQ(-0x800000, scratch[2]);
    // One below the lower limit is raised to it; 0xFF800000 is -0x800000 in hex.
    EXPECT_EQ((LONG)0xFF800000, scratch[3]);
    EXPECT_EQ(0x7FFFFF, scratch[4]);
    EXPECT_EQ(-0x800000, scratch[5]);
    EXPECT_EQ(0, scratch[6]);
}

TEST(SampleClip, SumsSaturateBeforeTheClip)
{
    std::vector<UCHAR> ring = {0xFF, 0xFF, 0xFF, 0x7F};
    LONG dest = 0x7FFFFFF0;
    // 0x7FFFFFF0 + 0x7FFFFF does not fit a LONG; the sum stops at 0x7FFFFFFF instead of wrapping
    // negative, and only the clip brings it to 24 bits.
    AddToEngine(ring.data(), ring.data() + 4, ring.data(), &dest, 1, 4, 4);
    EXPECT_EQ(0x7FFFFFFF, dest);
    ClipToEngine(&dest, 1);
    EXPECT_EQ(0x7FFFFF, dest);
}

class Peaks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mixer_ = std::make_unique<NodeMixer>();
        // Peaks are raised only while this flag is nonzero, as the last test shows.
        mixer_->peakFlag = 1;
    }
    std::unique_ptr<NodeMixer> mixer_;
};

TEST_F(Peaks, CaptureKeepsTheLargestContainerAndIgnoresNegatives)
{
    // 0xFFFFFF01 and 0x80000001 are negative as signed containers and do not count; the largest
    // positive, 0x00200001, is kept whole, low byte included.
    std::vector<UCHAR> source = Containers({0x00100001, 0xFFFFFF01, 0x80000001, 0x00200001, 0x00050001});
    RaiseCapturePeak(mixer_.get(), 3, source.data(), 5, 4);
    EXPECT_EQ(0x00200001u, mixer_->peaks[kCapturePeakBase + 3]);
    std::vector<UCHAR> lower = Containers({0x00010001});
    // A lower container afterwards leaves the peak where it was: peaks only rise.
    RaiseCapturePeak(mixer_.get(), 3, lower.data(), 1, 4);
    EXPECT_EQ(0x00200001u, mixer_->peaks[kCapturePeakBase + 3]);
    // Every other slot stays zero.
    for (ULONG i = 0; i < kPeakValues; ++i) {
        if (i != kCapturePeakBase + 3) {
            EXPECT_EQ(0u, mixer_->peaks[i]) << i;
        }
    }
}

TEST_F(Peaks, CaptureReadsWithTheStride)
{
    // Two channels interleaved: channel 1's containers are every other one.
    std::vector<UCHAR> source = Containers({0x7FFFFF01, 0x00000101, 0x7FFFFF01, 0x00000201});
    // Starting one container in and stepping eight bytes reads 0x101 and 0x201, skipping channel
    // 0's 0x7FFFFF01.
    RaiseCapturePeak(mixer_.get(), 1, source.data() + 4, 2, 8);
    EXPECT_EQ(0x00000201u, mixer_->peaks[kCapturePeakBase + 1]);
}

TEST_F(Peaks, PlaybackIsTheSampleAsSentToUsb)
{
    LONG scratch[] = {0x000100, -0x800000, 0x7FFFFF, 5};
    RaisePlaybackPeak(mixer_.get(), 2, scratch, 4);
    // The peak is the 24-bit value shifted up eight bits: 0x7FFFFF gives 0x7FFFFF00.
    EXPECT_EQ(0x7FFFFF00u, mixer_->peaks[kPlaybackPeakBase + 2]);
    LONG negative[] = {-1, -0x800000};
    RaisePlaybackPeak(mixer_.get(), 0, negative, 2);
    // Negative samples only: the peak stays zero.
    EXPECT_EQ(0u, mixer_->peaks[kPlaybackPeakBase + 0]);
}

TEST_F(Peaks, NothingRaisedWhileThePeakStreamIsOffOrOutOfRange)
{
    std::vector<UCHAR> source = Containers({0x7FFFFF01});
    LONG scratch[] = {0x7FFFFF};
    // The list counts used as indexes are out of range and raise nothing.
    RaiseCapturePeak(mixer_.get(), kCaptureLists, source.data(), 1, 4);
    RaisePlaybackPeak(mixer_.get(), kPlaybackLists, scratch, 1);
    // With the flag cleared, valid indexes raise nothing either.
    mixer_->peakFlag = 0;
    RaiseCapturePeak(mixer_.get(), 0, source.data(), 1, 4);
    RaisePlaybackPeak(mixer_.get(), 0, scratch, 1);
    for (ULONG i = 0; i < kPeakValues; ++i) {
        EXPECT_EQ(0u, mixer_->peaks[i]) << i;
    }
}

} // namespace
} // namespace SysTest
