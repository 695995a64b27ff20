// The mixer controls' value models without windows: the volume taper and its look-up, the Ctrl
// snap, the dB tip text, the compressor labels and the sensitivity texts.
#include "DrvProp3/CompLabels.h"
#include "DrvProp3/SensEdit.h"
#include "DrvProp3/VolumeTaper.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>

namespace {

// Decibels relative to kGainUnity. The tests pass only positive gains, because log10 of 0 has no
// finite value.
double Db(LONG gain)
{
    return 20.0 * log10(static_cast<double>(gain) / kGainUnity);
}

TEST(VolumeTaper, PassesEveryFixedRowAndRisesStrictly)
{
    struct Row
    {
        int position;
        LONG gain;
    };
    // 768 is the position of 0x200000 and 1024 the position of 0x7FFFFF. Position 0 is silence.
    const Row rows[] = {{0, 0},         {1, 23},        {2, 64},         {3, 188},        {4, 377},
                        {64, 13796},    {128, 33774},   {256, 101647},   {384, 236556},   {512, 504712},
                        {576, 725890},  {640, 1037716}, {704, 1477344},  {768, 0x200000}, {832, 2970987},
                        {896, 4202960}, {960, 5939854}, {1000, 7370579}, {1023, 8343520}, {1024, 0x7FFFFF}};
    for (const Row& r : rows) {
        EXPECT_EQ(TaperGain(r.position), r.gain) << "position " << r.position;
    }
    // Every position must be strictly above the one before. This is what lets TaperPosition invert
    // the table exactly, as the round trip below checks.
    for (int p = 1; p < kTaperPositions; ++p) {
        ASSERT_GT(TaperGain(p), TaperGain(p - 1)) << "position " << p;
    }
    // Positions outside 0 to 1024 give 0 and not a clamped gain.
    EXPECT_EQ(TaperGain(-1), 0);
    EXPECT_EQ(TaperGain(1025), 0);
}

TEST(VolumeTaper, SlopeFallsInDecibelsFromTheBottomToTheTop)
{
    // From position 3 to about 20 the gain rises by about 190 to 205 a position.
    for (int p = 4; p < 20; ++p) {
        // Near the bottom the steps are nearly even in raw gain. In decibels that means large
        // steps, which the checks below show shrinking.
        LONG step = TaperGain(p + 1) - TaperGain(p);
        EXPECT_GE(step, 185) << p;
        EXPECT_LE(step, 215) << p;
    }
    // This finds the first position whose gain is at or above db, then returns the step in dB to
    // the next position. Around 0 dB the step is about 0.047 dB per position.
    auto slopeNear = [](double db) {
        int p = 1;
        while (p < 1023 && Db(TaperGain(p)) < db) {
            ++p;
        }
        return Db(TaperGain(p + 1)) - Db(TaperGain(p));
    };
    EXPECT_NEAR(slopeNear(-39.0), 0.11, 0.03);
    EXPECT_NEAR(slopeNear(-30.0), 0.071, 0.01);
    EXPECT_NEAR(slopeNear(-12.0), 0.050, 0.005);
    EXPECT_NEAR(slopeNear(0.0), 0.047, 0.003);
    EXPECT_NEAR(slopeNear(11.0), 0.0468, 0.003);
}

TEST(VolumeTaper, LookUpTakesTheNearestEntryAndTiesGoUp)
{
    struct Case
    {
        LONG gain;
        int position;
    };
    // These are the neighbours used for the rounding checks. A gain one above a, or one below b,
    // must stay on its own side.
    LONG a = TaperGain(500);
    LONG b = TaperGain(501);
    // The mid-point between positions 0 (0) and 1 (23) is 11.5, so 11 goes to 0 and 12 to 1.
    // Negative gains give 0, and anything above 0x7FFFFF gives 1024.
    const Case cases[] = {
        {0, 0},           {-5, 0},
        {0x200000, 768},  {0x7FFFFF, 1024},
        {0x900000, 1024}, {a, 500},
        {a + 1, 500},     {b - 1, 501},
        {23, 1},          {22, 1},
        {11, 0},          {12, 1},
        {b, 501},         {(a + b) / 2 + ((a + b) % 2 ? 1 : 0), 501},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TaperPosition(c.gain), c.position) << "gain " << c.gain;
    }
    // This runs only when a + b is even, because only then is the half-way gain a whole number.
    if ((a + b) % 2 == 0) {
        EXPECT_EQ(TaperPosition((a + b) / 2), 501) << "exactly half-way goes up";
    }
    // Exactly half-way between positions 1 (23) and 2 (64) is not an integer; 3 and 4 are.
    EXPECT_EQ(TaperPosition((188 + 377 + 1) / 2), 4);
    for (int p = 0; p < kTaperPositions; ++p) {
        ASSERT_EQ(TaperPosition(TaperGain(p)), p);
    }
}

TEST(VolumeTaper, HalfWayGainGoesToTheHigherPosition)
{
    // Find a pair of neighbouring entries with an even sum so the mid-point is exact.
    int found = 0;
    // p stops at 1023, so p + 1 never goes past the last position, 1024. The search stops after
    // five pairs with an even sum.
    for (int p = 0; p < 1024 && found < 5; ++p) {
        LONG a = TaperGain(p);
        LONG b = TaperGain(p + 1);
        if ((a + b) % 2 == 0) {
            EXPECT_EQ(TaperPosition((a + b) / 2), p + 1) << "between " << p << " and " << p + 1;
            EXPECT_EQ(TaperPosition((a + b) / 2 - 1), p);
            ++found;
        }
    }
    EXPECT_EQ(found, 5);
}

TEST(VolumeTaper, CtrlSnapsToSixDecibelSteps)
{
    struct Case
    {
        LONG gain;
        LONG snapped;
    };
    // Each step between the snapped values has a boundary. 2970987, which is TaperGain(832), snaps
    // up to 4184368 (+6.0 in the tip text), while one less snaps down to 0x200000. At the bottom,
    // 23209 and below snap to 0.
    const Case cases[] = {
        {0x7FFFFF, 0x7FFFFF},
        {5941974, 0x7FFFFF},
        {5941973, 4184368},
        {2970987, 4184368},
        {2970986, 0x200000},
        {0x200000, 0x200000},
        {46421, 66317},
        {46420, 33237},
        {23210, 33237},
        {23209, 0},
        {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SnapGain(c.gain), c.snapped) << "gain " << c.gain;
    }
    // Snap index 0 is the full 0x7FFFFF, and indexes 9 and 10 give 0.
    EXPECT_EQ(SnapGainAt(0), 0x7FFFFF);
    EXPECT_EQ(SnapGainAt(9), 0);
    EXPECT_EQ(SnapGainAt(10), 0);
}

TEST(VolumeTaper, TipTextInDecibels)
{
    struct Case
    {
        LONG gain;
        const char* text;
    };
    // The sign follows the comparison with 0x200000 and not the rounded number. So 0x200001 reads
    // "+0.0", while unity itself is padded as "  0.0". Gains up to 20 read "-INF", and 21 is the
    // first finite value, "-100.0".
    const Case cases[] = {
        {0, "-INF"},  {0x200000, "  0.0"}, {0x7FFFFF, "+12.0"}, {1051065, "-6.0"}, {4184368, "+6.0"},
        {-1, "-INF"}, {20, "-INF"},        {21, "-100.0"},      {22, "-99.6"},     {0x200001, "+0.0"},
    };
    for (const Case& c : cases) {
        char text[16];
        FormatGainText(c.gain, text, sizeof(text));
        EXPECT_STREQ(text, c.text) << "gain " << c.gain;
    }
}

TEST(CompressorLabels, DecibelRowsAttackReleaseAndRatio)
{
    struct Case
    {
        const char* (*label)(int);
        int position;
        const char* text;
    };
    const Case cases[] = {
        {DbLabel, 0, "-INF "},     {DbLabel, 1, "-69.0"},     {DbLabel, 60, "-10.0"},
        {DbLabel, 61, "- 9.0"},    {DbLabel, 69, "- 1.0"},    {DbLabel, 70, "  0.0"},
        {DbLabel, 71, "  1.0"},    {DbLabel, 79, "  9.0"},    {DbLabel, 80, " 10.0"},
        {DbLabel, 94, " 24.0"},    {DbLabel, 95, "???"},      {DbLabel, -1, "???"},
        {AttackLabel, 0, "0.2"},   {AttackLabel, 6, "8.0"},   {AttackLabel, 7, "10"},
        {AttackLabel, 25, "100"},  {AttackLabel, 26, "???"},  {ReleaseLabel, 0, "10"},
        {ReleaseLabel, 4, "20"},   {ReleaseLabel, 5, "25"},   {ReleaseLabel, 20, "100"},
        {ReleaseLabel, 21, "110"}, {ReleaseLabel, 30, "200"}, {ReleaseLabel, 31, "220"},
        {ReleaseLabel, 45, "500"}, {ReleaseLabel, 46, "???"}, {RatioLabel, 0, "1:1.0"},
        {RatioLabel, 4, "1:2.8"},  {RatioLabel, 7, "1:16"},   {RatioLabel, 8, "1:INF"},
        {RatioLabel, 9, "???"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.label(c.position), c.text) << "position " << c.position;
    }
    // Each of the 95 valid DbLabel texts has exactly five characters.
    for (int r = 0; r < 95; ++r) {
        EXPECT_EQ(std::string(DbLabel(r)).size(), 5u) << r;
    }
}

TEST(SensitivityText, HalfDecibelsInFourCharacters)
{
    struct Case
    {
        ULONG value;
        const char* text;
    };
    const Case cases[] = {{0, " 0.0"},   {1, " 0.5"},   {19, " 9.5"}, {20, "10.0"},
                          {107, "53.5"}, {108, "54.0"}, {109, "???"}, {0xFFFFFFFF, "???"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(SensText(c.value), c.text) << c.value;
    }
}

} // namespace
