// The window and image layers: geometry before and after creation, the PNG resources and their
// cell grids, the cell drawing, and the wheel handed to the control under the cursor.
#include "PanelFixture.h"
#include "TestControls.h"

namespace PanelTest {
namespace {

// Fixture for the window and image layer tests; it adds a helper that renders drawing code off
// screen and reads back every pixel, so two drawings can be compared exactly.
class Layers : public PanelFixture
{
protected:
    // The pixels of a w x h area drawn by draw into a fresh 32-bpp bitmap.
    static std::vector<COLORREF> Pixels(int w, int h, const std::function<void(HDC)>& draw)
    {
        // The memory DC gets a bitmap compatible with the screen, so GetPixel reads what a real
        // window would show.
        HDC screen = GetDC(nullptr);
        HDC dc = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
        HGDIOBJ old = SelectObject(dc, bitmap);
        RECT all = {0, 0, w, h};
        // The fill gives every pixel a known colour, so two drawings differ only where they
        // actually draw.
        HBRUSH grey = CreateSolidBrush(RGB(0x40, 0x50, 0x60));
        FillRect(dc, &all, grey);
        DeleteObject(grey);
        draw(dc);
        // Pixels are collected row by row, so pixel (x, y) sits at index y * w + x.
        std::vector<COLORREF> pixels;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                pixels.push_back(GetPixel(dc, x, y));
            }
        }
        // The old object is selected back before the bitmap is deleted, since a bitmap still
        // selected into a DC cannot be deleted.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
        return pixels;
    }
};

TEST_F(Layers, GeometryIsZeroUntilTheWindowExists)
{
    TestKnob knob;
    EXPECT_EQ(knob.GetSize().cx, 0);
    EXPECT_EQ(knob.GetSize().cy, 0);
    RECT r = knob.GetRect();
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(knob.GetId(), 0u);
    TestPanel panel;
    EXPECT_EQ(panel.GetSize().cx, 0);
    // Loading the background alone sets the panel's size, with no window needed.
    ASSERT_TRUE(panel.LoadBackground());
    EXPECT_EQ(panel.GetSize().cx, 580) << "a panel knows its size before its window exists";
    EXPECT_EQ(panel.GetSize().cy, 400);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(panel.GetWindowName())), u"CPL PANEL");
}

TEST_F(Layers, CreateChildTwiceKeepsTheFirstWindow)
{
    TestPanel& panel = MakePanel();
    TestKnob knob;
    ASSERT_TRUE(knob.CreateChild(700, RECT{10, 20, 42, 52}, &panel, TRUE));
    HWND first = knob.GetSafeHwnd();
    EXPECT_EQ(knob.GetId(), 700u);
    // A second CreateChild on a live window fails and leaves the first window's handle, rectangle
    // and id unchanged.
    EXPECT_FALSE(knob.CreateChild(701, RECT{50, 60, 82, 92}, &panel, TRUE));
    EXPECT_EQ(knob.GetSafeHwnd(), first);
    RECT r = knob.GetRect();
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(r.right, 42);
    EXPECT_EQ(knob.GetId(), 700u);
    knob.DestroyWindow();
}

TEST_F(Layers, TheImageSetDividesItsImagesByTheirGrids)
{
    CRsVrRR set;
    ASSERT_TRUE(set.LoadImages());
    EXPECT_EQ(set.firstFrame, 0);
    // The filmstrip's 65 columns are frames 0 through 64, which matches firstFrame and lastFrame.
    EXPECT_EQ(set.lastFrame, 64);
    struct Expected
    {
        const CBmpClip* clip;
        int columns;
        int rows;
        int cx;
        int cy;
    };
    const Expected expected[] = {
        {&set.clip0, 65, 1, 32, 32},   {&set.clips[0], 2, 4, 24, 21}, {&set.clips[1], 2, 4, 24, 21},
        {&set.clips[2], 1, 2, 17, 14}, {&set.clips[3], 1, 8, 67, 11}, {&set.clips[4], 1, 4, 77, 11},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(e.clip->columns, e.columns);
        EXPECT_EQ(e.clip->rows, e.rows);
        EXPECT_EQ(e.clip->cellSize.cx, e.cx);
        EXPECT_EQ(e.clip->cellSize.cy, e.cy);
    }
    // The meter images are checked only for the cell sizes the meters draw with.
    MeterClips meters;
    ASSERT_TRUE(LoadMeterImages(&meters));
    EXPECT_EQ(meters.channel.cellSize.cx, 7);
    EXPECT_EQ(meters.channel.cellSize.cy, 73);
    EXPECT_EQ(meters.mix.cellSize.cy, 87);
    EXPECT_EQ(meters.lamp.cellSize.cy, 5);
}

TEST_F(Layers, AMissingImageLeavesItEmpty)
{
    CBmpObj image;
    // An id with no image behind it leaves the bitmap null instead of failing loudly; LoadClip
    // then answers false.
    image.LoadPng(PanelResourceModule(), 999);
    EXPECT_TRUE(image.IsNull());
    CBmpClip clip;
    EXPECT_FALSE(clip.LoadClip(999, 2, 1));
    // A plain CCplPnlWnd has background id 0, so it has no background to load.
    CCplPnlWnd panel; // background id 0
    EXPECT_FALSE(panel.LoadBackground());
}

TEST_F(Layers, FrameSixtyFourOfTheFilmstripIsTheLastCell)
{
    CRsVrRR set;
    ASSERT_TRUE(set.LoadImages());
    auto frame = Pixels(32, 32, [&](HDC dc) { set.DrawFrame(dc, 64); });
    // Frame 64 lives in the last 32-pixel column, so its source x is 64 * 32 = 2048; drawing that
    // cell directly must give the same pixels as DrawFrame.
    auto cell =
        Pixels(32, 32, [&](HDC dc) { DrawImageCell(set.clip0, dc, 0, 0, 32, 32, 2048, 0, SRCCOPY, true); });
    auto first = Pixels(32, 32, [&](HDC dc) { set.DrawFrame(dc, 0); });
    EXPECT_EQ(frame, cell);
    // This checks that frame 64 is not drawn as frame 0.
    EXPECT_NE(frame, first);
}

TEST_F(Layers, AnOpaqueImageDrawnWithAlphaIsAPlainCopy)
{
    CBmpObj background;
    background.LoadPng(PanelResourceModule(), 281);
    ASSERT_FALSE(background.IsNull());
    // The same cell is drawn once with alpha and once without; for an opaque image the two must be
    // identical.
    auto blended =
        Pixels(40, 30, [&](HDC dc) { DrawImageCell(background, dc, 0, 0, 40, 30, 100, 120, SRCCOPY, true); });
    auto copied = Pixels(
        40, 30, [&](HDC dc) { DrawImageCell(background, dc, 0, 0, 40, 30, 100, 120, SRCCOPY, false); });
    EXPECT_EQ(blended, copied);
}

class Wheel : public PanelFixture
{
protected:
    // The knob is placed at panel point (100, 100) and set to position 100, so one step up or down
    // is easy to see.
    void SetUp() override
    {
        PanelFixture::SetUp();
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        ASSERT_TRUE(knob_.CreateAt(panel_, POINT{100, 100}, &set_, 600, TRUE));
        knob_.position = 100;
    }
    void TearDown() override
    {
        knob_.DestroyWindow();
        PanelFixture::TearDown();
    }
    // The panel receives what the main frame forwards: the wheel's wParam and the cursor's
    // screen position.
    void TurnAt(POINT client, int delta)
    {
        POINT screen = client;
        ::ClientToScreen(panel_->GetSafeHwnd(), &screen);
        // The wheel delta goes in the high word, as in WM_MOUSEWHEEL; casting through short to
        // WORD keeps a negative delta such as -120 as 0xFF88. Screen coordinates are packed the
        // same way, so negative x values survive.
        panel_->PostMessage(WM_PANEL_WHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(delta))),
                            MAKELPARAM(static_cast<WORD>(static_cast<short>(screen.x)),
                                       static_cast<WORD>(static_cast<short>(screen.y))));
        // The message is posted rather than sent, so the short run lets the panel dispatch it.
        Run(10);
    }

    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    TestKnob knob_;
};

TEST_F(Wheel, NotchesOfAWheelMoveTheKnobUnderTheCursor)
{
    struct Case
    {
        int delta;
        int position;
    };
    // Starting from 100: +120 goes to 101 and -240 to 99; 60 and -119 are less than a notch and
    // leave 99; +360 goes to 102.
    const Case cases[] = {{120, 101}, {-240, 99}, {60, 99}, {-119, 99}, {360, 102}};
    for (const Case& c : cases) {
        size_t hooks = knob_.changes.size();
        TurnAt(POINT{110, 110}, c.delta);
        EXPECT_EQ(knob_.position, c.position) << c.delta;
        // The hooks run for every turn, also one too small to move the knob.
        ASSERT_EQ(knob_.changes.size(), hooks + 1) << c.delta;
        // Each turn calls the change hook once and passes MK_SHIFT.
        EXPECT_EQ(knob_.changes.back(), UINT(MK_SHIFT));
    }
    EXPECT_EQ(::GetFocus(), knob_.GetSafeHwnd()) << "the wheel gives the knob the focus";
}

TEST_F(Wheel, TheBackgroundAndHiddenOrDisabledControlsGetNoWheel)
{
    // Point (300, 300) is outside the knob, which spans 100 to 131 on both axes.
    TurnAt(POINT{300, 300}, 120); // the panel's own background
    EXPECT_TRUE(knob_.changes.empty());
    knob_.ShowWindow(SW_HIDE);
    TurnAt(POINT{110, 110}, 120);
    EXPECT_TRUE(knob_.changes.empty());
    knob_.ShowWindow(SW_SHOW);
    // Hidden and disabled knobs are both skipped, and the knob gets the wheel again once it is
    // enabled.
    knob_.Disable();
    TurnAt(POINT{110, 110}, 120);
    EXPECT_TRUE(knob_.changes.empty());
    knob_.Enable();
    TurnAt(POINT{110, 110}, 120);
    EXPECT_EQ(knob_.changes.size(), 1u);
}

TEST_F(Wheel, AWindowOnTheMonitorLeftOfThePrimaryGetsItsWheel)
{
    // Moving the stage far left makes the knob's screen x negative, which tests the signed packing
    // in TurnAt.
    Stage().SetWindowPos(nullptr, -1200, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Run(10);
    POINT screen = {110, 110};
    ::ClientToScreen(panel_->GetSafeHwnd(), &screen);
    ASSERT_LT(screen.x, 0);
    TurnAt(POINT{110, 110}, -120);
    EXPECT_EQ(knob_.position, 99);
}

} // namespace
} // namespace PanelTest
