// The scan of the streaming alternates and the default rate, on hand-made configurations.
#include "DescriptorBuilder.h"

#include "Sys/sysw10/DescriptorScan.h"

#include <gtest/gtest.h>

#include <string>

namespace SysTest {
namespace {

struct Tables
{
    RateTables t;
    explicit Tables(const std::vector<uint8_t>& bytes, ULONG length = 0xFFFFFFFF)
    {
        ScanStreamingAlternates(bytes.data(), length == 0xFFFFFFFF ? ULONG(bytes.size()) : length, &t);
    }
};

// The default device: six rates on alternates 1 to 6 of both streaming interfaces.
DescriptorBuilder DefaultLayout()
{
    static const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    DescriptorBuilder b;
    for (uint8_t number = 0; number < 2; ++number) {
        b.Interface(number, 0, 0);
        for (uint8_t alt = 1; alt <= 6; ++alt) {
            b.Streaming(number, alt, rates[alt - 1], uint16_t((number == 0 ? 100 : 200) + alt));
        }
    }
    return b.Interface(2, 0, 2).Endpoint(0x03, 2, 512).Endpoint(0x84, 2, 512);
}

TEST(DescriptorScan, DefaultLayoutFillsTheTablesOfBothInterfaces)
{
    Tables s(DefaultLayout().Bytes());
    const UCHAR expectedAlt[kRateTableEntries] = {0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
    for (ULONG i = 0; i < kRateTableEntries; ++i) {
        SCOPED_TRACE(kScanRates[i]);
        EXPECT_EQ(expectedAlt[i], s.t.rateAlternate[i]);
        EXPECT_EQ(expectedAlt[i], s.t.playbackAlternates[i]);
        EXPECT_EQ(expectedAlt[i], s.t.captureAlternates[i]);
        EXPECT_EQ(expectedAlt[i] == 0 ? 0 : 100 + expectedAlt[i], s.t.playbackMaxPacket[i]);
        EXPECT_EQ(expectedAlt[i] == 0 ? 0 : 200 + expectedAlt[i], s.t.captureMaxPacket[i]);
    }
    EXPECT_EQ(0, s.t.playbackAlternates[kRateTableEntries]);
    EXPECT_EQ(44100u, DefaultRateOf(DefaultLayout().Bytes().data(), ULONG(DefaultLayout().Bytes().size())));
}

TEST(DescriptorScan, AGapInTheAlternatesEndsTheScan)
{
    DescriptorBuilder b;
    b.Interface(0, 0, 0).Streaming(0, 1, 44100, 96).Streaming(0, 2, 48000, 96).Streaming(0, 4, 96000, 192);
    std::vector<uint8_t> bytes = b.Bytes();
    ScanRecord records[kMaxScanAlternates];
    EXPECT_EQ(2u, ScanInterfaceAlternates(bytes.data(), ULONG(bytes.size()), 0, records));
    Tables s(bytes);
    EXPECT_EQ(1, s.t.rateAlternate[RateTableIndex(44100)]);
    EXPECT_EQ(2, s.t.rateAlternate[RateTableIndex(48000)]);
    EXPECT_EQ(0, s.t.rateAlternate[RateTableIndex(96000)]);
}

TEST(DescriptorScan, RecordHoldsTheFormatAndEndpointFields)
{
    DescriptorBuilder b;
    b.Interface(1, 1, 1).General().Format({96000, 48000, 44100}, 2).Endpoint(0x82, 0x05, 0x0123);
    b.Interface(1, 2, 1).General().FormatCount(48000, 1).Endpoint(0x02, 0x02, 64); // bulk OUT
    std::vector<uint8_t> bytes = b.Bytes();
    ScanRecord records[kMaxScanAlternates];
    ASSERT_EQ(2u, ScanInterfaceAlternates(bytes.data(), ULONG(bytes.size()), 1, records));
    const ScanRecord& r = records[0];
    EXPECT_EQ(1u, r.valid);
    EXPECT_EQ(1, r.interfaceNumber);
    EXPECT_EQ(1, r.alternate);
    EXPECT_EQ(1, r.formatType);
    EXPECT_EQ(2, r.channels);
    EXPECT_EQ(24, r.bitResolution);
    EXPECT_EQ(3, r.frequencyCount);
    EXPECT_EQ(96000u, r.firstFrequency); // only the first of three counts
    EXPECT_EQ(1u, r.directionIn);
    EXPECT_EQ(1u, r.isochronous);
    EXPECT_EQ(0x0123, r.maxPacketSize);
    EXPECT_EQ(0u, records[1].directionIn);
    EXPECT_EQ(0u, records[1].isochronous);
}

struct ScanCase
{
    const char* name;
    DescriptorBuilder config;
    ULONG playbackCount;
    uint32_t rate; // a rate to look up
    UCHAR expectedAlternate;
};

class DescriptorScanCases : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(DescriptorScanCases, Tables)
{
    const ScanCase& c = GetParam();
    std::vector<uint8_t> bytes = c.config.Bytes();
    ScanRecord records[kMaxScanAlternates];
    EXPECT_EQ(c.playbackCount, ScanInterfaceAlternates(bytes.data(), ULONG(bytes.size()), 0, records));
    Tables s(bytes);
    EXPECT_EQ(c.expectedAlternate, s.t.rateAlternate[RateTableIndex(c.rate)]);
    // No rate outside the nine ever reaches a table.
    EXPECT_EQ(0, s.t.rateAlternate[0]);
    EXPECT_EQ(0, s.t.playbackMaxPacket[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DescriptorScanCases,
    ::testing::Values(
        // 22050 Hz is recorded but unsupported: it enters no table.
        ScanCase{"Rate22050", DescriptorBuilder().Streaming(0, 1, 22050, 48).Streaming(0, 2, 44100, 96), 2,
                 22050, 0},
        ScanCase{"RateAfter22050", DescriptorBuilder().Streaming(0, 1, 22050, 48).Streaming(0, 2, 44100, 96),
                 2, 44100, 2},
        // A later alternate of the same rate replaces an earlier one.
        ScanCase{"LaterRecordWins",
                 DescriptorBuilder().Streaming(0, 1, 48000, 96).Streaming(0, 2, 48000, 144), 2, 48000, 2},
        // Alternate 1 lacks its endpoint before alternate 2: the record is dropped and the scan ends.
        ScanCase{
            "MissingEndpoint",
            DescriptorBuilder().Interface(0, 1, 1).General().FormatCount(44100, 1).Streaming(0, 2, 48000, 96),
            0, 48000, 0},
        // The format type descriptor comes only after another interface.
        ScanCase{"FormatAfterAnotherInterface",
                 DescriptorBuilder().Interface(0, 1, 1).Interface(2, 0, 0).General().FormatCount(44100, 1), 0,
                 44100, 0},
        // A format descriptor too short for a frequency is skipped; an endpoint before the
        // format descriptor still counts.
        ScanCase{"ShortFormatSkipped",
                 DescriptorBuilder()
                     .Interface(0, 1, 1)
                     .Endpoint(0x01, 5, 96)
                     .Add({10, 0x24, 2, 1, 6, 4, 24, 1, 0x44, 0xAC})
                     .FormatCount(96000, 1),
                 1, 96000, 1},
        // Three frequencies in a 17-byte format descriptor: only the first counts.
        ScanCase{
            "ThreeFrequencies",
            DescriptorBuilder().Interface(0, 1, 1).General().Format({48000, 96000, 44100}).Endpoint(1, 5, 96),
            1, 48000, 1},
        // Nine alternates at most: a tenth is not looked for.
        ScanCase{"TenAlternates",
                 [] {
                     DescriptorBuilder b;
                     for (uint8_t alt = 1; alt <= 10; ++alt) {
                         b.Streaming(0, alt, alt == 10 ? 32000 : 44100, 96);
                     }
                     return b;
                 }(),
                 9, 32000, 0},
        // Capture alternates do not change rateAlternate, which follows the playback interface.
        ScanCase{"CaptureOnly", DescriptorBuilder().Streaming(1, 1, 44100, 144), 0, 44100, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorScan, RateAlternateIsThePlaybackTableEvenWhereCaptureDiffers)
{
    DescriptorBuilder b;
    b.Streaming(0, 1, 44100, 96).Streaming(0, 2, 48000, 96);
    b.Streaming(1, 1, 48000, 144).Streaming(1, 2, 44100, 144);
    Tables s(b.Bytes());
    EXPECT_EQ(1, s.t.rateAlternate[RateTableIndex(44100)]);
    EXPECT_EQ(2, s.t.captureAlternates[RateTableIndex(44100)]);
}

struct DefaultRateCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    ULONG length;
    ULONG expected;
};

class DefaultRateCases : public ::testing::TestWithParam<DefaultRateCase>
{
};

TEST_P(DefaultRateCases, Rate)
{
    const DefaultRateCase& c = GetParam();
    EXPECT_EQ(c.expected, DefaultRateOf(c.bytes.data(), c.length));
}

std::vector<uint8_t> With48000()
{
    return DescriptorBuilder().Interface(0, 0, 0).Streaming(0, 1, 48000, 96).Bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DefaultRateCases,
    ::testing::Values(DefaultRateCase{"Alternate1", With48000(), ULONG(With48000().size()), 48000},
                      // Exactly the 27 bytes from alternate 1's interface descriptor.
                      DefaultRateCase{"JustInside", With48000(), 18 + 27, 48000},
                      DefaultRateCase{"OneByteShort", With48000(), 18 + 26, 44100},
                      DefaultRateCase{"NoAlternate1", DescriptorBuilder().Streaming(0, 2, 48000, 96).Bytes(),
                                      44, 44100},
                      // The rate is read where the layout puts it, whatever descriptor is there.
                      DefaultRateCase{"NoGeneralDescriptor",
                                      DescriptorBuilder()
                                          .Interface(0, 1, 1)
                                          .FormatCount(48000, 1)
                                          .Endpoint(1, 5, 96)
                                          .Add({0, 0, 0, 0, 0, 0})
                                          .Bytes(),
                                      43, 0x010060}),
    [](const auto& info) { return std::string(info.param.name); });

// Descriptors that end the walk: bLength 0, and a length shorter than the data.
TEST(DescriptorScan, ZeroLengthDescriptorAndShortLengthEndTheWalk)
{
    std::vector<uint8_t> bytes = DescriptorBuilder().Add({0, 4, 0, 1}).Streaming(0, 1, 44100, 96).Bytes();
    Tables zero(bytes);
    EXPECT_EQ(0, zero.t.rateAlternate[RateTableIndex(44100)]);

    std::vector<uint8_t> whole = DescriptorBuilder().Streaming(0, 1, 44100, 96).Bytes();
    for (ULONG length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        Tables cut(whole, length);
        EXPECT_EQ(0, cut.t.rateAlternate[RateTableIndex(44100)]);
    }
    Tables full(whole);
    EXPECT_EQ(1, full.t.rateAlternate[RateTableIndex(44100)]);
}

} // namespace
} // namespace SysTest
