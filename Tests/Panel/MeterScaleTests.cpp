// The meter scale tables, the nearest-entry positions on them, and the rows of the bars.
#include "DrvProp3/MeterManager.h"
#include "DrvProp3/MeterScale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

// Values exactly halfway between two neighbouring entries in double arithmetic, with the index
// of the lower entry: the neighbourhood of each midpoint is searched a few steps either way.
std::vector<std::pair<double, int>> Ties(const double* table, int entries)
{
    std::vector<std::pair<double, int>> ties;
    for (int i = 0; i + 1 < entries; ++i) {
        double a = table[i];
        double b = table[i + 1];
        // Starting at the midpoint, v is stepped eight doubles toward a and then up to sixteen
        // toward b; the first v whose distances to a and b are exactly equal is kept, so a pair
        // with no exact tie inside that window adds nothing.
        double v = (a + b) / 2;
        for (int k = 0; k < 8; ++k) {
            v = std::nextafter(v, a);
        }
        for (int k = 0; k < 16; ++k, v = std::nextafter(v, b)) {
            if (v - a == b - v) {
                ties.push_back({v, i});
                break;
            }
        }
    }
    return ties;
}

// Entry 256 of the main table and entry 0 of the top table are both -2.0, so the top table starts
// where the main one ends; the loops below require each table to rise strictly from entry to
// entry.
TEST(MeterScale, TablesHoldTheirAnchorEntries)
{
    const double* s = MeterScaleMain();
    const double* t = MeterScaleTop();
    struct Entry
    {
        const double* table;
        int index;
        double value;
    };
    const Entry entries[] = {
        {s, 0, -48.164799}, {s, 1, -47.511417},  {s, 64, -24.0824},  {s, 128, -12.0412},
        {s, 192, -6.0206},  {s, 255, -2.062476}, {s, 256, -2.0},     {t, 0, -2.0},
        {t, 1, -1.999515},  {t, 2, -1.937008},   {t, 32, -0.062249},
    };
    for (const Entry& e : entries) {
        EXPECT_DOUBLE_EQ(e.table[e.index], e.value) << (e.table == s ? "main " : "top ") << e.index;
    }
    for (int i = 1; i < kMeterScaleMainEntries; ++i) {
        EXPECT_LT(s[i - 1], s[i]) << i;
    }
    for (int i = 1; i < kMeterScaleTopEntries; ++i) {
        EXPECT_LT(t[i - 1], t[i]) << i;
    }
}

// Main positions are one above the entry index, leaving 0 for levels below entry 0: entry 100
// gives 101 and entry 256 (-2.0 dB) gives 257, while anything above -2 dB gives kMeterAbove. Top
// positions equal the entry index, values past entry 32 stay at 32, and 0 dB gives kMeterFull.
TEST(MeterScale, PositionsAreTheNearestEntryWithTiesUp)
{
    const double* s = MeterScaleMain();
    const double* t = MeterScaleTop();
    struct Case
    {
        const char* what;
        double db;
        int main;
    };
    const Case cases[] = {
        {"below entry 0", -48.2, 0},
        {"entry 0", s[0], 1},
        {"entry 256", -2.0, 257},
        {"above -2 dB", -1.9, kMeterAbove},
        {"an entry exactly", s[100], 101},
        {"just below halfway goes down", (s[100] + s[101]) / 2 - 1e-9, 101},
        {"just above an entry", s[255] + 1e-9, 256},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MeterMainPosition(c.db), c.main) << c.what;
    }
    const Case top[] = {
        {"0 dB", 0.0, kMeterFull},
        {"entry 0", -2.0, 0},
        {"entry 32 and above", -0.01, 32},
        {"an entry exactly", t[10], 10},
        {"just below halfway goes down", (t[10] + t[11]) / 2 - 1e-9, 10},
    };
    for (const Case& c : top) {
        EXPECT_EQ(MeterTopPosition(c.db), c.main) << c.what;
    }
    // An exact tie goes to the upper entry on both tables.
    auto mainTies = Ties(s, kMeterScaleMainEntries);
    auto topTies = Ties(t, kMeterScaleTopEntries);
    // An empty list would mean no pair had an exact midpoint, which would leave the loops below
    // testing nothing, so each table must yield at least one tie.
    ASSERT_FALSE(mainTies.empty());
    ASSERT_FALSE(topTies.empty());
    // Because of the offsets above, an exact tie between entries i and i + 1 lands on i + 2 on the
    // main table and on i + 1 on the top table.
    for (auto [v, i] : mainTies) {
        EXPECT_EQ(MeterMainPosition(v), i + 2) << "between entries " << i << " and " << i + 1;
    }
    for (auto [v, i] : topTies) {
        EXPECT_EQ(MeterTopPosition(v), i + 1) << "between entries " << i << " and " << i + 1;
    }
}

// Full scale is reading 16383. Reading 1 is 20 x log10(1/16383), about -84.29 dB, while 0, which
// has no logarithm, is pinned at -96 dB. Readings 13013 and 13014 fall on either side of -2 dB.
TEST(MeterScale, ReadingsInDb)
{
    EXPECT_DOUBLE_EQ(MeterReadingDb(16383), 0.0);
    EXPECT_NEAR(MeterReadingDb(13013), -2.0003, 1e-4);
    EXPECT_NEAR(MeterReadingDb(13014), -1.9997, 1e-4);
    EXPECT_NEAR(MeterReadingDb(1), -84.29, 0.01);
    EXPECT_EQ(MeterReadingDb(0), -96.0);
}

// In the main zone the first lit row is 68 less a quarter of the entry index: entry 0 gives 68 (73
// less 5 bottom rows), entry 128 gives 36, and entry 256 gives 4, the foot of the top zone. Below
// the scale litFrom is 73, one past the last row, and no hold line is drawn.
TEST(MeterScale, LevelBarRows)
{
    // The 73-pixel bar: zones of 4 (top), 64 (main) and 5 (bottom) rows.
    const MeterBarGeometry g = {73, 4, 5};
    const double* s = MeterScaleMain();
    struct Case
    {
        const char* what;
        double db;
        int litFrom;
        int hold;
    };
    const Case cases[] = {
        {"below the scale: nothing lit, no line", -48.2, 73, kMeterNoLine},
        {"entry 0: the bottom of the main zone", s[0], 68, 68},
        {"entry 128: halfway up the main zone", s[128], 36, 36},
        {"-2 dB: the top of the main zone", -2.0, 4, 4},
        {"top entry 0 (just above -2 dB)", -1.9999, 4, 4},
        {"top entry 32", -0.01, 1, 1},
        {"0 dB: everything lit, the line at the top", 0.0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LevelBarLitFrom(g, c.db), c.litFrom) << c.what;
        EXPECT_EQ(LevelBarHoldRow(g, c.db), c.hold) << c.what;
    }
}

// The gain bar is lit from the top down to row litTo - 1, using the same rows as the level bar in
// the main zone. Its hold line sits two rows above litTo (71 for 73, 34 for 36). In the top zone
// no line is drawn at all.
TEST(MeterScale, GainReductionBarRows)
{
    const MeterBarGeometry g = {73, 4, 5};
    const double* s = MeterScaleMain();
    struct Case
    {
        const char* what;
        double db;
        int litTo;
        int hold;
    };
    const Case cases[] = {
        {"below the scale: all lit, the line at the bottom", -48.2, 73, 71},
        {"entry 0", s[0], 68, 66},
        {"entry 128", s[128], 36, 34},
        {"-2 dB", -2.0, 4, 2},
        {"top entry 0: unlit, no line", -1.9999, 0, kMeterNoLine},
        {"top entry 16: two rows lit, no line above row 2", (MeterScaleTop()[16]), 2, kMeterNoLine},
        {"top entry 32: at least one row", -0.01, 1, kMeterNoLine},
        {"0 dB: no reduction, nothing lit", 0.0, 0, kMeterNoLine},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GainBarLitTo(g, c.db), c.litTo) << c.what;
        EXPECT_EQ(GainBarHoldRow(g, c.db), c.hold) << c.what;
    }
}

} // namespace
