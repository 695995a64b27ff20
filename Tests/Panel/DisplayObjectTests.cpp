// Display objects: the text display's font, brushes and format from DrawText flags, its fill
// and draw, and the sprite cells of the status displays.
#include "DrvProp3/DisplayObjects.h"
#include "PanelFixture.h"

#include <algorithm>

namespace PanelTest {
namespace {

class DisplayObjects : public PanelFixture
{
protected:
    // This returns the name of the family of the GDI+ font that Init created.
    static std::u16string FamilyOf(const CDispFontText& text)
    {
        Gdiplus::FontFamily family;
        text.font->GetFamily(&family);
        WCHAR name[LF_FACESIZE] = {};
        family.GetFamilyName(name);
        return std::u16string(reinterpret_cast<const char16_t*>(name));
    }
};

TEST_F(DisplayObjects, TheDefaultFaceAndTheSizesAbsoluteValue)
{
    CDispFontText text;
    // A null face gives the default family. The size -8 becomes 8.0, so only the absolute value of
    // the size is used.
    ASSERT_TRUE(text.Init(nullptr, -8, 0, 0x000000, 0x989898, 0x25));
    EXPECT_EQ(FamilyOf(text), u"Microsoft Sans Serif");
    EXPECT_FLOAT_EQ(text.font->GetSize(), 8.0f);
    EXPECT_NE(text.gdiFont, nullptr);
    // A second Init replaces the font with the new face and size.
    ASSERT_TRUE(text.Init(L"Arial", 10, 0, 0xCCCC00, 0x000000, 0x25));
    EXPECT_EQ(FamilyOf(text), u"Arial");
    EXPECT_FLOAT_EQ(text.font->GetSize(), 10.0f);
    // Release resets the GDI+ font, the GDI font and the string format to null.
    text.Release();
    EXPECT_EQ(text.font, nullptr);
    EXPECT_EQ(text.gdiFont, nullptr);
    EXPECT_EQ(text.format, nullptr);
}

TEST_F(DisplayObjects, DrawTextFlagsBecomeTheStringFormat)
{
    struct Case
    {
        UINT flags;
        Gdiplus::StringAlignment alignment;
        Gdiplus::StringAlignment line;
        Gdiplus::StringTrimming trimming;
        INT formatFlags;
    };
    using namespace Gdiplus;
    // When both horizontal flags are given, the right one wins (Far). When both vertical flags are
    // given, the bottom one wins. Each ellipsis flag maps to its trimming, and the no-clip flag
    // maps to StringFormatFlagsNoClip.
    const Case cases[] = {
        {0x25, StringAlignmentCenter, StringAlignmentCenter, StringTrimmingCharacter,
         StringFormatFlagsNoWrap},
        {DT_CENTER | DT_RIGHT, StringAlignmentFar, StringAlignmentNear, StringTrimmingCharacter, 0},
        {DT_VCENTER | DT_BOTTOM, StringAlignmentNear, StringAlignmentFar, StringTrimmingCharacter, 0},
        {DT_WORD_ELLIPSIS | DT_END_ELLIPSIS, StringAlignmentNear, StringAlignmentNear,
         StringTrimmingEllipsisCharacter, 0},
        {DT_PATH_ELLIPSIS | DT_NOCLIP, StringAlignmentNear, StringAlignmentNear, StringTrimmingEllipsisPath,
         StringFormatFlagsNoClip},
    };
    for (const Case& c : cases) {
        CDispFontText text;
        ASSERT_TRUE(text.Init(nullptr, 10, 0, 0, 0, c.flags));
        EXPECT_EQ(text.format->GetAlignment(), c.alignment) << std::hex << c.flags;
        EXPECT_EQ(text.format->GetLineAlignment(), c.line) << std::hex << c.flags;
        // Rows that expect the default character trimming do not check trimming at all.
        if (c.trimming != StringTrimmingCharacter) {
            EXPECT_EQ(text.format->GetTrimming(), c.trimming) << std::hex << c.flags;
        }
        EXPECT_EQ(text.format->GetFormatFlags(), c.formatFlags) << std::hex << c.flags;
    }
}

TEST_F(DisplayObjects, FillAndDrawFillsTheRectangleAndCentresTheText)
{
    CDispFontText text;
    // The fourth argument is the text colour and the fifth the fill colour, which the pixel checks
    // below read back.
    ASSERT_TRUE(text.Init(nullptr, 10, 0, 0x000000, 0x989898, 0x25));
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 200, 60);
    HGDIOBJ old = SelectObject(dc, bitmap);
    FillAndDraw(&text, dc, L"The device could not be found.", RECT{10, 10, 190, 50});
    EXPECT_EQ(GetPixel(dc, 11, 11), COLORREF(0x989898));
    EXPECT_EQ(GetPixel(dc, 5, 5), COLORREF(0)) << "nothing outside the rectangle";
    // The text's pixels lie centred in the rectangle, on one line (the rectangle's own edge
    // pixels may be blended by the anti-aliased fill).
    int top = 60, bottom = 0, left = 200, right = 0;
    // The scan keeps two pixels clear of each edge, because the anti-aliased fill may blend the
    // rectangle's border. It finds the bounding box of every pixel that is not the fill colour.
    for (int x = 12; x < 188; ++x) {
        for (int y = 12; y < 48; ++y) {
            if (GetPixel(dc, x, y) != COLORREF(0x989898)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
                left = std::min(left, x);
                right = std::max(right, x + 1);
            }
        }
    }
    ASSERT_LT(top, bottom) << "some text was drawn";
    EXPECT_LE(bottom - top, 20) << "one line";
    // For vertical centring, the gaps above and below the text may differ by at most 6 pixels. For
    // horizontal centring, the left and right gaps may differ by at most 3.
    EXPECT_NEAR(top - 10, 50 - bottom, 6) << top << ".." << bottom;
    EXPECT_NEAR(left - 10, 190 - right, 3) << left << ".." << right;
    // With a null device context, the call draws nothing.
    FillAndDraw(&text, nullptr, L"x", RECT{0, 0, 10, 10}); // no device context: nothing
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
}

class CellDisplay : public CDispStatEv
{
public:
    // A fixed state is returned, so CreateStatusDisplay picks exactly the frame the case sets.
    int QueryState() override { return first; }
    int first = 0;
};

TEST_F(DisplayObjects, StatusCellsCountDownAColumnFirst)
{
    CRsVrRR set;
    ASSERT_TRUE(set.LoadImages());
    struct Case
    {
        CBmpClip* clip;
        int frame;
        int column;
        int row;
    };
    // Frames count down a column first. With four rows, frame 5 is 5 / 4 = column 1 and 5 % 4 =
    // row 1, and frame 6 is column 1, row 2. With one column, frame 5 is simply row 5.
    const Case cases[] = {
        {&set.clips[3], 5, 0, 5}, // 1 x 8: frame 5 in row 5
        {&set.clips[0], 5, 1, 1}, // 2 x 4: frame 5 in column 1, row 1
        {&set.clips[0], 6, 1, 2},
    };
    for (const Case& c : cases) {
        CellDisplay display;
        display.first = c.frame;
        // The display is placed at (3, 4). The bitmaps below are sized as one cell plus that
        // offset, so the whole cell fits.
        ASSERT_TRUE(CreateStatusDisplay(&display, nullptr, nullptr, nullptr, POINT{3, 4}, c.clip));
        EXPECT_EQ(display.frame, c.frame);
        EXPECT_EQ(display.rect.right - display.rect.left, c.clip->cellSize.cx);
        int w = c.clip->cellSize.cx + 3;
        int h = c.clip->cellSize.cy + 4;
        // Each call paints into a fresh memory bitmap and returns its pixels row by row. This lets
        // the two drawings be compared pixel for pixel.
        auto draw = [&](const std::function<void(HDC)>& paint) {
            HDC screen = GetDC(nullptr);
            HDC dc = CreateCompatibleDC(screen);
            HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
            HGDIOBJ old = SelectObject(dc, bitmap);
            paint(dc);
            std::vector<COLORREF> pixels;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    pixels.push_back(GetPixel(dc, x, y));
                }
            }
            SelectObject(dc, old);
            DeleteObject(bitmap);
            DeleteDC(dc);
            ReleaseDC(nullptr, screen);
            return pixels;
        };
        POINT origin = c.clip->CellOrigin(c.column, c.row);
        auto drawn = draw([&](HDC dc) { DrawStatusCell(&display, dc); });
        // The expected picture is the cell at the computed origin, copied with SRCCOPY to the same
        // (3, 4) position.
        auto expected = draw([&](HDC dc) {
            DrawImageCell(*c.clip, dc, 3, 4, c.clip->cellSize.cx, c.clip->cellSize.cy, origin.x, origin.y,
                          SRCCOPY, true);
        });
        EXPECT_EQ(drawn, expected) << c.frame;
    }
}

} // namespace
} // namespace PanelTest
