// LoadBitmapW, LoadImageW and LoadIconW over the panel's resources: the bitmaps and icons they
// make, their pixels, sizes, sharing and destruction.
#include "Tests/Resources/PanelResources.h"
#include "DrvProp3/resource.h"
#include "Platform/Resources/IconHost.h"

#include <cstring>

namespace ResourceTest {
namespace {

using ImageLoading = PanelResources;

// The resource's own pixel (x, y from the top) as 0xRRGGBB: a 24-bpp bottom-up DIB.
uint32_t ResourcePixel(int x, int y)
{
    // Reads the stored resource directly, without any loader, to give the reference each loaded
    // pixel is compared with.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDB_SIGNAL_FLOW), RT_BITMAP);
    const BYTE* dib = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    // Rows are padded to 4 bytes: 797 * 3 = 2391, which rounds up to 2392.
    const size_t stride = (797 * 3 + 3) & ~size_t(3);
    // Pixels start right after the 40-byte header. Bottom-up storage puts row y at stored row 348
    // - y, so y = 0 is the last stored row.
    const BYTE* p = dib + 40 + stride * (348 - y) + x * 3;
    // Stored bytes run blue, green, red; shifting them into place gives 0xRRGGBB.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}

TEST_F(ImageLoading, SignalFlowBitmapKeepsItsSizeAndPixels)
{
    struct Case
    {
        const char* what;
        HBITMAP (*load)();
    };
    const Case cases[] = {
        {"LoadImageW as a DIB section",
         [] {
             return static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr),
                                                    MAKEINTRESOURCEW(IDB_SIGNAL_FLOW), IMAGE_BITMAP, 0, 0,
                                                    LR_CREATEDIBSECTION));
         }},
        {"LoadBitmapW",
         [] { return LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDB_SIGNAL_FLOW)); }},
    };
    // Both loading paths must give a 797 x 349 bitmap whose bits read directly as 32-bit pixels.
    // The sample points include both corners, where top-down and bottom-up order map to different
    // stored rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HBITMAP bitmap = c.load();
        ASSERT_NE(bitmap, nullptr);
        BITMAP info = {};
        ASSERT_EQ(GetObjectW(bitmap, sizeof(info), &info), int(sizeof(info)));
        EXPECT_EQ(info.bmWidth, 797);
        EXPECT_EQ(info.bmHeight, 349);
        ASSERT_NE(info.bmBits, nullptr);
        // The bitmap's rows run top-down although the resource stores them bottom-up; every pixel
        // is opaque.
        const auto* pixels = static_cast<const uint32_t*>(info.bmBits);
        for (auto [x, y] : {std::pair{0, 0}, std::pair{398, 30}, std::pair{560, 295}, std::pair{796, 348}}) {
            // bmWidthBytes / 4 is the row length in pixels.
            const uint32_t pixel = pixels[size_t(y) * (info.bmWidthBytes / 4) + x];
            EXPECT_EQ(pixel & 0xFFFFFF, ResourcePixel(x, y)) << x << "," << y;
            EXPECT_EQ(pixel >> 24, 0xFFu);
        }
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

TEST_F(ImageLoading, IconsBySizeSharedOrOwned)
{
    // Loads through the fixture's module handle. LoadIconW returns one shared handle per icon, so
    // the second call must give back the same handle.
    HICON shared = LoadIconW(module, MAKEINTRESOURCEW(IDR_MAINFRAME));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(IDR_MAINFRAME)), shared);
    // FindIcon maps a live icon handle to its pixels and returns null once the icon is destroyed.
    const Platform::IconPixels* pixels = Platform::FindIcon(shared);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels->width, 32);
    EXPECT_EQ(pixels->height, 32);
    // Premultiplied: a transparent corner is all zero; the middle is opaque.
    EXPECT_EQ(pixels->bgra[0], 0u);
    EXPECT_EQ(pixels->bgra[16 * 32 + 16] >> 24, 0xFFu);
    // ASSERT stops at the first pixel whose colour channel exceeds its alpha, which would mean the
    // colour was not multiplied by alpha.
    for (uint32_t p : pixels->bgra) {
        const uint32_t a = p >> 24;
        ASSERT_LE(p & 0xFF, a);
        ASSERT_LE((p >> 8) & 0xFF, a);
        ASSERT_LE((p >> 16) & 0xFF, a);
    }
    // Destroying a shared icon does nothing.
    EXPECT_TRUE(DestroyIcon(shared));
    EXPECT_NE(Platform::FindIcon(shared), nullptr);

    // Flags 0 means no LR_SHARED, so this icon is owned. Destroying it frees it, and a second
    // DestroyIcon fails with ERROR_INVALID_HANDLE.
    HICON small =
        static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_DOCUMENT), IMAGE_ICON, 16, 16, 0));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(Platform::FindIcon(small), nullptr);
    EXPECT_EQ(Platform::FindIcon(small)->width, 16);
    EXPECT_TRUE(DestroyIcon(small));
    EXPECT_EQ(Platform::FindIcon(small), nullptr);
    SetLastError(0);
    EXPECT_FALSE(DestroyIcon(small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // The image nearest the size asked for; on a tie the group's first.
    struct Size
    {
        int asked, served;
    };
    // The group holds 16, 32 and 48. 44 is 4 from 48. 40 is 8 from both 32 and 48, and 32 comes
    // first. 20 is 4 from 16. A width of 0 is served 32.
    for (Size size : {Size{44, 48}, Size{40, 32}, Size{20, 16}, Size{0, 32}}) {
        HICON icon = static_cast<HICON>(
            LoadImageW(module, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, size.asked, 0, 0));
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(Platform::FindIcon(icon)->width, size.served) << "asked " << size.asked;
        EXPECT_TRUE(DestroyIcon(icon));
    }
}

TEST_F(ImageLoading, MissingOrWrongKind)
{
    struct Case
    {
        const char* what;
        HANDLE (*load)(HMODULE);
        DWORD error;
    };
    // IDP_KNOB exists only under the PNG resource type, so a bitmap lookup reports the name as not
    // found, the same error a missing id gives.
    const Case cases[] = {
        {"no such bitmap", [](HMODULE m) -> HANDLE { return LoadBitmapW(m, MAKEINTRESOURCEW(999)); },
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a PNG is not a bitmap",
         [](HMODULE m) -> HANDLE { return LoadImageW(m, MAKEINTRESOURCEW(IDP_KNOB), IMAGE_BITMAP, 0, 0, 0); },
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"no such icon", [](HMODULE m) -> HANDLE { return LoadIconW(m, MAKEINTRESOURCEW(999)); },
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"cursors are not served",
         [](HMODULE m) -> HANDLE {
             return LoadImageW(m, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_CURSOR, 0, 0, 0);
         },
         ERROR_INVALID_PARAMETER},
        {"files are not served",
         [](HMODULE m) -> HANDLE { return LoadImageW(m, L"panel.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE); },
         ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared first, so the checked code is the one this call set.
        SetLastError(0);
        EXPECT_EQ(c.load(module), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

} // namespace
} // namespace ResourceTest
