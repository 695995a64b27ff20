// Host-only: the pixel surfaces that GDI draws on. The window system gives every top-level window a
// surface, hands GetDC/BeginPaint a DC on it and composes the screen from the surfaces; tests and
// the gallery save them as PNG files.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// 32 bits a pixel, premultiplied alpha, bytes B, G, R, A in memory (a 0xAARRGGBB value read as
// a little-endian uint32_t), top row first. A surface either owns its pixels or wraps memory it
// is given (a DIB section's bits).
class Surface
{
public:
    Surface() = default;
    // Owned pixels, all zero (transparent black).
    Surface(int width, int height);
    // Wraps memory that outlives the surface; stride in bytes, a multiple of 4.
    Surface(int width, int height, int stride, uint8_t* pixels);
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    Surface(Surface&& other) noexcept;
    Surface& operator=(Surface&& other) noexcept;

    // New owned pixels of this size, all zero (a window's surface when it is resized).
    void Resize(int width, int height);

    int width = 0;
    int height = 0;
    int stride = 0;            // bytes between the starts of two rows
    uint8_t* pixels = nullptr; // top row first

    uint32_t* Row(int y) { return reinterpret_cast<uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride); }
    const uint32_t* Row(int y) const
    {
        return reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride);
    }
    // 0xAARRGGBB, premultiplied; 0 outside the surface.
    uint32_t Pixel(int x, int y) const;
    void SetPixel(int x, int y, uint32_t argb);
    void Fill(uint32_t argb);

private:
    std::vector<uint8_t> storage_;
};

// A DC on a surface (a window's DC). Its logical (0,0) is at `origin` on the surface; drawing is
// clipped to `clip` (surface coordinates, right and bottom exclusive), the window's visible part
// and update region; SelectClipRgn and IntersectClipRect narrow it further. Free it with DeleteDC.
// The surface must outlive the DC.
HDC CreateSurfaceDc(Surface* surface, POINT origin, RECT clip);
// Moves a surface DC's origin and system clip (a window moved or its update region changed).
bool SetSurfaceDcPlacement(HDC dc, POINT origin, RECT clip);
// The surface a DC draws on (a window's surface, or a memory DC's selected bitmap); null for
// another handle.
Surface* SurfaceOfDc(HDC dc);
// The surface of a bitmap (CreateCompatibleBitmap, CreateDIBSection, GDI+ GetHBITMAP); null for
// another handle. A bottom-up DIB section's surface is a top-down copy that GDI keeps in step
// with its bits.
const Surface* SurfaceOfBitmap(HBITMAP bitmap);
// A 32-bpp bitmap holding a copy of the surface, alpha kept (decoded images, icons); free it
// with DeleteObject.
HBITMAP CreateBitmapFromSurface(const Surface& source);

// The screen size that GetDeviceCaps(HORZRES/VERTRES) answers (1920 x 1080 unless the window
// system sets its primary monitor's).
void SetDisplaySize(int width, int height);

// The colours FillRect and FrameRect use for a brush given as (HBRUSH)(COLOR_xxx + 1): the
// window system's GetSysColor; the classic defaults until it is set.
void SetSystemColorSource(COLORREF (*source)(int index));

// Copies `src` (all of it) onto `dst` with its top left at (x, y), clipped to dst; `opaque`
// forces alpha to 255 (window surfaces are composed opaque, as the screen shows them).
void CopySurface(Surface& dst, int x, int y, const Surface& src, bool opaque);

// How SavePng writes alpha: Opaque writes RGB with alpha ignored (a window or the screen, whose
// GDI drawing leaves alpha undefined as on Windows); WithAlpha writes RGBA un-premultiplied.
enum class PngAlpha
{
    Opaque,
    WithAlpha,
};
bool SavePng(const Surface& surface, const std::string& path, PngAlpha alpha = PngAlpha::Opaque);
// Decodes PNG bytes (any colour type and depth) into premultiplied BGRA; images without alpha
// decode opaque.
bool DecodePng(const uint8_t* data, size_t size, Surface& out);
bool LoadPng(const std::string& path, Surface& out);

} // namespace Platform
