// GDI+: start-up, PNG images from streams over global memory decoded premultiplied, cells drawn
// with alpha over a background, GDI bitmaps made from images, the compressor curve's polygon and
// lines, rectangles at GDI+'s pixel centres, and text laid out by a string format.
#include "GdiCanvas.h"

#include "Platform/Gdi/SurfaceHost.h"

#include <gdiplus.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Gdiplus;

// Runs GDI+ for one test.
class GdiPlusFixture : public ::testing::Test
{
protected:
    ULONG_PTR token = 0;
    void SetUp() override
    {
        GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    }
    void TearDown() override { GdiplusShutdown(token); }

    // A PNG of the surface, as the resource bytes the panel copies into a global block.
    static std::vector<uint8_t> PngBytes(const Platform::Surface& surface, Platform::PngAlpha alpha)
    {
        const std::string path = "/tmp/gdiplus-test-" + std::to_string(getpid()) + ".png";
        EXPECT_TRUE(Platform::SavePng(surface, path, alpha));
        std::vector<uint8_t> bytes;
        FILE* f = fopen(path.c_str(), "rb");
        int c;
        while ((c = fgetc(f)) != EOF) {
            bytes.push_back(static_cast<uint8_t>(c));
        }
        fclose(f);
        std::remove(path.c_str());
        return bytes;
    }

    // The panel's steps: a movable block, a stream that frees it, a GDI+ bitmap from the stream.
    static Bitmap* Load(const std::vector<uint8_t>& bytes, IStream** streamOut)
    {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        void* p = GlobalLock(block);
        memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(block);
        IStream* stream = nullptr;
        EXPECT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
        *streamOut = stream;
        return Bitmap::FromStream(stream);
    }
};

// A 2 x 1 sprite: transparent, then half-covered red (straight alpha 0x80 of 0xFF red).
Platform::Surface Sprite()
{
    Platform::Surface s(2, 1);
    s.SetPixel(0, 0, 0x00000000);
    s.SetPixel(1, 0, 0x80800000);
    return s;
}

TEST(GdiPlusStartup, ObjectsFailBeforeStartupAndBadInputIsRefused)
{
    SolidBrush brush(Color(255, 1, 2, 3));
    EXPECT_EQ(brush.GetLastStatus(), GdiplusNotInitialized);
    EXPECT_EQ(brush.GetLastStatus(), Ok); // reading the status clears it
    ULONG_PTR token = 0;
    EXPECT_EQ(GdiplusStartup(&token, nullptr, nullptr), InvalidParameter);
    GdiplusStartupInput input;
    input.GdiplusVersion = 7;
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
    GdiplusStartupInput quiet(nullptr, TRUE);
    EXPECT_EQ(GdiplusStartup(&token, &quiet, nullptr), InvalidParameter);
}

TEST_F(GdiPlusFixture, PngFromAStreamDecodesPremultipliedAndTheStreamFreesItsBlock)
{
    IStream* stream = nullptr;
    Bitmap* bitmap = Load(PngBytes(Sprite(), Platform::PngAlpha::WithAlpha), &stream);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetWidth(), 2u);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat32bppARGB);
    Color c;
    ASSERT_EQ(bitmap->GetPixel(1, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), 0x80FF0000u); // GetPixel answers straight ARGB
    HGLOBAL block = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
    delete bitmap;
    stream->Release();
    // The stream freed the block: it is no longer a handle.
    EXPECT_EQ(GlobalFree(block), block);
}

TEST_F(GdiPlusFixture, WhatIsNotAPngFailsToDecode)
{
    IStream* stream = nullptr;
    Bitmap* bitmap = Load({1, 2, 3, 4, 5, 6, 7, 8, 9}, &stream);
    EXPECT_EQ(bitmap->GetLastStatus(), UnknownImageFormat);
    delete bitmap;
    stream->Release();
    Bitmap* none = Bitmap::FromStream(nullptr);
    EXPECT_EQ(none->GetLastStatus(), InvalidParameter);
    delete none;
}

TEST_F(GdiPlusFixture, CellDrawnWithAlphaGivesTheExactPremultipliedResult)
{
    IStream* stream = nullptr;
    Bitmap* bitmap = Load(PngBytes(Sprite(), Platform::PngAlpha::WithAlpha), &stream);
    // Both ways the panel can draw it: GDI+ DrawImage of the cell, and AlphaBlend of the GDI
    // bitmap made with a transparent background.
    GdiCanvas viaGdiPlus(2, 1);
    GdiCanvas viaAlphaBlend(2, 1);
    for (GdiCanvas* canvas : {&viaGdiPlus, &viaAlphaBlend}) {
        canvas->bits()[0] = 0xFF2040C0;
        canvas->bits()[1] = 0xFF2040C0;
    }
    {
        Graphics g(viaGdiPlus.dc());
        ASSERT_EQ(g.DrawImage(bitmap, 0, 0, 0, 0, 2, 1, UnitPixel), Ok);
    }
    HBITMAP gdiBitmap = nullptr;
    ASSERT_EQ(bitmap->GetHBITMAP(Color(0, 0, 0, 0), &gdiBitmap), Ok);
    HDC memory = CreateCompatibleDC(viaAlphaBlend.dc());
    HGDIOBJ old = SelectObject(memory, gdiBitmap);
    ASSERT_TRUE(
        AlphaBlend(viaAlphaBlend.dc(), 0, 0, 2, 1, memory, 0, 0, 2, 1, {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}));
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(gdiBitmap);
    // Red 0x80 (premultiplied) + background * (255 - 0x80) / 255.
    const uint32_t expected = 0xFF000000u | ((0x80u + (0x20u * 127 + 127) / 255) << 16) |
                              (((0x40u * 127 + 127) / 255) << 8) | ((0xC0u * 127 + 127) / 255);
    for (GdiCanvas* canvas : {&viaGdiPlus, &viaAlphaBlend}) {
        EXPECT_EQ(canvas->At(0, 0), 0xFF2040C0u);
        EXPECT_EQ(canvas->At(1, 0), expected);
    }
    delete bitmap;
    stream->Release();
}

TEST_F(GdiPlusFixture, OpaqueImageDrawnWithAlphaEqualsAPlainCopy)
{
    Platform::Surface rgb(3, 2);
    const uint32_t colours[] = {0xFF102030, 0xFFFFFFFF, 0xFF000000, 0xFF7F8081, 0xFF00FF00, 0xFFABCDEF};
    for (int i = 0; i < 6; ++i) {
        rgb.SetPixel(i % 3, i / 3, colours[i]);
    }
    IStream* stream = nullptr;
    Bitmap* bitmap = Load(PngBytes(rgb, Platform::PngAlpha::Opaque), &stream);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetPixelFormat(), PixelFormat24bppRGB);
    HBITMAP gdiBitmap = nullptr;
    ASSERT_EQ(bitmap->GetHBITMAP(Color(0, 0, 0, 0), &gdiBitmap), Ok);
    GdiCanvas blended(3, 2);
    GdiCanvas copied(3, 2);
    blended.Clear(RGB(9, 9, 9));
    copied.Clear(RGB(9, 9, 9));
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, gdiBitmap);
    ASSERT_TRUE(
        AlphaBlend(blended.dc(), 0, 0, 3, 2, memory, 0, 0, 3, 2, {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}));
    ASSERT_TRUE(BitBlt(copied.dc(), 0, 0, 3, 2, memory, 0, 0, SRCCOPY));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(blended.At(i % 3, i / 3), copied.At(i % 3, i / 3)) << i;
        EXPECT_EQ(blended.At(i % 3, i / 3), colours[i]) << i;
    }
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(gdiBitmap);
    delete bitmap;
    stream->Release();
}

TEST_F(GdiPlusFixture, AliasedRectanglesCoverWholePixelsAntiAliasedEdgesSitOnPixelCentres)
{
    GdiCanvas canvas(8, 6);
    canvas.Clear(RGB(0, 0, 0));
    SolidBrush white(Color(255, 255, 255, 255));
    {
        Graphics g(canvas.dc());
        ASSERT_EQ(g.FillRectangle(&white, 2, 0, 3, 1), Ok);
    }
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(canvas.Rgb(x, 0), (x >= 2 && x < 5) ? 0xFFFFFFu : 0u) << x;
    }
    {
        Graphics g(canvas.dc());
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        ASSERT_EQ(g.FillRectangle(&white, 2, 1, 3, 3), Ok);
    }
    // From the centre of pixel 2 to the centre of pixel 5 (rows 1 to 4): those are partly
    // covered, the ones between wholly.
    EXPECT_LT(canvas.Rgb(3, 1) & 0xFF, 0xFFu);
    EXPECT_EQ(canvas.Rgb(3, 2) & 0xFF, 0xFFu);
    EXPECT_GT(canvas.Rgb(2, 2) & 0xFF, 0u);
    EXPECT_LT(canvas.Rgb(2, 2) & 0xFF, 0xFFu);
    EXPECT_GT(canvas.Rgb(5, 2) & 0xFF, 0u);
    EXPECT_EQ(canvas.Rgb(6, 2), 0u);
}

TEST_F(GdiPlusFixture, CompressorCurveStaysWithinItsBounds)
{
    // The curve's polygon and outline as the compressor display draws them in its 71 x 71
    // window, anti-aliased: threshold -20 dB, ratio 4, gain 0, no gate.
    const REAL W = 71;
    const REAL H = 71;
    auto curve = [&](REAL level) {
        const REAL out = level <= -20 ? level : -20 + (level + 20) / 4;
        return PointF(W * (1 + level / 60), -out * H / 60);
    };
    const PointF points[] = {PointF(0, H), curve(-60), curve(-20), curve(0), PointF(W, H)};
    GdiCanvas canvas(91, 91);
    canvas.Clear(RGB(0, 0, 0));
    SetViewportOrgEx(canvas.dc(), 10, 10, nullptr); // the window at (10, 10) of a larger bitmap
    SolidBrush fill(Color(0xFFB6643C));
    Pen outline(Color(0xFF3C3C3C), 1.8f);
    {
        Graphics g(canvas.dc());
        ASSERT_EQ(g.SetSmoothingMode(SmoothingModeAntiAlias), Ok);
        ASSERT_EQ(g.FillPolygon(&fill, points, 5, FillModeAlternate), Ok);
        ASSERT_EQ(g.DrawLines(&outline, points + 1, 3), Ok);
    }
    const RECT ink = canvas.Changed(RGB(0, 0, 0));
    // Within the window, give or take the pen's half width and the anti-aliasing pixel.
    EXPECT_GE(ink.left, 10 - 2);
    EXPECT_GE(ink.top, 10 - 2);
    EXPECT_LE(ink.right, 10 + 71 + 2);
    EXPECT_LE(ink.bottom, 10 + 71 + 2);
    // Inside the polygon, below the curve: the fill colour exactly; above it: untouched.
    EXPECT_EQ(canvas.Rgb(10 + 60, 10 + 65), 0xB6643Cu);
    EXPECT_EQ(canvas.Rgb(10 + 5, 10 + 5), 0u);
    // Anti-aliasing made partial pixels along the slope.
    int partial = 0;
    for (int y = 0; y < 91; ++y) {
        for (int x = 0; x < 91; ++x) {
            const uint32_t p = canvas.Rgb(x, y);
            if (p != 0 && p != 0xB6643Cu && p != 0x3C3C3Cu) {
                ++partial;
            }
        }
    }
    EXPECT_GT(partial, 10);
}

TEST_F(GdiPlusFixture, FontsComeFromKnownFamiliesAndGiveGdiFonts)
{
    static const WCHAR arial[] = {'A', 'r', 'i', 'a', 'l', 0};
    static const WCHAR unknown[] = {'N', 'o', 'p', 'e', 0};
    FontFamily family(arial);
    ASSERT_EQ(family.GetLastStatus(), Ok);
    Font font(&family, 8, FontStyleRegular, UnitPoint);
    ASSERT_EQ(font.GetLastStatus(), Ok);
    GdiCanvas canvas(4, 4);
    Graphics g(canvas.dc());
    LOGFONTW log{};
    ASSERT_EQ(font.GetLogFontW(&g, &log), Ok);
    EXPECT_EQ(log.lfHeight, -11); // 8 points at 96 dots per inch
    EXPECT_EQ(log.lfWeight, FW_NORMAL);
    EXPECT_EQ(memcmp(log.lfFaceName, arial, sizeof arial), 0);
    HFONT gdiFont = CreateFontIndirectW(&log);
    EXPECT_NE(gdiFont, nullptr);
    DeleteObject(gdiFont);

    FontFamily missing(unknown);
    EXPECT_EQ(missing.GetLastStatus(), FontFamilyNotFound);
    Font none(&missing, 8, FontStyleRegular, UnitPoint);
    EXPECT_EQ(none.GetLastStatus(), InvalidParameter);
    EXPECT_EQ(none.GetLogFontW(&g, &log), InvalidParameter);
}

TEST_F(GdiPlusFixture, CentredTextLandsInTheMiddleOfItsRectangle)
{
    // FillAndDraw: the box filled with the background brush, the text centred (flags 0x25).
    static const WCHAR arial[] = {'A', 'r', 'i', 'a', 'l', 0};
    static const WCHAR text[] = {'-', '1', '2', ' ', 'd', 'B', 0};
    GdiCanvas canvas(120, 40);
    canvas.Clear(RGB(255, 255, 255));
    Font font(arial, 8, FontStyleRegular, UnitPoint);
    SolidBrush back(Color(255, 0, 0, 0));
    SolidBrush fore(Color(255, 0, 204, 204));
    StringFormat format(0, LANG_NEUTRAL);
    format.SetAlignment(StringAlignmentCenter);
    format.SetLineAlignment(StringAlignmentCenter);
    format.SetFormatFlags(StringFormatFlagsNoWrap);
    const RectF box(20, 5, 80, 30);
    {
        Graphics g(canvas.dc());
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        ASSERT_EQ(g.FillRectangle(&back, 20, 5, 80, 30), Ok);
        ASSERT_EQ(g.DrawString(text, -1, &font, box, &format, &fore), Ok);
        RectF measured;
        ASSERT_EQ(g.MeasureString(text, -1, &font, box, &format, &measured), Ok);
        EXPECT_NEAR(measured.X + measured.Width / 2, 60, 1);
        EXPECT_NEAR(measured.Y + measured.Height / 2, 20, 1);
    }
    // The ink of the text: pixels with green, which the black box has none of.
    RECT ink{120, 40, 0, 0};
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 120; ++x) {
            const uint32_t p = canvas.Rgb(x, y);
            if ((p & 0xFF0000) == 0 && (p & 0x00FF00) != 0) {
                ink.left = std::min<LONG>(ink.left, x);
                ink.top = std::min<LONG>(ink.top, y);
                ink.right = std::max<LONG>(ink.right, x + 1);
                ink.bottom = std::max<LONG>(ink.bottom, y + 1);
            }
        }
    }
    ASSERT_LT(ink.left, ink.right) << "no text drawn";
    EXPECT_GE(ink.left, 20);
    EXPECT_LE(ink.right, 100);
    EXPECT_GE(ink.top, 5);
    EXPECT_LE(ink.bottom, 35);
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 60, 3);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 20, 3);
}

TEST_F(GdiPlusFixture, GraphicsOnADeletedDcFails)
{
    HDC dc = CreateCompatibleDC(nullptr);
    Graphics g(dc);
    DeleteDC(dc);
    SolidBrush brush(Color(255, 1, 2, 3));
    EXPECT_NE(g.FillRectangle(&brush, 0, 0, 1, 1), Ok);
    Graphics none(static_cast<HDC>(nullptr));
    EXPECT_NE(none.GetLastStatus(), Ok);
}

} // namespace
