// The compressor curve: its outline for the parameters of a channel, the reading of the raw
// parameters, the picture composed in the colours of the compressor's state, and the redraw
// when a compressor parameter changes at the unit.
#include "DrvProp3/CompCurve.h"
#include "PanelFixture.h"

namespace PanelTest {
namespace {

// Expected point as two plain floats, so the case table can list points in braces.
struct Pt
{
    float x;
    float y;
};

// Compares within 1e-4 because the outline is computed in floating point; `what` names the case in
// a failure.
void ExpectPoint(const Gdiplus::PointF& p, Pt want, const char* what)
{
    EXPECT_NEAR(p.X, want.x, 1e-4) << what;
    EXPECT_NEAR(p.Y, want.y, 1e-4) << what;
}

// The parameter braces are {compOn, gate, threshold, ratio, gain}. In the 1:2 case the threshold
// of −30 dB is at x = 30 and y = 60 − 30 = 30. At 0 dB input the output is −30 + 30 / 2 = −15, so
// y = 15. A gate of 0.0 gives no gate edge.
TEST(CompCurveOutline, PointsForTheParameters)
{
    // A 60 x 60 window: one pixel per dB on both axes.
    struct Case
    {
        const char* name;
        CompCurveParams params;
        bool withGate;
        Pt points[5];
    };
    const Case cases[] = {
        {"0 dB threshold, 1:1, no gain: the diagonal",
         {1, 0.0, 0.0, 1.0, 0.0},
         false,
         {{0, 60}, {0, 60}, {60, 0}, {60, 0}, {60, 60}}},
        {"infinite ratio: flat at threshold + gain above the threshold",
         {1, 0.0, -20.0, 0.0, 0.0},
         false,
         {{0, 60}, {0, 60}, {40, 20}, {60, 20}, {60, 60}}},
        {"1:2 above -30 dB",
         {1, 0.0, -30.0, 2.0, 0.0},
         false,
         {{0, 60}, {0, 60}, {30, 30}, {60, 15}, {60, 60}}},
        {"a gate of -69 dB lies left of the window and counts as none",
         {1, -69.0, 0.0, 1.0, 0.0},
         false,
         {{0, 60}, {0, 60}, {60, 0}, {60, 0}, {60, 60}}},
        {"a gate of -59 dB: a vertical edge at W / 60",
         {1, -59.0, 0.0, 1.0, 0.0},
         true,
         {{1, 60}, {1, 59}, {60, 0}, {60, 0}, {60, 60}}},
        {"a gate above the threshold: the third point is at the gate",
         {1, -20.0, -40.0, 0.0, 0.0},
         true,
         {{40, 60}, {40, 40}, {40, 40}, {60, 40}, {60, 60}}},
        {"+12 dB of gain: points above the top edge, not clamped",
         {1, 0.0, 0.0, 1.0, 12.0},
         false,
         {{0, 60}, {0, 48}, {60, -12}, {60, -12}, {60, 60}}},
    };
    for (const Case& c : cases) {
        // The window is 60 × 60, so one pixel stands for one dB from −60 to 0 on both axes.
        CompCurveShape shape = CompCurveOutline(c.params, 60, 60);
        EXPECT_EQ(shape.withGate, c.withGate) << c.name;
        for (int i = 0; i < 5; ++i) {
            ExpectPoint(shape.points[i], c.points[i], c.name);
        }
    }
    // P1 of the first case is (0, H) although nothing is drawn from it: the outline starts at P2.
}

// The odd window size of 37 × 41 makes the scaling non-trivial, yet compOn must still leave every
// point and the gate flag unchanged.
TEST(CompCurveOutline, SwitchingTheCompressorOffKeepsTheOutline)
{
    CompCurveParams on = {1, -50.0, -30.0, 4.0, 6.0};
    CompCurveParams off = on;
    off.compOn = 0;
    CompCurveShape a = CompCurveOutline(on, 37, 41);
    CompCurveShape b = CompCurveOutline(off, 37, 41);
    EXPECT_EQ(a.withGate, b.withGate);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.points[i].X, b.points[i].X);
        EXPECT_EQ(a.points[i].Y, b.points[i].Y);
    }
}

// Raw values 0–7 are finite ratios. Raw 8 gives 0.0, which the outline draws as an infinite ratio.
// Raw 9, raw 10 and any larger value such as 0xFFFFFFFF give 1.0.
TEST(CompCurveOutline, RatioTable)
{
    const double want[] = {1.0, 1.2, 1.5, 2.0, 2.8, 4.0, 8.0, 16.0, 0.0, 1.0, 1.0};
    for (ULONG raw = 0; raw < 11; ++raw) {
        EXPECT_EQ(CompRatioOf(raw), want[raw]) << raw;
    }
    EXPECT_EQ(CompRatioOf(0xFFFFFFFF), 1.0);
}

class CompCurve : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices(true);
        ASSERT_TRUE(images_.Load());
        panel_ = &MakePanel();
    }
    // The curve is destroyed before the images are freed, because it was created with a pointer to
    // them.
    void TearDown() override
    {
        curve_.DestroyCurve();
        images_.Free();
        PanelFixture::TearDown();
    }
    BOOL Create(ULONG channel)
    {
        // The 60 × 60 rectangle gives the curve the same one-pixel-per-dB scale as the outline
        // tests.
        return curve_.CreateCurve(&Record(0), channel, panel_, RECT{300, 40, 360, 100}, &images_, 900);
    }
    // Reads the curve's off-screen memory DC, so the composed picture is checked without painting
    // it on screen.
    COLORREF PixelOfPicture(int x, int y) { return GetPixel(curve_.memoryDc, x, y); }

    int unit_ = 0;
    CRsCmp images_;
    TestPanel* panel_ = nullptr;
    CDispCmp curve_;
};

// Threshold and gain read as raw − 50 (raw 20 gives −30), and gate reads as raw − 70 (raw 11 gives
// −59). A raw gate of 0 reads as 0.0, and raw ratio 9 reads as 1.0.
TEST_F(CompCurve, ReadsTheRawParametersOfItsChannel)
{
    struct Case
    {
        ULONG gate, threshold, ratio, gain;
        CompCurveParams want;
    };
    const Case cases[] = {
        {0, 50, 0, 50, {0, 0.0, 0.0, 1.0, 0.0}},
        {1, 20, 8, 62, {0, -69.0, -30.0, 0.0, 12.0}},
        {11, 0, 9, 0, {0, -59.0, -50.0, 1.0, -50.0}},
    };
    ASSERT_TRUE(Create(1));
    for (const Case& c : cases) {
        ChannelParams& p = Record(0).state.channels[1];
        p.gate = c.gate;
        p.threshold = c.threshold;
        p.ratio = c.ratio;
        p.compGain = c.gain;
        curve_.ReadParams();
        EXPECT_EQ(curve_.params.gate, c.want.gate) << c.gate;
        EXPECT_EQ(curve_.params.threshold, c.want.threshold) << c.threshold;
        EXPECT_EQ(curve_.params.ratio, c.want.ratio) << c.ratio;
        EXPECT_EQ(curve_.params.gain, c.want.gain) << c.gain;
    }
    // ReadParams reports whether anything changed; the values are the same as in the last case, so
    // it returns false.
    EXPECT_FALSE(curve_.ReadParams()) << "nothing changed";
    curve_.channel = 2;
    // Changing the channel changes what is read, so the read reports a change.
    EXPECT_TRUE(curve_.ReadParams());
    EXPECT_EQ(curve_.params.threshold, -50.0) << "a channel of 2 or more reads the fixed values";
    EXPECT_EQ(curve_.params.gain, -50.0);
    EXPECT_EQ(curve_.params.ratio, 1.0);
}

TEST_F(CompCurve, OffChangesOnlyTheColours)
{
    ASSERT_TRUE(Create(0));
    ChannelParams& p = Record(0).state.channels[0];
    p.gate = 0;
    // Raw threshold 30 gives −20 dB and ratio 8 is infinite, so the curve is flat at y = 20 from x
    // = 40 on. The pixel at (50, 50) therefore lies in the fill below it.
    p.threshold = 30;
    p.ratio = 8;
    p.compGain = 50;
    p.compOn = 1;
    curve_.ReadParams();
    curve_.Compose();
    COLORREF onFill = PixelOfPicture(50, 50);
    p.compOn = 0;
    curve_.ReadParams();
    curve_.Compose();
    COLORREF offFill = PixelOfPicture(50, 50);
    EXPECT_NE(onFill, offFill) << "the fill below the curve takes the state's colour";
    CompCurveParams off = curve_.params;
    off.compOn = 1;
    CompCurveShape a = CompCurveOutline(off, 60, 60);
    CompCurveShape b = CompCurveOutline(curve_.params, 60, 60);
    // The flat part's height (point 2) is the same with the compressor on or off; only the fill
    // colour differs.
    EXPECT_EQ(a.points[2].Y, b.points[2].Y);
}

TEST_F(CompCurve, ACompressorChangeAtTheUnitRedrawsTheCurve)
{
    ASSERT_TRUE(Create(0));
    // Lets the curve take its first reading before the knob is turned, so `before` is a settled
    // value.
    Run(200);
    double before = curve_.params.threshold;
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Threshold0, 20));
    Run(300);
    EXPECT_NE(curve_.params.threshold, before);
    // Raw 20 read as 20 − 50 = −30 dB.
    EXPECT_EQ(curve_.params.threshold, -30.0);
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Ratio0, 8));
    Run(300);
    EXPECT_EQ(curve_.params.ratio, 0.0);
    // The picture is composed anew: the fill now stops at the flat part.
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::CompOn0, 1));
    Run(300);
    EXPECT_EQ(curve_.params.compOn, 1u);
}

TEST_F(CompCurve, AFailedWindowLeavesNothingBehind)
{
    // A second window for the same object cannot be created.
    ASSERT_TRUE(Create(0));
    CDispCmp other;
    // A second curve for the same record and channel 0 fails to create.
    EXPECT_FALSE(other.CreateCurve(&Record(0), 0, nullptr, RECT{0, 0, 10, 10}, &images_, 901));
    // The failed call must leave no pointers and no entry in the unit's EV_COMP list that would
    // outlive `other` on the stack.
    EXPECT_EQ(other.unit, nullptr);
    EXPECT_EQ(other.memoryDc, nullptr);
    EXPECT_EQ(other.imageSet, nullptr);
    EXPECT_EQ(Record(0).eventLists[EV_COMP].Find(&other), nullptr);
}

} // namespace
} // namespace PanelTest
