// Regions and clipping: combining regions, a clip region clipping a fill, and the DC's clip
// calls narrowing and widening what drawing may touch.
#include "GdiCanvas.h"

namespace {

// One CombineRgn mode with the complexity it must return, the bounding box of the result, a point
// that must be in the result and a point that must not.
struct CombineCase
{
    const char* name;
    int mode;
    int complexity;
    RECT box;
    POINT inside;
    POINT outside;
};

class RegionCombine : public ::testing::TestWithParam<CombineCase>
{
};

TEST_P(RegionCombine, GivesTheSetAndItsComplexity)
{
    const CombineCase& c = GetParam();
    // Two overlapping squares: (0,0)-(4,4) and (2,2)-(6,6).
    HRGN a = CreateRectRgn(0, 0, 4, 4);
    HRGN b = CreateRectRgn(2, 2, 6, 6);
    // An empty region to hold the result, because CombineRgn writes into an existing handle rather
    // than creating one.
    HRGN result = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(CombineRgn(result, a, b, c.mode), c.complexity);
    RECT box{};
    // GetRgnBox reports the same complexity as the combine that built the region.
    EXPECT_EQ(GetRgnBox(result, &box), c.complexity);
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.right, c.box.right);
    EXPECT_EQ(box.bottom, c.box.bottom);
    EXPECT_TRUE(PtInRegion(result, c.inside.x, c.inside.y));
    EXPECT_FALSE(PtInRegion(result, c.outside.x, c.outside.y));
    DeleteObject(a);
    DeleteObject(b);
    DeleteObject(result);
}

// And keeps only the overlap (2,2)-(4,4), one rectangle. Or spans (0,0)-(6,6), but (5,0) lies in
// neither square. Xor drops the overlap, so (3,3) is out. Diff is a minus b, an L-shape with (3,3)
// removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionCombine,
    ::testing::Values(CombineCase{"And", RGN_AND, SIMPLEREGION, {2, 2, 4, 4}, {3, 3}, {1, 1}},
                      CombineCase{"Or", RGN_OR, COMPLEXREGION, {0, 0, 6, 6}, {5, 5}, {5, 0}},
                      CombineCase{"Xor", RGN_XOR, COMPLEXREGION, {0, 0, 6, 6}, {1, 1}, {3, 3}},
                      CombineCase{"Diff", RGN_DIFF, COMPLEXREGION, {0, 0, 4, 4}, {1, 3}, {3, 3}}),
    [](const ::testing::TestParamInfo<CombineCase>& info) { return info.param.name; });

TEST(Region, EmptyResultsAndRectangleEdges)
{
    HRGN a = CreateRectRgn(0, 0, 2, 2);
    HRGN b = CreateRectRgn(2, 0, 4, 2); // touches a, no overlap
    HRGN result = CreateRectRgn(0, 0, 0, 0);
    // Right edges are exclusive, so a covers x 0..1 and b covers x 2..3: they share no pixel.
    EXPECT_EQ(CombineRgn(result, a, b, RGN_AND), NULLREGION);
    // Two touching rectangles join into one.
    EXPECT_EQ(CombineRgn(result, a, b, RGN_OR), SIMPLEREGION);
    EXPECT_FALSE(PtInRegion(a, 2, 0)); // the right edge is outside
    EXPECT_TRUE(PtInRegion(a, 1, 1));
    // OffsetRgn moves a in place, to (10,10)-(12,12).
    EXPECT_EQ(OffsetRgn(a, 10, 10), SIMPLEREGION);
    EXPECT_TRUE(PtInRegion(a, 11, 11));
    // RGN_COPY reads only the first source, so a null second region is accepted; RGN_AND needs
    // both and fails with ERROR.
    EXPECT_EQ(CombineRgn(result, a, nullptr, RGN_COPY), SIMPLEREGION);
    EXPECT_TRUE(EqualRgn(result, a));
    EXPECT_EQ(CombineRgn(result, a, nullptr, RGN_AND), ERROR);
    DeleteObject(a);
    DeleteObject(b);
    DeleteObject(result);
}

class ClipFixture : public ::testing::Test
{
protected:
    // gtest builds a fresh fixture for each test, so every test gets a new canvas and brush, and
    // TearDown deletes the brush.
    GdiCanvas canvas{10, 10};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    void SetUp() override { canvas.Clear(RGB(255, 255, 255)); }
    void TearDown() override { DeleteObject(red); }
    void FillAll()
    {
        const RECT all{0, 0, 10, 10};
        FillRect(canvas.dc(), &all, red);
    }
    // Whether each pixel is red exactly where `inside` says.
    template <typename Inside> void ExpectRedWhere(Inside inside)
    {
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 10; ++x) {
                // The ASSERT returns from this helper only and stops at the first wrong pixel,
                // printing its coordinates. Colours are 0x00RRGGBB, as Rgb returns them.
                ASSERT_EQ(canvas.Rgb(x, y), inside(x, y) ? 0xFF0000u : 0xFFFFFFu) << x << "," << y;
            }
        }
    }
};

TEST_F(ClipFixture, ClipRegionClipsAFill)
{
    HRGN region = CreateRectRgn(2, 3, 6, 8);
    EXPECT_EQ(SelectClipRgn(canvas.dc(), region), SIMPLEREGION);
    // The DC keeps a copy: changing or deleting the region afterwards changes nothing.
    SetRectRgn(region, 0, 0, 1, 1);
    DeleteObject(region);
    FillAll();
    ExpectRedWhere([](int x, int y) { return x >= 2 && x < 6 && y >= 3 && y < 8; });
}

TEST_F(ClipFixture, ExcludeMakesAHoleAndIntersectNarrows)
{
    // With no clip set, excluding (3,3)-(5,5) leaves the whole surface with a hole in it, which is
    // complex. Intersecting with (2,2)-(7,7) then keeps a ring.
    EXPECT_EQ(ExcludeClipRect(canvas.dc(), 3, 3, 5, 5), COMPLEXREGION);
    EXPECT_EQ(IntersectClipRect(canvas.dc(), 2, 2, 7, 7), COMPLEXREGION);
    RECT box{};
    EXPECT_EQ(GetClipBox(canvas.dc(), &box), COMPLEXREGION);
    EXPECT_EQ(box.left, 2);
    EXPECT_EQ(box.right, 7);
    // (3,3) lies in the excluded hole, and (2,2) lies on the ring.
    EXPECT_FALSE(PtVisible(canvas.dc(), 3, 3));
    EXPECT_TRUE(PtVisible(canvas.dc(), 2, 2));
    FillAll();
    ExpectRedWhere([](int x, int y) {
        const bool inOuter = x >= 2 && x < 7 && y >= 2 && y < 7;
        const bool inHole = x >= 3 && x < 5 && y >= 3 && y < 5;
        return inOuter && !inHole;
    });
}

TEST_F(ClipFixture, SelectingNoRegionRemovesTheClip)
{
    IntersectClipRect(canvas.dc(), 0, 0, 1, 1);
    HRGN copy = CreateRectRgn(0, 0, 0, 0);
    // GetClipRgn returns 1 when the DC has a clip region and copies it out; it returns 0 when
    // there is none.
    EXPECT_EQ(GetClipRgn(canvas.dc(), copy), 1);
    EXPECT_EQ(SelectClipRgn(canvas.dc(), nullptr), SIMPLEREGION);
    EXPECT_EQ(GetClipRgn(canvas.dc(), copy), 0);
    // With a null region and RGN_AND the call gives ERROR and leaves the DC unclipped, which the
    // full fill below confirms.
    EXPECT_EQ(ExtSelectClipRgn(canvas.dc(), nullptr, RGN_AND), ERROR);
    DeleteObject(copy);
    FillAll();
    ExpectRedWhere([](int, int) { return true; });
}

TEST_F(ClipFixture, ClipRegionIsInDeviceCoordinatesWhileDrawingFollowsTheOrigin)
{
    // Logical coordinates now map to device coordinates shifted by (+3, +3), but the clip region
    // below is taken as device coordinates.
    SetViewportOrgEx(canvas.dc(), 3, 3, nullptr);
    HRGN region = CreateRectRgn(0, 0, 5, 5);
    SelectClipRgn(canvas.dc(), region);
    DeleteObject(region);
    // Logical (0,0)-(10,10) lands at device (3,3)-(13,13); the clip keeps device (0,0)-(5,5).
    FillAll();
    // The fill covers device 3..12, cut by the bitmap to 3..9 and by the clip to 0..4, leaving
    // 3..4 on each axis.
    ExpectRedWhere([](int x, int y) { return x >= 3 && x < 5 && y >= 3 && y < 5; });
}

} // namespace
