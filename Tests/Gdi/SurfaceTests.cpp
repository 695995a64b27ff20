// Surfaces as the window system uses them: a DC on a surface clipped to its system rectangle,
// and PNG files written and read back.
#include "Platform/Gdi/SurfaceHost.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using Platform::Surface;

// The origin maps the DC's (0, 0) to surface (10, 5), and the clip is in surface coordinates. The
// oversized fill therefore covers just the 20 by 15 visible part.
TEST(SurfaceDc, DrawsAtItsOriginWithinItsSystemClip)
{
    Surface surface(40, 30);
    // A child window at (10, 5) whose visible part is (10,5)-(30,20) on the surface.
    HDC dc = Platform::CreateSurfaceDc(&surface, POINT{10, 5}, RECT{10, 5, 30, 20});
    ASSERT_NE(dc, nullptr);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT all{-100, -100, 100, 100};
    EXPECT_EQ(FillRect(dc, &all, red), 1);
    for (int y = 0; y < surface.height; ++y) {
        for (int x = 0; x < surface.width; ++x) {
            const bool inside = x >= 10 && x < 30 && y >= 5 && y < 20;
            // RGB puts red in the low byte but the surface holds 0x00RRGGBB, so red reads
            // 0xFF0000. The mask drops the alpha byte, and untouched pixels read zero.
            EXPECT_EQ(surface.Pixel(x, y) & 0x00FFFFFF, inside ? 0xFF0000u : 0u) << x << "," << y;
        }
    }
    RECT box{};
    // The clip box is reported in DC coordinates: (10,5)-(30,20) minus the origin gives
    // (0,0)-(20,15).
    EXPECT_EQ(GetClipBox(dc, &box), SIMPLEREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 20);
    EXPECT_EQ(box.bottom, 15);
    EXPECT_EQ(Platform::SurfaceOfDc(dc), &surface);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_TRUE(DeleteObject(red));
    // A deleted DC is no longer a handle.
    EXPECT_FALSE(DeleteDC(dc));
}

TEST(SurfaceDc, MovedPlacementDrawsAtTheNewOrigin)
{
    Surface surface(8, 8);
    HDC dc = Platform::CreateSurfaceDc(&surface, POINT{0, 0}, RECT{0, 0, 8, 8});
    // After the move, the DC's (0, 0) is surface (4, 4), which the new clip keeps visible.
    ASSERT_TRUE(Platform::SetSurfaceDcPlacement(dc, POINT{4, 4}, RECT{4, 4, 8, 8}));
    SetPixel(dc, 0, 0, RGB(0, 0, 255));
    EXPECT_EQ(surface.Pixel(4, 4) & 0x00FFFFFF, 0x0000FFu);
    EXPECT_EQ(surface.Pixel(0, 0), 0u);
    DeleteDC(dc);
}

class PngFile : public ::testing::Test
{
protected:
    // The process id and test name give each test its own file, and TearDown removes it even when
    // the test fails.
    std::string path = "/tmp/gdi-test-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(PngFile, RoundTripKeepsPremultipliedPixelsWithAlpha)
{
    Surface surface(3, 2);
    // Pixels are 0xAARRGGBB, premultiplied, including a half-alpha pixel and a fully transparent
    // zero. A save with alpha must give each back exactly.
    const uint32_t pixels[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x00000000, 0x80400000, 0xFFFFFFFF};
    for (int i = 0; i < 6; ++i) {
        surface.SetPixel(i % 3, i / 3, pixels[i]);
    }
    ASSERT_TRUE(Platform::SavePng(surface, path, Platform::PngAlpha::WithAlpha));
    Surface loaded;
    ASSERT_TRUE(Platform::LoadPng(path, loaded));
    ASSERT_EQ(loaded.width, 3);
    ASSERT_EQ(loaded.height, 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(loaded.Pixel(i % 3, i / 3), pixels[i]) << i;
    }
}

TEST_F(PngFile, OpaqueSaveIgnoresAlphaAsTheScreenDoes)
{
    Surface surface(2, 1);
    surface.SetPixel(0, 0, 0x00123456); // GDI drawing leaves alpha at zero
    surface.SetPixel(1, 0, 0xFF654321);
    // Without the alpha argument the save writes opaque pixels: alpha reads back as 0xFF and the
    // colour bytes are unchanged.
    ASSERT_TRUE(Platform::SavePng(surface, path));
    Surface loaded;
    ASSERT_TRUE(Platform::LoadPng(path, loaded));
    EXPECT_EQ(loaded.Pixel(0, 0), 0xFF123456u);
    EXPECT_EQ(loaded.Pixel(1, 0), 0xFF654321u);
}

TEST_F(PngFile, FailuresAreReported)
{
    Surface empty;
    // A default Surface has no pixels, so there is nothing to save.
    EXPECT_FALSE(Platform::SavePng(empty, path));
    Surface surface(1, 1);
    EXPECT_FALSE(Platform::SavePng(surface, "/nonexistent-folder/x.png"));
    Surface loaded;
    EXPECT_FALSE(Platform::LoadPng("/nonexistent-folder/x.png", loaded));
    const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_FALSE(Platform::DecodePng(garbage, sizeof garbage, loaded));
}

} // namespace
