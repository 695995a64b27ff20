// The output-latency formula's values for the driver's period tables, its guards, and the
// low-latency table's rates.
#include "Tests/Asio/AsioDriverSupport.h"

namespace AsioDriverTest {
namespace {

TEST(LatencyFormula, ValuesOfTheNormalBufferSizes)
{
    const struct
    {
        ULONG frames, rate, index, p, q;
    } cases[] = {
        {48, 44100, 0, 11, 87},                               // N > c
        {48, 44100, 1, 11, 98},                               // the pad term f = 11
        {48, 48000, 0, 46, 101},                              // N = c, p folded back below N
        {256, 48000, 5, 228, 179},                            // N > c with t below N
        {4096, 96000, 9, 3398, 1670}, {32, 44100, 0, 21, 58}, // N < c
    };
    for (const auto& c : cases) {
        ULONG p = 0, q = 0;
        EXPECT_TRUE(AsioOurs::OutputLatencyTerms(c.frames, c.rate, c.index, kDefaultRateTimingTables, &p, &q))
            << c.frames << " at " << c.rate;
        EXPECT_EQ(p, c.p) << c.frames << " at " << c.rate << " index " << c.index;
        EXPECT_EQ(q, c.q) << c.frames << " at " << c.rate << " index " << c.index;
    }
}

TEST(LatencyFormula, NoResultWithoutFramesRateOrAPeriod)
{
    const struct
    {
        ULONG frames, rate, index;
    } cases[] = {
        {0, 44100, 0},   // no buffer size
        {48, 0, 0},      // no rate
        {48, 44100, 10}, // an index beyond the tables (settings keep any written value)
        {48, 1000, 0},   // a period of one frame: the formula would divide by zero
    };
    for (const auto& c : cases) {
        ULONG p = 7, q = 7;
        EXPECT_FALSE(
            AsioOurs::OutputLatencyTerms(c.frames, c.rate, c.index, kDefaultRateTimingTables, &p, &q))
            << c.frames << " at " << c.rate << " index " << c.index;
        EXPECT_EQ(p, 0u);
        EXPECT_EQ(q, 0u);
    }
}

} // namespace
} // namespace AsioDriverTest
