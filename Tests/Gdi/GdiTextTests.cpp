// Text: the font map resolves to installed fonts, extents and metrics hang together, and text
// lands where DrawTextW's flags put it (placement and extents only, never glyph pixels).
#include "GdiCanvas.h"

#include "Platform/Gdi/FontMap.h"

#include <fontconfig/fontconfig.h>

#include <string>

namespace {

// Widens each byte of an ASCII face name into lfFaceName. The zeroed LOGFONTW supplies the
// terminator and zero for every field not set. A negative height asks for the em height in pixels
// and a positive one for the whole cell height.
HFONT MakeFont(const char* face, LONG height, LONG weight = FW_NORMAL)
{
    LOGFONTW log{};
    log.lfHeight = height;
    log.lfWeight = weight;
    for (int i = 0; face[i] != 0; ++i) {
        log.lfFaceName[i] = static_cast<WCHAR>(face[i]);
    }
    return CreateFontIndirectW(&log);
}

// Widens byte by byte, so it only suits ASCII, which is all these tests pass.
std::u16string U16(const char* text)
{
    std::u16string out;
    for (int i = 0; text[i] != 0; ++i) {
        out.push_back(static_cast<char16_t>(text[i]));
    }
    return out;
}

// The family fontconfig really opens for a name.
std::string InstalledFamily(const std::string& family)
{
    // Runs the same substitute-then-match steps fontconfig uses to pick a font. A name that is not
    // installed therefore comes back as whichever fallback family matched, not as itself. The
    // result is empty when nothing matches or the match has no family.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string found;
    FcChar8* name = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) {
        // The string belongs to the match pattern, so it is copied out before that pattern is
        // destroyed below.
        found = reinterpret_cast<const char*>(name);
    }
    if (match != nullptr) {
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return found;
}

TEST(FontMap, EveryFaceThePanelUsesResolvesToAnInstalledFont)
{
    struct Case
    {
        const char* windowsFace;
        const char* hostFamily;
    };
    const Case cases[] = {
        {"Arial", "Liberation Sans"},          {"MS Shell Dlg", "Liberation Sans"},
        {"ms shell dlg 2", "Liberation Sans"}, {"Microsoft Sans Serif", "Liberation Sans"},
        {"Tahoma", "Liberation Sans"},         {"Segoe UI", "Liberation Sans"},
        {"Courier New", "Liberation Mono"},    {"MS UI Gothic", "Noto Sans CJK JP"},
    };
    for (const Case& c : cases) {
        bool known = false;
        const std::string family = Platform::Gdi::HostFamily(U16(c.windowsFace), DEFAULT_CHARSET, &known);
        EXPECT_TRUE(known) << c.windowsFace;
        EXPECT_EQ(family, c.hostFamily) << c.windowsFace;
        // A missing family would come back from fontconfig as a fallback family, so equality
        // proves it is installed.
        EXPECT_EQ(InstalledFamily(family), family) << "not installed: " << family;
    }
    // Starting at true shows that HostFamily itself writes false for an unknown face.
    bool known = true;
    EXPECT_EQ(Platform::Gdi::HostFamily(U16("No Such Face"), DEFAULT_CHARSET, &known), "Liberation Sans");
    EXPECT_FALSE(known);
    // The charset chooses the fallback: the same unknown face maps to the CJK family for
    // SHIFTJIS_CHARSET.
    EXPECT_EQ(Platform::Gdi::HostFamily(U16("No Such Face"), SHIFTJIS_CHARSET, &known), "Noto Sans CJK JP");
}

// SetUp keeps the previously selected object so TearDown can put it back before deleting the font.
// GDI does not delete a font that is still selected into a DC.
class TextFixture : public ::testing::Test
{
protected:
    GdiCanvas canvas{200, 60};
    // 8 × 96 / 72 ≈ 10.7, rounded to 11; the minus sign makes it the em height, with internal
    // leading left out.
    HFONT font = MakeFont("Arial", -11); // 8 points at 96 dots per inch
    HGDIOBJ old = nullptr;
    void SetUp() override
    {
        canvas.Clear(RGB(255, 255, 255));
        old = SelectObject(canvas.dc(), font);
    }
    void TearDown() override
    {
        SelectObject(canvas.dc(), old);
        DeleteObject(font);
    }
    // Measures with whatever font is selected at the time, so a test that swaps fonts gets the new
    // font's extents.
    SIZE Extent(const char* text)
    {
        const std::u16string s = U16(text);
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32W(canvas.dc(), reinterpret_cast<const WCHAR*>(s.c_str()),
                                          static_cast<int>(s.size()), &size));
        return size;
    }
};

TEST_F(TextFixture, ExtentsAndMetricsAgree)
{
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(canvas.dc(), &tm));
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    EXPECT_GE(tm.tmHeight, 11);
    EXPECT_LE(tm.tmHeight, 15);
    // An 11-pixel em leaves tmHeight - 11 pixels of internal leading. The range above accepts
    // cells from the bare em up to four pixels taller.
    EXPECT_EQ(tm.tmInternalLeading, tm.tmHeight - 11);
    EXPECT_GT(tm.tmAveCharWidth, 0);
    const SIZE hello = Extent("Hello");
    EXPECT_EQ(hello.cy, tm.tmHeight);
    EXPECT_GT(Extent("WWWW").cx, Extent("iiii").cx);
    // Extents add up (whole-pixel advances).
    EXPECT_EQ(Extent("HelloHello").cx, 2 * hello.cx);
    EXPECT_EQ(Extent("").cx, 0);
    // A positive height asks for the cell height.
    HFONT cell = MakeFont("Arial", 20);
    SelectObject(canvas.dc(), cell);
    ASSERT_TRUE(GetTextMetricsW(canvas.dc(), &tm));
    EXPECT_NEAR(tm.tmHeight, 20, 1);
    // The fixture font is reselected before cell is deleted, so cell is never deleted while
    // selected and TearDown still restores the original object.
    SelectObject(canvas.dc(), font);
    DeleteObject(cell);
}

TEST_F(TextFixture, CentredSingleLineLandsInTheMiddleOfItsBox)
{
    // The panel's value tip: DT_CENTER | DT_VCENTER | DT_SINGLELINE (0x25), transparent background.
    SetBkMode(canvas.dc(), TRANSPARENT);
    SetTextColor(canvas.dc(), RGB(0, 0, 0));
    // The box is 120 by 40 with its centre at (100, 30), the point the last two checks aim at.
    RECT box{40, 10, 160, 50};
    const std::u16string text = U16("-12.5 dB");
    const int height = DrawTextW(canvas.dc(), reinterpret_cast<const WCHAR*>(text.c_str()), -1, &box,
                                 DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    const SIZE extent = Extent("-12.5 dB");
    // The answer is the offset from the top of the box to the bottom of the text.
    EXPECT_EQ(height, (40 - extent.cy) / 2 + extent.cy);
    const RECT ink = canvas.Changed(RGB(255, 255, 255));
    ASSERT_LT(ink.left, ink.right) << "nothing drawn";
    // The ink lies within the text cell the layout gives, which is centred in the box.
    const int cellLeft = 40 + (120 - extent.cx) / 2;
    const int cellTop = 10 + (40 - extent.cy) / 2;
    EXPECT_GE(ink.left, cellLeft - 1);
    EXPECT_LE(ink.right, cellLeft + extent.cx + 1);
    EXPECT_GE(ink.top, cellTop);
    EXPECT_LE(ink.bottom, cellTop + extent.cy);
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 100.0, 3.0);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 30.0, 3.0);
}

struct AlignCase
{
    const char* name;
    UINT format;
    int expectedLeftFromBoxLeft; // -1: box width minus the extent; -2: centred
};

class DrawTextAlign : public TextFixture, public ::testing::WithParamInterface<AlignCase>
{
};

TEST_P(DrawTextAlign, OpaqueCellSitsWhereTheFlagsSay)
{
    // With an opaque background in the text colour, the whole text cell turns that colour: its
    // position is exact without looking at glyphs.
    SetBkMode(canvas.dc(), OPAQUE);
    SetBkColor(canvas.dc(), RGB(0, 0, 255));
    SetTextColor(canvas.dc(), RGB(0, 0, 255));
    RECT box{20, 5, 180, 55};
    const std::u16string text = U16("Sens");
    // DT_SINGLELINE is always added because DT_VCENTER and DT_BOTTOM act only on single-line text.
    DrawTextW(canvas.dc(), reinterpret_cast<const WCHAR*>(text.c_str()), 4, &box,
              GetParam().format | DT_SINGLELINE | DT_NOPREFIX);
    const SIZE extent = Extent("Sens");
    // DT_LEFT and DT_TOP are zero, so LeftTop and Bottom both start at the box's left edge. In the
    // 160-wide box, a 24-pixel extent gives 180 - 24 = 156 for Right and 20 + 68 = 88 for
    // CentreVCentre.
    int left = 20 + GetParam().expectedLeftFromBoxLeft;
    if (GetParam().expectedLeftFromBoxLeft == -1) {
        left = 180 - extent.cx;
    } else if (GetParam().expectedLeftFromBoxLeft == -2) {
        left = 20 + (160 - extent.cx) / 2;
    }
    int top = 5;
    if (GetParam().format & DT_VCENTER) {
        top = 5 + (50 - extent.cy) / 2;
    } else if (GetParam().format & DT_BOTTOM) {
        top = 55 - extent.cy;
    }
    const RECT cell = canvas.Changed(RGB(255, 255, 255));
    // The opaque cell is painted in the text colour, so the changed area is exactly the cell and
    // each edge is compared without tolerance.
    EXPECT_EQ(cell.left, left);
    EXPECT_EQ(cell.top, top);
    EXPECT_EQ(cell.right, left + extent.cx);
    EXPECT_EQ(cell.bottom, top + extent.cy);
}

// The name callback gives each instance its suffix, so names must stay unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DrawTextAlign,
                         ::testing::Values(AlignCase{"LeftTop", DT_LEFT | DT_TOP, 0},
                                           AlignCase{"Right", DT_RIGHT, -1},
                                           AlignCase{"CentreVCentre", DT_CENTER | DT_VCENTER, -2},
                                           AlignCase{"Bottom", DT_BOTTOM, 0}),
                         [](const ::testing::TestParamInfo<AlignCase>& info) { return info.param.name; });

TEST_F(TextFixture, CalcRectMeasuresWithoutDrawing)
{
    // The box is empty at (10, 10); DT_CALCRECT keeps left and top and grows right and bottom to
    // fit the text.
    RECT box{10, 10, 10, 10};
    const std::u16string text = U16("Device &Settings");
    const int height = DrawTextW(canvas.dc(), reinterpret_cast<const WCHAR*>(text.c_str()), -1, &box,
                                 DT_CALCRECT | DT_SINGLELINE);
    const SIZE extent = Extent("Device Settings"); // the prefix mark takes no room
    EXPECT_EQ(height, extent.cy);
    EXPECT_EQ(box.right - box.left, extent.cx);
    EXPECT_EQ(box.bottom - box.top, extent.cy);
    const RECT ink = canvas.Changed(RGB(255, 255, 255));
    // An empty change box, where left is not below right, means no pixel differs from white.
    EXPECT_GE(ink.left, ink.right) << "DT_CALCRECT drew";
    // With DT_NOPREFIX the '&' is text.
    RECT raw{10, 10, 10, 10};
    DrawTextW(canvas.dc(), reinterpret_cast<const WCHAR*>(text.c_str()), -1, &raw,
              DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    EXPECT_EQ(raw.right - raw.left, Extent("Device &Settings").cx);
}

TEST_F(TextFixture, LinesBreakAtNewLinesAndWords)
{
    const std::u16string text = U16("one two three four five six\nseven");
    // The box is as wide as "one two three" and has no height. DT_WORDBREAK breaks lines within
    // that width, and DT_CALCRECT grows the height to hold them.
    RECT box{0, 0, Extent("one two three").cx, 0};
    const int height = DrawTextW(canvas.dc(), reinterpret_cast<const WCHAR*>(text.c_str()), -1, &box,
                                 DT_CALCRECT | DT_WORDBREAK);
    TEXTMETRICW tm{};
    GetTextMetricsW(canvas.dc(), &tm);
    // Every line is one full cell, so the height is a whole number of cells.
    EXPECT_EQ(height % tm.tmHeight, 0);
    EXPECT_GE(height / tm.tmHeight, 3); // at least two wrapped lines and "seven"
    EXPECT_LE(box.right - box.left, Extent("one two three").cx);
}

TEST_F(TextFixture, TextOutAlignsAndMovesTheCurrentPosition)
{
    SetBkMode(canvas.dc(), OPAQUE);
    SetBkColor(canvas.dc(), RGB(0, 0, 0));
    SetTextColor(canvas.dc(), RGB(0, 0, 0));
    // TA_RIGHT makes x the cell's right edge, so the cell spans 100 - cx to 100, and the opaque
    // black background paints all of it.
    SetTextAlign(canvas.dc(), TA_RIGHT | TA_TOP);
    const std::u16string text = U16("42");
    ASSERT_TRUE(TextOutW(canvas.dc(), 100, 20, reinterpret_cast<const WCHAR*>(text.c_str()), 2));
    const SIZE extent = Extent("42");
    const RECT cell = canvas.Changed(RGB(255, 255, 255));
    EXPECT_EQ(cell.right, 100);
    EXPECT_EQ(cell.left, 100 - extent.cx);
    EXPECT_EQ(cell.top, 20);
    // With TA_UPDATECP the x and y passed to TextOutW are ignored. The text starts at the current
    // position (5, 40) and advances it by its width.
    SetTextAlign(canvas.dc(), TA_LEFT | TA_TOP | TA_UPDATECP);
    MoveToEx(canvas.dc(), 5, 40, nullptr);
    TextOutW(canvas.dc(), 0, 0, reinterpret_cast<const WCHAR*>(text.c_str()), 2);
    POINT now{};
    // MoveToEx reports the position from before this move, which is where the text left it.
    MoveToEx(canvas.dc(), 0, 0, &now);
    EXPECT_EQ(now.x, 5 + extent.cx);
    EXPECT_EQ(now.y, 40);
}

TEST_F(TextFixture, JapaneseTextIsMeasuredWithTheCjkFace)
{
    // "設定" (settings): drawn with the linked Japanese face, so it has width, and a CJK
    // character is about one em wide.
    const std::u16string text = {0x8A2D, 0x5B9A};
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(canvas.dc(), reinterpret_cast<const WCHAR*>(text.c_str()), 2, &size));
    // The 8-point font has an 11-pixel em, so two characters of about one em each measure 22, give
    // or take 2.
    EXPECT_NEAR(size.cx, 22, 2);
}

} // namespace
