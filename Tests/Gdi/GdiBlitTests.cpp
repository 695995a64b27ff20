// Bitmaps, DIB sections and the blits between DCs: raster operations, stretching, AlphaBlend's
// documented premultiplied blend and its refusals, TransparentBlt.
#include "GdiCanvas.h"

#include "Platform/Gdi/SurfaceHost.h"

namespace {

// The documented AC_SRC_ALPHA blend of one premultiplied channel, constant alpha 255.
uint32_t Over(uint32_t src, uint32_t dst)
{
    // Source alpha; the loop runs over all four bytes, alpha included.
    const uint32_t sa = src >> 24;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t s = (src >> shift) & 0xFF;
        const uint32_t d = (dst >> shift) & 0xFF;
        // The source is already premultiplied, so it is added as it is and the destination is
        // scaled by (255 - sa) / 255, rounded. For red 0x80 at alpha 0x80 over red 0x20: 32 * 127
        // = 4064, plus 127 = 4191, / 255 = 16, and 0x80 + 0x10 = 0x90.
        out |= (s + (d * (255 - sa) + 127) / 255) << shift;
    }
    return out;
}

TEST(DibSection, PixelsAreSeenThroughItsBitsPointer)
{
    // Both row orders are run, since the memory row behind GDI's row 0 depends on the sign of the
    // height.
    for (const bool bottomUp : {false, true}) {
        SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
        GdiCanvas canvas(4, 3, bottomUp);
        canvas.Clear(RGB(0, 0, 0));
        // Row 0 drawn by GDI is the first row in memory top-down, the last bottom-up.
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        const RECT top{0, 0, 4, 1};
        FillRect(canvas.dc(), &top, red);
        DeleteObject(red);
        // A 3-row DIB: row 0 is first in memory top-down and last (index 2) bottom-up.
        const int firstRowInMemory = bottomUp ? 2 : 0;
        EXPECT_EQ(canvas.bits()[firstRowInMemory * 4 + 1] & 0xFFFFFF, 0xFF0000u);
        // Bits written by the caller are what GDI reads.
        canvas.bits()[(bottomUp ? 0 : 2) * 4 + 3] = 0x0000FF00;
        EXPECT_EQ(GetPixel(canvas.dc(), 3, 2), RGB(0, 255, 0));
        DIBSECTION ds{};
        ASSERT_EQ(GetObjectW(canvas.bitmap(), sizeof ds, &ds), static_cast<int>(sizeof ds));
        EXPECT_EQ(ds.dsBm.bmBits, canvas.bits());
        EXPECT_EQ(ds.dsBm.bmBitsPixel, 32);
        // Top-down sections report a negative height.
        EXPECT_EQ(ds.dsBmih.biHeight, bottomUp ? 3 : -3);
    }
}

TEST(DibSection, RefusesWhatItCannotHold)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 4;
    info.bmiHeader.biHeight = 4;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    // bits starts non-null, so the next check can show that a refused call sets it to null.
    void* bits = reinterpret_cast<void*>(1);
    info.bmiHeader.biWidth = 0;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    info.bmiHeader.biWidth = 4;
    // Palette colours are refused for this 32-bit header, as is a null header on the next line.
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_PAL_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

TEST(CompatibleBitmap, AFreshMemoryDcMakesMonochromeBitmaps)
{
    // A new memory DC holds a 1 x 1 monochrome bitmap, so a bitmap "compatible" with it is
    // monochrome: the classic mistake, kept as Windows has it.
    Platform::Surface screen(4, 4);
    HDC window = Platform::CreateSurfaceDc(&screen, POINT{0, 0}, RECT{0, 0, 4, 4});
    HDC memory = CreateCompatibleDC(window);
    BITMAP bm{};
    HBITMAP mono = CreateCompatibleBitmap(memory, 8, 8);
    ASSERT_EQ(GetObjectW(mono, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmBitsPixel, 1);
    HBITMAP colour = CreateCompatibleBitmap(window, 8, 8);
    ASSERT_EQ(GetObjectW(colour, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmBitsPixel, 32);
    EXPECT_EQ(bm.bmWidth, 8);
    // A colour drawn on the monochrome bitmap comes out black or white.
    HGDIOBJ old = SelectObject(memory, mono);
    HBRUSH light = CreateSolidBrush(RGB(200, 220, 180));
    const RECT r{0, 0, 8, 8};
    FillRect(memory, &r, light);
    // The light fill comes out white, not a shade of grey.
    EXPECT_EQ(GetPixel(memory, 1, 1), RGB(255, 255, 255));
    SelectObject(memory, old);
    DeleteObject(light);
    DeleteObject(mono);
    DeleteObject(colour);
    DeleteDC(memory);
    DeleteDC(window);
}

TEST(GdiObjects, SelectionGuardsDeletionAndBitmapsLiveInOneDc)
{
    HDC a = CreateCompatibleDC(nullptr);
    HDC b = CreateCompatibleDC(nullptr);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(1, 2, 3));
    HGDIOBJ oldPen = SelectObject(a, pen);
    EXPECT_EQ(GetObjectType(oldPen), static_cast<DWORD>(OBJ_PEN));
    // DeleteObject fails while the object is selected into a DC and succeeds after it is
    // deselected; a second delete then fails, because the handle is gone.
    EXPECT_FALSE(DeleteObject(pen)); // still selected
    SelectObject(a, oldPen);
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_FALSE(DeleteObject(pen)); // gone
    EXPECT_EQ(GetObjectType(pen), 0u);

    GdiCanvas canvas(2, 2);
    // A bitmap can be selected into only one DC; the canvas's DC already holds it, so selecting it
    // into b fails and returns null.
    EXPECT_EQ(SelectObject(b, canvas.bitmap()), nullptr); // already in the canvas' DC
    EXPECT_FALSE(DeleteObject(canvas.bitmap()));
    // Stock objects survive DeleteObject.
    HGDIOBJ white = GetStockObject(WHITE_BRUSH);
    // DeleteObject on a stock object reports success, yet the handle stays a valid brush.
    EXPECT_TRUE(DeleteObject(white));
    EXPECT_EQ(GetObjectType(white), static_cast<DWORD>(OBJ_BRUSH));
    EXPECT_EQ(GetObjectType(a), static_cast<DWORD>(OBJ_MEMDC));
    // DeleteObject refuses a DC handle; only DeleteDC releases it.
    EXPECT_FALSE(DeleteObject(a)); // a DC goes with DeleteDC
    DeleteDC(a);
    DeleteDC(b);
}

TEST(GdiObjects, SaveAndRestoreBringBackSelectionsAndClip)
{
    GdiCanvas canvas(8, 8);
    HDC dc = canvas.dc();
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HGDIOBJ original = GetCurrentObject(dc, OBJ_BRUSH);
    // SaveDC returns the new depth of the save stack: 1, then 2 after the second save.
    const int level = SaveDC(dc);
    EXPECT_EQ(level, 1);
    SelectObject(dc, red);
    IntersectClipRect(dc, 0, 0, 2, 2);
    SetTextColor(dc, RGB(1, 2, 3));
    EXPECT_EQ(SaveDC(dc), 2);
    // Level 3 was never saved, so the restore fails and changes nothing.
    EXPECT_FALSE(RestoreDC(dc, 3));
    // Going back two levels from depth 2 restores the state from before the first save, with its
    // brush, text colour and full 8 x 8 clip.
    EXPECT_TRUE(RestoreDC(dc, -2)); // back to the first state
    EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), original);
    EXPECT_EQ(GetTextColor(dc), RGB(0, 0, 0));
    RECT box{};
    EXPECT_EQ(GetClipBox(dc, &box), SIMPLEREGION);
    EXPECT_EQ(box.right, 8);
    EXPECT_FALSE(RestoreDC(dc, -1)); // nothing saved any more
    // Once no saved state refers to the red brush, it can be deleted.
    EXPECT_TRUE(DeleteObject(red));  // no saved state holds it
}

struct RopCase
{
    const char* name;
    DWORD rop;
    // Each expected value is the bitwise formula of its raster operation applied to these three
    // colours.
    uint32_t expected; // 0xRRGGBB for source 0x00F0CC, destination 0x0FAAC3, brush 0x123456
};

class BitBltRop : public ::testing::TestWithParam<RopCase>
{
};

TEST_P(BitBltRop, CombinesPatternSourceAndDestination)
{
    GdiCanvas source(1, 1);
    GdiCanvas target(1, 1);
    // 0x00RRGGBB words, so the source is 0x00F0CC and the destination 0x0FAAC3.
    source.bits()[0] = 0x0000F0CC;
    target.bits()[0] = 0x000FAAC3;
    HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    // The brush is selected into the target, because pattern operations take the destination DC's
    // brush.
    HGDIOBJ old = SelectObject(target.dc(), brush);
    ASSERT_TRUE(BitBlt(target.dc(), 0, 0, 1, 1, source.dc(), 0, 0, GetParam().rop));
    EXPECT_EQ(target.Rgb(0, 0), GetParam().expected);
    SelectObject(target.dc(), old);
    DeleteObject(brush);
}

INSTANTIATE_TEST_SUITE_P(Cases, BitBltRop,
                         ::testing::Values(RopCase{"SrcCopy", SRCCOPY, 0x00F0CC},
                                           RopCase{"SrcAnd", SRCAND, 0x00F0CC & 0x0FAAC3},
                                           RopCase{"SrcPaint", SRCPAINT, 0x00F0CC | 0x0FAAC3},
                                           RopCase{"SrcInvert", SRCINVERT, 0x00F0CC ^ 0x0FAAC3},
                                           RopCase{"NotSrcCopy", NOTSRCCOPY, ~0x00F0CCu & 0xFFFFFF},
                                           RopCase{"DstInvert", DSTINVERT, ~0x0FAAC3u & 0xFFFFFF},
                                           RopCase{"PatCopy", PATCOPY, 0x123456},
                                           RopCase{"PatInvert", PATINVERT, 0x123456 ^ 0x0FAAC3},
                                           RopCase{"Blackness", BLACKNESS, 0x000000},
                                           RopCase{"Whiteness", WHITENESS, 0xFFFFFF}),
                         [](const ::testing::TestParamInfo<RopCase>& info) { return info.param.name; });

// Source and destination overlap in the same row; the result must be as if every source pixel were
// read before any write, and the alpha byte is copied too.
TEST(BitBlt, CopyKeepsAlphaAndOverlappingCopiesReadTheOriginal)
{
    GdiCanvas canvas(4, 1);
    for (int x = 0; x < 4; ++x) {
        canvas.bits()[x] = 0x80000000u | static_cast<uint32_t>(x + 1);
    }
    // Shift right by one within the same bitmap.
    ASSERT_TRUE(BitBlt(canvas.dc(), 1, 0, 3, 1, canvas.dc(), 0, 0, SRCCOPY));
    EXPECT_EQ(canvas.At(0, 0), 0x80000001u);
    // A naive left-to-right copy would give 0x80000001 all along; pixel 2 reading 2 shows the
    // original was read.
    EXPECT_EQ(canvas.At(1, 0), 0x80000001u);
    EXPECT_EQ(canvas.At(2, 0), 0x80000002u);
    EXPECT_EQ(canvas.At(3, 0), 0x80000003u);
}

TEST(StretchBlt, DoublesEveryPixelAndMirrors)
{
    GdiCanvas source(2, 1);
    source.bits()[0] = 0x00000011;
    source.bits()[1] = 0x00000022;
    GdiCanvas target(4, 2);
    // 2 x 1 to 4 x 2: each source pixel becomes a 2 x 2 block.
    ASSERT_TRUE(StretchBlt(target.dc(), 0, 0, 4, 2, source.dc(), 0, 0, 2, 1, SRCCOPY));
    const uint32_t doubled[] = {0x11, 0x11, 0x22, 0x22};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(target.Rgb(x, 0), doubled[x]) << x;
        EXPECT_EQ(target.Rgb(x, 1), doubled[x]) << x;
    }
    // A negative destination width mirrors: the rectangle runs from x + width to x.
    ASSERT_TRUE(StretchBlt(target.dc(), 4, 0, -4, 1, source.dc(), 0, 0, 2, 1, SRCCOPY));
    EXPECT_EQ(target.Rgb(0, 0), 0x22u);
    EXPECT_EQ(target.Rgb(3, 0), 0x11u);
}

class AlphaBlendTest : public ::testing::Test
{
protected:
    GdiCanvas sprite{3, 1};
    GdiCanvas background{3, 1};
    // Per-pixel alpha with constant alpha 255, the blend that Over models.
    BLENDFUNCTION perPixel{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    void SetUp() override
    {
        // Transparent, half-covered premultiplied red, opaque green.
        sprite.bits()[0] = 0x00000000;
        // Alpha 0x80 with red 0x80, already premultiplied.
        sprite.bits()[1] = 0x80800000;
        sprite.bits()[2] = 0xFF00FF00;
        for (int x = 0; x < 3; ++x) {
            background.bits()[x] = 0xFF2040C0;
        }
    }
};

TEST_F(AlphaBlendTest, PremultipliedSourceGivesTheDocumentedResult)
{
    ASSERT_TRUE(AlphaBlend(background.dc(), 0, 0, 3, 1, sprite.dc(), 0, 0, 3, 1, perPixel));
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(background.At(x, 0), Over(sprite.bits()[x], 0xFF2040C0)) << x;
    }
    EXPECT_EQ(background.At(0, 0), 0xFF2040C0u);
    // This is the Over result worked above; the transparent pixel leaves the background as it was
    // and the opaque one replaces it.
    EXPECT_EQ(background.At(1, 0), 0xFF902060u);
    EXPECT_EQ(background.At(2, 0), 0xFF00FF00u);
}

TEST_F(AlphaBlendTest, ConstantAlphaScalesTheSourceFirst)
{
    // Constant alpha 128 first scales every source channel, alpha included, by 128/255.
    BLENDFUNCTION half{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA};
    ASSERT_TRUE(AlphaBlend(background.dc(), 0, 0, 3, 1, sprite.dc(), 0, 0, 3, 1, half));
    // Opaque green at half strength: 0x80 green over the background scaled by 127/255.
    EXPECT_EQ(background.At(2, 0), 0xFF10A060u);
    // Without per-pixel alpha the constant mixes the colours directly.
    background.bits()[0] = 0x00000000;
    sprite.bits()[0] = 0x00FFFFFF;
    // Without AC_SRC_ALPHA: 0xFF * 51 / 255 = 51 = 0x33 per colour over a black destination, and
    // the alpha stays 0.
    BLENDFUNCTION constant{AC_SRC_OVER, 0, 51, 0};
    ASSERT_TRUE(AlphaBlend(background.dc(), 0, 0, 1, 1, sprite.dc(), 0, 0, 1, 1, constant));
    EXPECT_EQ(background.At(0, 0), 0x00333333u);
}

// With every source alpha at 0xFF the destination weight is 0, so the blend must equal a SRCCOPY
// of the same image.
TEST_F(AlphaBlendTest, OpaqueImageWithTheAlphaFlagEqualsAPlainCopy)
{
    GdiCanvas opaque(3, 1);
    opaque.bits()[0] = 0xFF123456;
    opaque.bits()[1] = 0xFF000000;
    opaque.bits()[2] = 0xFFFFFFFF;
    GdiCanvas copied(3, 1);
    // The copy target starts from the same background, so the two results can be compared pixel by
    // pixel.
    for (int x = 0; x < 3; ++x) {
        copied.bits()[x] = background.bits()[x];
    }
    ASSERT_TRUE(AlphaBlend(background.dc(), 0, 0, 3, 1, opaque.dc(), 0, 0, 3, 1, perPixel));
    ASSERT_TRUE(BitBlt(copied.dc(), 0, 0, 3, 1, opaque.dc(), 0, 0, SRCCOPY));
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(background.At(x, 0), copied.At(x, 0)) << x;
    }
}

TEST_F(AlphaBlendTest, RefusesWhatTheDocumentationRefuses)
{
    struct Case
    {
        const char* name;
        HDC dst;
        // x and w are the destination's; sx and sw are the source's.
        int x, w, sx, sw;
        BLENDFUNCTION blend;
    };
    const BLENDFUNCTION badOp{1, 0, 255, AC_SRC_ALPHA};
    const BLENDFUNCTION badFlags{AC_SRC_OVER, 1, 255, AC_SRC_ALPHA};
    const Case cases[] = {
        {"source beyond its bitmap", background.dc(), 0, 2, 2, 2, perPixel},
        {"negative width", background.dc(), 0, -2, 0, 2, perPixel},
        {"negative source width", background.dc(), 0, 2, 2, -2, perPixel},
        {"blend op", background.dc(), 0, 2, 0, 2, badOp},
        {"blend flags", background.dc(), 0, 2, 0, 2, badFlags},
        {"overlap on one surface", sprite.dc(), 1, 2, 0, 2, perPixel},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(AlphaBlend(c.dst, c.x, 0, c.w, 1, sprite.dc(), c.sx, 0, c.sw, 1, c.blend)) << c.name;
    }
    // The background is unchanged, so none of the refused calls drew anything.
    EXPECT_EQ(background.At(0, 0), 0xFF2040C0u);
}

TEST(TransparentBlt, SkipsTheKeyColour)
{
    GdiCanvas source(3, 1);
    // 0x00FF00FF is the key RGB(255, 0, 255) in 0x00RRGGBB form, so pixels 0 and 2 are skipped and
    // keep the target's 0x010101.
    source.bits()[0] = 0x00FF00FF;
    source.bits()[1] = 0x00112233;
    source.bits()[2] = 0x00FF00FF;
    GdiCanvas target(3, 1);
    target.Clear(RGB(1, 1, 1));
    ASSERT_TRUE(TransparentBlt(target.dc(), 0, 0, 3, 1, source.dc(), 0, 0, 3, 1, RGB(255, 0, 255)));
    EXPECT_EQ(target.Rgb(0, 0), 0x010101u);
    EXPECT_EQ(target.Rgb(1, 0), 0x112233u);
    EXPECT_EQ(target.Rgb(2, 0), 0x010101u);
}

TEST(DeviceCaps, NinetySixDotsPerInchAndTheScreenSize)
{
    static const WCHAR display[] = {'D', 'I', 'S', 'P', 'L', 'A', 'Y', 0};
    HDC ic = CreateICW(display, nullptr, nullptr, nullptr);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(GetDeviceCaps(ic, LOGPIXELSY), 96);
    EXPECT_EQ(GetDeviceCaps(ic, LOGPIXELSX), 96);
    // HORZRES and VERTRES follow the display size set at run time, while the dots-per-inch values
    // stay 96.
    Platform::SetDisplaySize(1280, 720);
    EXPECT_EQ(GetDeviceCaps(ic, HORZRES), 1280);
    EXPECT_EQ(GetDeviceCaps(ic, VERTRES), 720);
    // The display is left at 1920 x 1080 once the check is done.
    Platform::SetDisplaySize(1920, 1080);
    DeleteDC(ic);
    static const WCHAR printer[] = {'P', 'R', 'N', 0};
    // An information context is given only for the display; "PRN" gets null.
    EXPECT_EQ(CreateICW(printer, nullptr, nullptr, nullptr), nullptr);
}

} // namespace
