// Value controls: the frame formula, limits, keys, drag scaling and modes, and clicks that never
// move a knob. Mouse messages go straight to the knob so each pixel is the test's.
#include "PanelFixture.h"
#include "TestControls.h"

namespace PanelTest {
namespace {

// Fixture of one knob on a test panel. Down, Move and Up send mouse messages with client
// coordinates straight to the knob's window, so the host's mouse and hit testing play no part and
// each pixel is the one the test names.
class ValueControl : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        // The images must be loaded before CreateAt, since creation takes the frame range and the
        // 32 by 32 cell size from this set, as the first test checks.
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        ASSERT_TRUE(knob_.CreateAt(panel_, POINT{200, 150}, &set_, 600, TRUE));
    }
    void TearDown() override
    {
        // knob_ is a member and outlives TearDown, so its window is destroyed here, before the
        // base fixture tears down what it made.
        knob_.DestroyWindow();
        PanelFixture::TearDown();
    }
    // Writes the knob's fields directly, with no clamping, report or repaint. Steps may be
    // negative when the limits are reversed, for example 108..0 with -108.
    void Range(int a, int b, int steps, int position)
    {
        knob_.limitA = a;
        knob_.limitB = b;
        knob_.steps = steps;
        knob_.position = position;
    }
    void Down(int x, int y, UINT keys = MK_LBUTTON)
    {
        // wParam carries the key state, by default the left button held, as a real drag would send
        // it.
        knob_.SendMessage(WM_LBUTTONDOWN, keys, MAKELPARAM(x, y));
    }
    void Move(int x, int y, UINT keys = MK_LBUTTON)
    {
        knob_.SendMessage(WM_MOUSEMOVE, keys, MAKELPARAM(x, y));
    }
    // No button is reported as held on the release.
    void Up(int x, int y) { knob_.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }

    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    TestKnob knob_;
};

TEST_F(ValueControl, CreationTakesTheFilmstripsFramesAndCellSize)
{
    EXPECT_EQ(knob_.created, 1);
    EXPECT_EQ(knob_.frameDisplay.GetFirstFrame(), 0);
    EXPECT_EQ(knob_.frameDisplay.GetLastFrame(), 64);
    EXPECT_EQ(knob_.frameDisplay.GetTravel(), 64);
    RECT r = knob_.GetRect();
    EXPECT_EQ(r.left, 200);
    EXPECT_EQ(r.right - r.left, 32);
    EXPECT_EQ(r.bottom - r.top, 32);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(knob_.GetWindowName())), u"CCtrlWnd");
    // 256 steps over a travel of 64 frames gives 256 / 64 = 4 units per pixel.
    EXPECT_DOUBLE_EQ(knob_.UnitsPerPixel(0), 4.0); // 256 steps over 64 frames
}

// The frame is the position's share of the way from limitA to limitB, scaled to 64 frames and
// rounded. Positions outside the limits are held to frames 0..64.
TEST_F(ValueControl, TheFrameFormulaRoundsAndHoldsTheFrameRange)
{
    struct Case
    {
        int a;
        int b;
        int steps;
        int position;
        int frame;
    };
    // Worked cases: 54 of 108 gives 32; 1 of 108 gives 0.59, which rounds to 1; 2 of 256 gives
    // 0.5, which rounds up to 1, while 1 gives 0.25, which rounds to 0; 768 of 1024 gives 48;
    // reversed 108..0 at 0 is the whole way from limitA, so 64; 200 and -50 are held to 64 and 0.
    const Case cases[] = {
        {0, 108, 108, 54, 32},  {0, 108, 108, 1, 1},    {0, 108, 108, 108, 64}, {0, 108, 108, 0, 0},
        {0, 256, 256, 256, 64}, {0, 256, 256, 2, 1},    {0, 256, 256, 1, 0},    {0, 1024, 1024, 768, 48},
        {108, 0, -108, 0, 64},  {0, 108, 108, 200, 64}, {0, 108, 108, -50, 0},
    };
    for (const Case& c : cases) {
        Range(c.a, c.b, c.steps, c.position);
        EXPECT_EQ(knob_.FrameOf(c.position), c.frame) << c.a << ".." << c.b << " at " << c.position;
    }
}

// Up and Right raise by one, Left and Down lower by one. Each press is reported with MK_SHIFT in
// changes, even when the limit holds the position.
TEST_F(ValueControl, KeysStepByOneWithinTheLimitsAndStillReport)
{
    Range(0, 108, 108, 107);
    knob_.SendMessage(WM_KEYDOWN, VK_UP, 0);
    EXPECT_EQ(knob_.position, 108);
    knob_.SendMessage(WM_KEYDOWN, VK_RIGHT, 0);
    EXPECT_EQ(knob_.position, 108) << "held at limitB";
    EXPECT_EQ(knob_.changes, (std::vector<UINT>{MK_SHIFT, MK_SHIFT})) << "the hook runs at the limit too";
    EXPECT_EQ(knob_.frameDisplay.GetFrame(), 64);
    knob_.SendMessage(WM_KEYDOWN, VK_LEFT, 0);
    knob_.SendMessage(WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(knob_.position, 106);
    knob_.SendMessage(WM_KEYDOWN, VK_HOME, 0);
    EXPECT_EQ(knob_.changes.size(), 4u) << "other keys change nothing";
    // Reversed limits clamp the same way.
    Range(108, 0, 108, 0);
    // Here 0 is the lower bound, so Down holds the position at 0.
    knob_.SendMessage(WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(knob_.position, 0);
}

// With perPixel 0.5, a unit is made only once the distance from the anchor reaches two pixels. The
// anchor then jumps to the current point, and the leftover half unit starts again from there.
TEST_F(ValueControl, ADragAccumulatesPixelsUntilTheyMakeAUnit)
{
    Range(0, 100, 100, 50);
    knob_.perPixel = 0.5;
    Down(10, 10);
    Move(10, 9); // one pixel up: half a unit
    EXPECT_EQ(knob_.position, 50);
    EXPECT_EQ(knob_.anchorPoint.y, 10) << "the anchor stays";
    Move(10, 8); // two pixels from the anchor: one unit
    EXPECT_EQ(knob_.position, 51);
    EXPECT_EQ(knob_.anchorPoint.y, 8) << "the anchor moves to the point";
    Move(10, 7);
    EXPECT_EQ(knob_.position, 51);
    EXPECT_EQ(knob_.changes.size(), 3u) << "every move of a drag reports, changed or not";
    Up(10, 7);
    EXPECT_FALSE(knob_.dragging);
}

// Only the axis with the larger move counts, and a tie goes to the vertical axis. Upward movement
// lowers y, yet it still raises the value.
TEST_F(ValueControl, TheLargerAxisDecidesAndUpOrRightRaises)
{
    struct Case
    {
        int dx;
        int dy;
        int change;
    };
    // Four units per pixel (256 steps over 64 frames) in drag mode 1.
    const Case cases[] = {
        {5, -5, 20},  // a tie counts as vertical: five pixels upward
        {0, 6, -24},  // down lowers
        {-3, 1, -12}, // left lowers
        {7, -2, 28},  // right raises
        {-1, -9, 36}, // up raises
    };
    for (const Case& c : cases) {
        // Each case resets to 128 and drags from (16,16) again, so the changes never add up across
        // cases.
        Range(0, 256, 256, 128);
        Down(16, 16);
        Move(16 + c.dx, 16 + c.dy);
        EXPECT_EQ(knob_.position, 128 + c.change) << c.dx << "," << c.dy;
        Up(16 + c.dx, 16 + c.dy);
    }
}

// Here the move (19,0) is 3 pixels right and 16 up. Mode 1 would take the larger vertical move,
// +64. Mode 0 takes only the knob's horizontal axis: 3 × 4 = 12, so 128 becomes 140.
TEST_F(ValueControl, DragModeZeroFollowsTheKnobsOwnAxis)
{
    knob_.dragMode = 0;
    Range(0, 256, 256, 128);
    Down(16, 16);
    Move(19, 0); // horizontal control: only x counts
    EXPECT_EQ(knob_.position, 140);
    Up(19, 0);
}

// A press and release with no move in between makes no change and no report, at any point in the
// cell.
TEST_F(ValueControl, AClickNeverMovesTheKnob)
{
    Range(0, 256, 256, 77);
    Down(3, 29);
    Up(3, 29);
    Down(30, 2);
    Up(30, 2);
    EXPECT_EQ(knob_.position, 77);
    EXPECT_TRUE(knob_.changes.empty());
    EXPECT_EQ(::GetFocus(), knob_.GetSafeHwnd()) << "the click takes the focus";
}

// ReleaseCapture sends the knob WM_CAPTURECHANGED at once, and that ends the drag. Without it, the
// 16-pixel upward move would raise the value by 64.
TEST_F(ValueControl, LosingTheCaptureEndsTheDrag)
{
    Range(0, 256, 256, 100);
    Down(16, 16);
    ASSERT_TRUE(knob_.dragging);
    ::ReleaseCapture();
    EXPECT_FALSE(knob_.dragging);
    Move(16, 0);
    EXPECT_EQ(knob_.position, 100) << "no drag without the capture";
}

// A right-button release counts only when no left button is held and the point lies inside the
// 32-pixel client area. x = 40 is outside it.
TEST_F(ValueControl, ARightReleaseWhileTheLeftIsHeldDoesNothing)
{
    knob_.SendMessage(WM_RBUTTONUP, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_EQ(knob_.rightClicks, 0);
    knob_.SendMessage(WM_RBUTTONUP, 0, MAKELPARAM(40, 5)); // outside the client area
    EXPECT_EQ(knob_.rightClicks, 0);
    knob_.SendMessage(WM_RBUTTONUP, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(knob_.rightClicks, 1);
}

// With 0..256, position 1 is frame 0 (0.25 rounds down) and position 2 is frame 1. Run(10) lets
// any pending WM_PAINT be handled before the count is read. SetFrame first makes the shown frame
// match position 0.
TEST_F(ValueControl, OnlyANewFrameRepaints)
{
    Range(0, 256, 256, 0);
    knob_.SetFrame(knob_.FrameOf(0));
    Run(10);
    int paints = knob_.paints;
    knob_.SendMessage(WM_KEYDOWN, VK_UP, 0); // 1 -> still frame 0
    Run(10);
    EXPECT_EQ(knob_.paints, paints);
    knob_.SendMessage(WM_KEYDOWN, VK_UP, 0); // 2 -> frame 1
    Run(10);
    EXPECT_EQ(knob_.paints, paints + 1);
}

} // namespace
} // namespace PanelTest
