// Clipped pixel writes and raster operations.
#include "Platform/Gdi/GdiRaster.h"

#include <algorithm>

namespace Platform::Gdi {

// Clips deviceRect against the DC's visible region and shifts each piece by the surface offset, so
// the callback can index surface rows directly. With an offset of (10, 20), a piece {0, 0, 5, 5}
// arrives as {10, 20, 15, 25}. An empty rectangle returns before any region is built.
void ForEachVisibleRect(const Dc& dc, const RECT& deviceRect, const std::function<void(const RECT&)>& paint)
{
    if (RectEmpty(deviceRect)) {
        return;
    }
    const POINT offset = dc.SurfaceOffset();
    const Region visible = Region::Combine(dc.Visible(), Region(deviceRect), RGN_AND);
    for (const RECT& r : visible.Rects()) {
        paint(RECT{r.left + offset.x, r.top + offset.y, r.right + offset.x, r.bottom + offset.y});
    }
}

// All 32 bits are looked up at once, so each bit of every channel gets its own entry. R2_COPYPEN
// (13) gives table 12, entries 2 and 3, so the result is P. R2_NOT (6) gives table 5, entries 0
// and 2, so the result is ~D.
uint32_t ApplyRop2(int rop2, uint32_t pen, uint32_t dst)
{
    // The code minus one is the truth table indexed by (pen bit << 1) | destination bit.
    const unsigned table = static_cast<unsigned>(rop2 - 1) & 0xF;
    uint32_t result = 0;
    for (unsigned index = 0; index < 4; ++index) {
        if ((table >> index) & 1) {
            const uint32_t p = (index & 2) ? pen : ~pen;
            const uint32_t d = (index & 1) ? dst : ~dst;
            result |= p & d;
        }
    }
    return result & 0x00FFFFFF;
}

// SRCCOPY has table 0xCC, which sets entries 2, 3, 6 and 7. These are exactly the entries with S
// set, so the result is the source.
uint32_t ApplyRop3(DWORD rop, uint32_t pattern, uint32_t source, uint32_t dst)
{
    // Bits 16-23 of the code are the truth table indexed by (P << 2) | (S << 1) | D.
    const unsigned table = (rop >> 16) & 0xFF;
    uint32_t result = 0;
    for (unsigned index = 0; index < 8; ++index) {
        if ((table >> index) & 1) {
            const uint32_t p = (index & 4) ? pattern : ~pattern;
            const uint32_t s = (index & 2) ? source : ~source;
            const uint32_t d = (index & 1) ? dst : ~dst;
            result |= p & s & d;
        }
    }
    return result & 0x00FFFFFF;
}

// Compares the S = 1 entries (2, 3, 6, 7) with the S = 0 entries (0, 1, 4, 5). For 0xCC they give
// 0x33 and 0x00, so the source is used. For 0xF0 both give 0x30, so it is not.
bool RopUsesSource(DWORD rop)
{
    const unsigned table = (rop >> 16) & 0xFF;
    // The source matters when the table differs between S = 0 and S = 1 somewhere.
    return ((table >> 2) & 0x33) != (table & 0x33);
}

// The high nibble holds the P = 1 entries and the low nibble the P = 0 entries: 0xF0 differs, 0xCC
// does not.
bool RopUsesPattern(DWORD rop)
{
    const unsigned table = (rop >> 16) & 0xFF;
    return ((table >> 4) & 0x0F) != (table & 0x0F);
}

// A DC without a target surface draws nothing. Otherwise the destination's alpha byte is stripped
// before the raster operation, so only colour enters it.
void FillDeviceRect(Dc& dc, const RECT& deviceRect, COLORREF color, int rop2)
{
    Platform::Surface* surface = dc.Target();
    if (surface == nullptr) {
        return;
    }
    const uint32_t pen = PixelOf(color);
    ForEachVisibleRect(dc, deviceRect, [&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            uint32_t* row = surface->Row(y);
            for (int x = r.left; x < r.right; ++x) {
                row[x] = rop2 == R2_COPYPEN ? pen : ApplyRop2(rop2, pen, row[x] & 0x00FFFFFF);
            }
        }
    });
}

void PaintMask(Dc& dc, const Mask& mask, COLORREF color, int rop2)
{
    Platform::Surface* surface = dc.Target();
    if (surface == nullptr || RectEmpty(mask.box)) {
        return;
    }
    const POINT offset = dc.SurfaceOffset();
    const uint32_t pen = PixelOf(color);
    ForEachVisibleRect(dc, mask.box, [&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            uint32_t* row = surface->Row(y);
            for (int x = r.left; x < r.right; ++x) {
                // Coverage is indexed in device coordinates, so the surface offset added by
                // ForEachVisibleRect is taken back out.
                const unsigned c = mask.At(x - offset.x, y - offset.y);
                if (c == 0) {
                    continue;
                }
                const uint32_t dst = row[x] & 0x00FFFFFF;
                const uint32_t full = ApplyRop2(rop2, pen, dst);
                if (c == 255) {
                    row[x] = full;
                    continue;
                }
                uint32_t out = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    const unsigned d = (dst >> shift) & 0xFF;
                    const unsigned s = (full >> shift) & 0xFF;
                    // Mixes destination and operation result by coverage, with rounding: d = 0, s
                    // = 255 and c = 128 give (32640 + 127) / 255 = 128.
                    out |= ((d * (255 - c) + s * c + 127) / 255) << shift;
                }
                row[x] = out;
            }
        }
    });
}

} // namespace Platform::Gdi
