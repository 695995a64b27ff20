// Fills, rectangles and lines land on exactly the pixels GDI's rules give: right and bottom
// edges excluded, a line without its last pixel, a pen-less Rectangle one pixel smaller.
#include "GdiCanvas.h"

#include <vector>

namespace {

// Written as 0x00RRGGBB to match GdiCanvas::Rgb, not in COLORREF order.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlack = 0x000000;

// Every pixel of the canvas: `inside(x, y)` gives the colour expected there.
template <typename Expect> void ExpectPixels(const GdiCanvas& canvas, Expect expected)
{
    // Visits every pixel; the ASSERT stops this helper at the first mismatch and names the pixel.
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            ASSERT_EQ(canvas.Rgb(x, y), expected(x, y)) << "pixel " << x << "," << y;
        }
    }
}

// A half-open test that matches GDI's exclusive right and bottom edges: RECT{2,3,7,6} covers x
// 2..6 and y 3..5.
bool In(int x, int y, RECT r)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

TEST(GdiFill, FillRectCoversLeftTopButNotRightBottom)
{
    GdiCanvas canvas(12, 10);
    canvas.Clear(RGB(255, 255, 255));
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    const RECT r{2, 3, 7, 6};
    EXPECT_EQ(FillRect(canvas.dc(), &r, red), 1);
    ExpectPixels(canvas, [&](int x, int y) { return In(x, y, r) ? kRed : kWhite; });
    DeleteObject(red);
}

TEST(GdiFill, GdiLeavesTheAlphaByteAtZero)
{
    // GDI knows nothing of alpha: a fill on a 32-bpp bitmap writes colour with a zero alpha byte.
    GdiCanvas canvas(2, 2);
    // Sets every byte of the 2 x 2 canvas (4 pixels x 4 bytes = 16) to 0xFF, so a zero alpha byte
    // afterwards must come from the fill.
    memset(canvas.bits(), 0xFF, 16);
    canvas.Clear(RGB(10, 20, 30));
    // RGB(10, 20, 30) reads back as 0x0A141E with the alpha byte cleared.
    EXPECT_EQ(canvas.At(1, 1), 0x000A141Eu);
}

// One pen and brush setup for Rectangle, with the half-open pixel areas expected in each colour;
// interior is checked before frame.
struct RectangleCase
{
    const char* name;
    int penStyle;
    int penWidth;
    bool hollowBrush;
    RECT frame;    // pixels in the pen's colour
    RECT interior; // pixels in the brush's colour
};

class GdiRectangle : public ::testing::TestWithParam<RectangleCase>
{
};

TEST_P(GdiRectangle, FramesAndFillsTheExactPixels)
{
    const RectangleCase& c = GetParam();
    GdiCanvas canvas(12, 12);
    canvas.Clear(RGB(255, 255, 255));
    HPEN pen = CreatePen(c.penStyle, c.penWidth, RGB(0, 0, 0));
    // The hollow case uses the stock null brush, so the interior keeps the white background.
    HBRUSH brush =
        c.hollowBrush ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)) : CreateSolidBrush(RGB(255, 0, 0));
    HGDIOBJ oldPen = SelectObject(canvas.dc(), pen);
    HGDIOBJ oldBrush = SelectObject(canvas.dc(), brush);
    ASSERT_TRUE(Rectangle(canvas.dc(), 2, 2, 9, 8));
    ExpectPixels(canvas, [&](int x, int y) {
        // The interior is tested first, so frame can be just the outer bounds; whatever lies in it
        // but outside the interior is the pen.
        if (In(x, y, c.interior)) {
            return c.hollowBrush ? kWhite : kRed;
        }
        return In(x, y, c.frame) ? kBlack : kWhite;
    });
    SelectObject(canvas.dc(), oldPen);
    SelectObject(canvas.dc(), oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

// With a one-pixel pen, Rectangle(2,2,9,8) outlines x 2..8 and y 2..7 and fills 3..7 by 3..6.
// Width 0 draws the same as 1. PS_INSIDEFRAME width 2 keeps both pen pixels inside the box, so the
// fill shrinks to 4..6 by 4..5.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdiRectangle,
    ::testing::Values(RectangleCase{"OnePixelPen", PS_SOLID, 1, false, {2, 2, 9, 8}, {3, 3, 8, 7}},
                      RectangleCase{"WidthZeroIsOnePixel", PS_SOLID, 0, false, {2, 2, 9, 8}, {3, 3, 8, 7}},
                      RectangleCase{
                          "TwoPixelInsideFrame", PS_INSIDEFRAME, 2, false, {2, 2, 9, 8}, {4, 4, 7, 6}},
                      RectangleCase{"HollowBrush", PS_SOLID, 1, true, {2, 2, 9, 8}, {3, 3, 8, 7}},
                      // Without a pen the fill loses the right column and the bottom row.
                      RectangleCase{"NullPen", PS_NULL, 1, false, {0, 0, 0, 0}, {2, 2, 8, 7}}),
    [](const ::testing::TestParamInfo<RectangleCase>& info) { return info.param.name; });

// pixels lists exactly the pixels that must turn black; every other pixel must stay white.
struct LineCase
{
    const char* name;
    POINT from;
    POINT to;
    std::vector<POINT> pixels;
};

class GdiLine : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(GdiLine, LeavesOutTheLastPixel)
{
    const LineCase& c = GetParam();
    GdiCanvas canvas(8, 8);
    canvas.Clear(RGB(255, 255, 255));
    POINT previous{};
    ASSERT_TRUE(MoveToEx(canvas.dc(), c.from.x, c.from.y, &previous));
    ASSERT_TRUE(LineTo(canvas.dc(), c.to.x, c.to.y));
    ExpectPixels(canvas, [&](int x, int y) {
        for (const POINT& p : c.pixels) {
            if (p.x == x && p.y == y) {
                return kBlack;
            }
        }
        return kWhite;
    });
    // The current position moved to the end.
    POINT now{};
    // Reading the current position through MoveToEx also moves it to the origin, which nothing
    // afterwards relies on.
    MoveToEx(canvas.dc(), 0, 0, &now);
    EXPECT_EQ(now.x, c.to.x);
    EXPECT_EQ(now.y, c.to.y);
}

// Whatever the direction, the end point is left out: the vertical line going up stops at (3,2),
// not (3,1). With from equal to to, Empty draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdiLine,
    ::testing::Values(LineCase{"Horizontal", {1, 2}, {5, 2}, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
                      LineCase{"Vertical", {3, 5}, {3, 1}, {{3, 5}, {3, 4}, {3, 3}, {3, 2}}},
                      LineCase{"Diagonal", {0, 0}, {4, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
                      LineCase{"Empty", {2, 2}, {2, 2}, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(GdiLine, PolylineJoinsSegmentsAndPolygonClosesAndFills)
{
    GdiCanvas canvas(10, 10);
    canvas.Clear(RGB(255, 255, 255));
    const POINT square[] = {{1, 1}, {6, 1}, {6, 6}, {1, 6}};
    // Polyline does not close the shape, so the segment from (1,6) back to (1,1) is never drawn.
    ASSERT_TRUE(Polyline(canvas.dc(), square, 4));
    // Three sides; the last point (1,6) itself is left out, the corners between are drawn.
    EXPECT_EQ(canvas.Rgb(6, 1), kBlack);
    EXPECT_EQ(canvas.Rgb(6, 6), kBlack);
    EXPECT_EQ(canvas.Rgb(1, 6), kWhite);
    EXPECT_EQ(canvas.Rgb(1, 3), kWhite);

    canvas.Clear(RGB(255, 255, 255));
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HGDIOBJ old = SelectObject(canvas.dc(), red);
    // Polygon closes the outline with the DC's current pen and fills it with the selected red
    // brush.
    ASSERT_TRUE(Polygon(canvas.dc(), square, 4));
    EXPECT_EQ(canvas.Rgb(1, 6), kBlack); // closed
    EXPECT_EQ(canvas.Rgb(1, 3), kBlack);
    EXPECT_EQ(canvas.Rgb(3, 3), kRed);
    EXPECT_EQ(canvas.Rgb(7, 7), kWhite);
    SelectObject(canvas.dc(), old);
    DeleteObject(red);
}

TEST(GdiFill, EllipseStaysInItsBoundingBox)
{
    GdiCanvas canvas(20, 20);
    canvas.Clear(RGB(255, 255, 255));
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HGDIOBJ old = SelectObject(canvas.dc(), red);
    ASSERT_TRUE(Ellipse(canvas.dc(), 3, 4, 15, 12));
    // Changed bounds the ink so it can be compared with the ellipse's box, whose right and bottom
    // edges are exclusive.
    const RECT changed = canvas.Changed(RGB(255, 255, 255));
    EXPECT_GE(changed.left, 3);
    EXPECT_GE(changed.top, 4);
    EXPECT_LE(changed.right, 15);
    EXPECT_LE(changed.bottom, 12);
    // (9,8) is the box's centre: ((3+15)/2, (4+12)/2).
    EXPECT_EQ(canvas.Rgb(9, 8), kRed);   // the centre is filled
    EXPECT_EQ(canvas.Rgb(3, 4), kWhite); // a corner of the box is not
    SelectObject(canvas.dc(), old);
    DeleteObject(red);
}

TEST(GdiFill, FrameRectAndSystemColourBrushes)
{
    GdiCanvas canvas(8, 8);
    canvas.Clear(RGB(255, 255, 255));
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    const RECT r{1, 1, 5, 4};
    // FrameRect draws a one-pixel border just inside r, so only the inner (2,2)-(4,3) stays white.
    ASSERT_EQ(FrameRect(canvas.dc(), &r, black), 1);
    ExpectPixels(canvas, [&](int x, int y) {
        const bool frame = In(x, y, r) && !In(x, y, RECT{2, 2, 4, 3});
        return frame ? kBlack : kWhite;
    });
    // (HBRUSH)(COLOR_WINDOW + 1): the window colour, white in the classic scheme.
    canvas.Clear(RGB(0, 0, 0));
    const RECT all{0, 0, 8, 8};
    // The integer is cast to a handle: FillRect accepts a system colour index plus one in place of
    // a created brush, so there is nothing to delete.
    ASSERT_EQ(FillRect(canvas.dc(), &all, reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(5 + 1))), 1);
    EXPECT_EQ(canvas.Rgb(3, 3), kWhite);
}

TEST(GdiFill, XorPenTwiceRestoresTheDestination)
{
    GdiCanvas canvas(6, 3);
    canvas.Clear(RGB(12, 34, 56));
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 255));
    HGDIOBJ old = SelectObject(canvas.dc(), pen);
    // SetROP2 returns the previous mode, which is copy-pen for a fresh DC.
    EXPECT_EQ(SetROP2(canvas.dc(), R2_XORPEN), R2_COPYPEN);
    MoveToEx(canvas.dc(), 0, 1, nullptr);
    LineTo(canvas.dc(), 6, 1);
    // 0x0C2238 ^ 0xFF00FF = 0xF322C7: the red and blue bytes are inverted and green is kept.
    EXPECT_EQ(canvas.Rgb(2, 1), 0x0C2238u ^ 0xFF00FFu);
    // The same line XORs the same pixels again, and x ^ p ^ p gives back x.
    MoveToEx(canvas.dc(), 0, 1, nullptr);
    LineTo(canvas.dc(), 6, 1);
    EXPECT_EQ(canvas.Rgb(2, 1), 0x0C2238u);
    SelectObject(canvas.dc(), old);
    DeleteObject(pen);
}

} // namespace
