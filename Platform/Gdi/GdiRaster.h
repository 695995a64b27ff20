// The pixel work shared by GDI's calls: clipped rectangles, coverage masks painted with a
// binary raster operation, and ternary raster operations for blits. GDI's own drawing (fills,
// lines, text) writes colour with a zero alpha byte, as GDI does on 32-bpp bitmaps; only copies
// of 32-bpp pixels and AlphaBlend carry alpha.
#pragma once

#include "Platform/Gdi/GdiObjects.h"

#include <functional>
#include <vector>

namespace Platform::Gdi {

// 0x00RRGGBB from a COLORREF (0x00BBGGRR).
inline uint32_t PixelOf(COLORREF color)
{
    return (static_cast<uint32_t>(GetRValue(color)) << 16) | (static_cast<uint32_t>(GetGValue(color)) << 8) |
           GetBValue(color);
}
inline COLORREF ColorOf(uint32_t pixel)
{
    return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// Calls `paint` with each part of `deviceRect` that the DC lets drawing touch, in surface
// coordinates.
void ForEachVisibleRect(const Dc& dc, const RECT& deviceRect, const std::function<void(const RECT&)>& paint);

// Fills a device rectangle with a colour through the DC's binary raster operation.
void FillDeviceRect(Dc& dc, const RECT& deviceRect, COLORREF color, int rop2 = R2_COPYPEN);

// Coverage (0-255) over a device-coordinate box.
struct Mask
{
    RECT box{0, 0, 0, 0};
    int stride = 0;
    std::vector<uint8_t> coverage;
    uint8_t At(int x, int y) const
    {
        return coverage[static_cast<size_t>(y - box.top) * stride + static_cast<size_t>(x - box.left)];
    }
};
// Paints a colour where the mask covers, blended by coverage, through a binary raster operation.
void PaintMask(Dc& dc, const Mask& mask, COLORREF color, int rop2);

// Binary raster operation (R2_*) of pen P over destination D, on 24 bits.
uint32_t ApplyRop2(int rop2, uint32_t pen, uint32_t dst);
// Ternary raster operation (the high word of a ROP code) on 24 bits of pattern, source and
// destination.
uint32_t ApplyRop3(DWORD rop, uint32_t pattern, uint32_t source, uint32_t dst);
bool RopUsesSource(DWORD rop);
bool RopUsesPattern(DWORD rop);

} // namespace Platform::Gdi
