// Bitmaps and DIB sections, and the blits between DCs: BitBlt, StretchBlt, PatBlt, and
// msimg32's AlphaBlend and TransparentBlt.
#include "Platform/Gdi/GdiRaster.h"

#include <algorithm>
#include <cstring>

namespace Platform::Gdi {

// Keeps GDI bitmaps as 32-bit top-down surfaces and draws between DCs by mapping each destination
// pixel back to one source pixel. Every blit reads and writes a bitmap's surface. A bottom-up DIB
// section also has caller-visible bits, so Pull copies those bits into the surface, flipping the
// rows, before pixels are read, and Push copies them back after a write. A top-down DIB section's
// surface points straight at its bits and needs neither step. Blit, AlphaBlend and TransparentBlt
// share BlitGeometry and SourceFor for stretching and mirroring, and wrap their pixel loops in
// BeginDraw and EndDraw on the DCs involved.
void Bitmap::Pull()
{
    // A top-down DIB section's surface already wraps its bits, and a plain bitmap has no separate
    // bits, so only a bottom-up DIB section needs copying.
    if (!dibSection || !bottomUp) {
        return;
    }
    // Surface row y comes from stored row height-1-y, with stored rows stride bytes apart. With
    // height 4, row 0 reads stored row 3. Only width*4 bytes of each row are copied.
    for (int y = 0; y < surface.height; ++y) {
        memcpy(surface.Row(y), bits + static_cast<size_t>(surface.height - 1 - y) * surface.stride,
               static_cast<size_t>(surface.width) * 4);
    }
}

void Bitmap::Push()
{
    // The threshold runs before the early return below, so it also applies to 1-bpp bitmaps that
    // have no separate bits.
    if (bitsPerPixel == 1) {
        // A monochrome bitmap holds black or white only.
        for (int y = 0; y < surface.height; ++y) {
            uint32_t* row = surface.Row(y);
            for (int x = 0; x < surface.width; ++x) {
                const uint32_t p = row[x];
                // Weights of 30, 59 and 11 out of 100 apply to the red, green and blue bytes, and
                // alpha is dropped. 0x00808080 gives (128*30+128*59+128*11)/100 = 128 and becomes
                // white. 0x007F7F7F gives 127 and becomes black.
                const unsigned luma =
                    (((p >> 16) & 0xFF) * 30 + ((p >> 8) & 0xFF) * 59 + (p & 0xFF) * 11) / 100;
                row[x] = luma >= 128 ? 0x00FFFFFF : 0;
            }
        }
    }
    if (!dibSection || !bottomUp) {
        return;
    }
    // This mirrors Pull: surface row y is written to stored row height-1-y.
    for (int y = 0; y < surface.height; ++y) {
        memcpy(bits + static_cast<size_t>(surface.height - 1 - y) * surface.stride, surface.Row(y),
               static_cast<size_t>(surface.width) * 4);
    }
}

} // namespace Platform::Gdi

using namespace Platform::Gdi;

namespace Platform {

const Surface* SurfaceOfBitmap(HBITMAP hbm)
{
    auto* bitmap = FindAs<Bitmap>(hbm, OBJ_BITMAP);
    if (bitmap == nullptr) {
        return nullptr;
    }
    // Pull runs first so that a bottom-up DIB section's surface matches bits the caller may have
    // written directly.
    bitmap->Pull();
    return &bitmap->surface;
}

HBITMAP CreateBitmapFromSurface(const Surface& source)
{
    // An empty source gives no bitmap rather than a zero-sized one.
    if (source.width <= 0 || source.height <= 0) {
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->surface.Resize(source.width, source.height);
    CopySurface(bitmap->surface, 0, 0, source, false);
    return static_cast<HBITMAP>(Register(std::move(bitmap)));
}

} // namespace Platform

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy)
{
    Dc* dc = FindDc(hdc);
    // A negative size fails, and so does anything over 1 << 28 (268,435,456) pixels. The product
    // is taken in 64 bits so that a large cx*cy cannot wrap before the test.
    if (dc == nullptr || cx < 0 || cy < 0 || static_cast<int64_t>(cx) * cy > (1 << 28)) {
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>();
    // A memory DC that still holds its first 1 x 1 bitmap is monochrome, and so is what it makes.
    const bool mono =
        dc->kind == DcKind::Memory && (dc->state.bitmap == nullptr || dc->state.bitmap->bitsPerPixel == 1);
    // A zero width or height still yields a real object: a 1 x 1 monochrome bitmap, whatever the
    // DC.
    if (cx == 0 || cy == 0) {
        bitmap->surface.Resize(1, 1);
        bitmap->bitsPerPixel = 1;
    } else {
        bitmap->surface.Resize(cx, cy);
        // Window and information DCs always give 32 bpp. A memory DC gives 1 bpp while its
        // selected bitmap is 1 bpp.
        bitmap->bitsPerPixel = mono ? 1 : 32;
    }
    return static_cast<HBITMAP>(Register(std::move(bitmap)));
}

HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits)
{
    // Only single-plane 1-bpp or 32-bpp layouts are accepted, and any other depth fails without
    // setting a last error.
    if (nWidth <= 0 || nHeight <= 0 || nPlanes != 1 || (nBitCount != 1 && nBitCount != 32)) {
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->surface.Resize(nWidth, nHeight);
    bitmap->bitsPerPixel = static_cast<int>(nBitCount);
    // Without lpBits the pixels stay as Resize left them.
    if (lpBits != nullptr) {
        const auto* from = static_cast<const uint8_t*>(lpBits);
        for (int y = 0; y < nHeight; ++y) {
            uint32_t* row = bitmap->surface.Row(y);
            if (nBitCount == 32) {
                // 32-bpp input rows are packed with no padding, so row y starts at byte y*width*4.
                memcpy(row, from + static_cast<size_t>(y) * nWidth * 4, static_cast<size_t>(nWidth) * 4);
                continue;
            }
            // Monochrome rows are padded to 16 bits; a set bit is white.
            const uint8_t* line = from + static_cast<size_t>(y) * (((nWidth + 15) / 16) * 2);
            for (int x = 0; x < nWidth; ++x) {
                // Bits run most significant first, so pixel 9 is bit 0x40 of byte 1.
                row[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 0x00FFFFFF : 0;
            }
        }
    }
    return static_cast<HBITMAP>(Register(std::move(bitmap)));
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection, DWORD)
{
    // The out pointer is cleared first so that every failure path leaves it null.
    if (ppvBits != nullptr) {
        *ppvBits = nullptr;
    }
    if (pbmi == nullptr || usage != DIB_RGB_COLORS || hSection != nullptr) {
        SetGdiLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hdc != nullptr && FindDc(hdc) == nullptr) {
        SetGdiLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const BITMAPINFOHEADER& header = pbmi->bmiHeader;
    // The sign of biHeight only picks the row order; its magnitude is the height.
    const LONG height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    // 32-bpp BI_RGB, or BI_BITFIELDS with the same masks, is what the host supports.
    bool format = header.biBitCount == 32 && header.biPlanes == 1 && header.biCompression == BI_RGB;
    if (header.biBitCount == 32 && header.biCompression == BI_BITFIELDS) {
        // With BI_BITFIELDS, the three DWORD colour masks follow the header in memory. They alone
        // decide the format, replacing the BI_RGB test above.
        const auto* masks = reinterpret_cast<const DWORD*>(&header + 1);
        format = masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF;
    }
    // The pixel product is taken in 64 bits, so a huge width times height fails the 1 << 28 limit
    // instead of wrapping.
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biWidth <= 0 || height == 0 || !format ||
        static_cast<int64_t>(header.biWidth) * height > (1 << 28)) {
        SetGdiLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->dibSection = true;
    bitmap->bottomUp = header.biHeight > 0;
    // The bits are width*4 bytes per row with no padding and start all zero. bits points into
    // dibStorage, so the vector must not be resized afterwards.
    bitmap->dibStorage.assign(static_cast<size_t>(header.biWidth) * 4 * height, 0);
    bitmap->bits = bitmap->dibStorage.data();
    // A bottom-up section's surface gets its own top-down pixels, and Pull and Push convert
    // between the two. A top-down section's surface wraps the bits with a stride of width*4, so
    // writes through ppvBits show up in the surface at once.
    if (bitmap->bottomUp) {
        bitmap->surface.Resize(header.biWidth, height);
    } else {
        bitmap->surface = Platform::Surface(header.biWidth, height, header.biWidth * 4, bitmap->bits);
    }
    if (ppvBits != nullptr) {
        *ppvBits = bitmap->bits;
    }
    return static_cast<HBITMAP>(Register(std::move(bitmap)));
}

// GetDIBits and SetDIBits move 32-bpp rows between a bitmap and the caller, bottom-up unless
// the header's height is negative.
static int TransferDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, uint8_t* callerBits,
                          const BITMAPINFO* info, bool toCaller)
{
    // The DC must exist but is otherwise unused. Only 32-bpp BI_RGB headers are served.
    auto* bitmap = FindAs<Bitmap>(hbm, OBJ_BITMAP);
    if (FindDc(hdc) == nullptr || bitmap == nullptr || info == nullptr || info->bmiHeader.biBitCount != 32 ||
        info->bmiHeader.biCompression != BI_RGB) {
        return 0;
    }
    Platform::Surface& surface = bitmap->surface;
    const int height = surface.height;
    const bool bottomUp = info->bmiHeader.biHeight > 0;
    // The count is clamped to the rows left after start: height 50, start 10 and cLines 100 give
    // 40, and a start of 50 or more gives 0. The caller's buffer must hold that many rows of
    // width*4 bytes each.
    const int lines =
        static_cast<int>(std::min<UINT>(cLines, start < static_cast<UINT>(height) ? height - start : 0));
    // Pull runs even when writing, so rows outside the transferred range keep the current DIB bits
    // when Push writes every row back.
    bitmap->Pull();
    for (int i = 0; i < lines; ++i) {
        // Scan line `start + i` counts from the bottom in a bottom-up layout.
        const int scan = static_cast<int>(start) + i;
        // The row order follows the caller's header, not the bitmap. With a positive biHeight and
        // height 50, scan 0 is surface row 49.
        const int y = bottomUp ? height - 1 - scan : scan;
        uint8_t* line = callerBits + static_cast<size_t>(i) * surface.width * 4;
        if (toCaller) {
            memcpy(line, surface.Row(y), static_cast<size_t>(surface.width) * 4);
        } else {
            memcpy(surface.Row(y), line, static_cast<size_t>(surface.width) * 4);
        }
    }
    if (!toCaller) {
        // Push carries the new rows to a bottom-up DIB section's bits and forces a 1-bpp bitmap
        // back to black and white.
        bitmap->Push();
    }
    return lines;
}

int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi, UINT usage)
{
    auto* bitmap = FindAs<Bitmap>(hbm, OBJ_BITMAP);
    if (bitmap == nullptr || lpbmi == nullptr || usage != DIB_RGB_COLORS) {
        return 0;
    }
    if (lpvBits == nullptr) {
        // Without a buffer the header is filled in.
        BITMAPINFOHEADER& header = lpbmi->bmiHeader;
        // The reported header always describes a positive-height 32-bpp BI_RGB image. biSizeImage
        // is width*4*height, so 10 x 3 gives 120, and the return value is the height.
        header.biWidth = bitmap->surface.width;
        header.biHeight = bitmap->surface.height;
        header.biPlanes = 1;
        header.biBitCount = 32;
        header.biCompression = BI_RGB;
        header.biSizeImage = static_cast<DWORD>(bitmap->surface.width * 4 * bitmap->surface.height);
        return bitmap->surface.height;
    }
    // The bitmap must not be selected into a DC while its bits are read.
    if (bitmap->selectedIn != nullptr) {
        return 0;
    }
    // TransferDIBits checks the DC and the header format; a null or unknown hdc makes it return 0.
    return TransferDIBits(hdc, hbm, start, cLines, static_cast<uint8_t*>(lpvBits), lpbmi, true);
}

int SetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, const void* lpBits, const BITMAPINFO* lpbmi,
              UINT ColorUse)
{
    auto* bitmap = FindAs<Bitmap>(hbm, OBJ_BITMAP);
    // Unlike GetDIBits there is no header-only mode, so a null buffer fails.
    if (bitmap == nullptr || lpBits == nullptr || ColorUse != DIB_RGB_COLORS ||
        bitmap->selectedIn != nullptr) {
        return 0;
    }
    // With toCaller false, TransferDIBits only reads the buffer; the const is cast away to fit its
    // shared parameter.
    return TransferDIBits(hdc, hbm, start, cLines, const_cast<uint8_t*>(static_cast<const uint8_t*>(lpBits)),
                          lpbmi, false);
}

// ---- Blits ------------------------------------------------------------------------------

namespace {

// Source pixel for destination offset `d` of a span of `dstLen` pixels mapped onto `srcLen`
// source pixels (nearest neighbour, as COLORONCOLOR deletes or repeats rows and columns).
int SourceOffset(int d, int dstLen, int srcLen)
{
    // Samples the centre of each destination pixel: index = floor((2d+1)*srcLen / (2*dstLen)).
    // Doubling 2 pixels to 4 maps d = 0,1,2,3 to 0,0,1,1. Halving 4 to 2 maps d = 0,1 to 1,3. The
    // 64-bit product cannot overflow for int sizes.
    return static_cast<int>((static_cast<int64_t>(2 * d + 1) * srcLen) / (2 * static_cast<int64_t>(dstLen)));
}

struct BlitGeometry
{
    // dst keeps left <= right and top <= bottom whatever the sign of the destination size.
    RECT dst; // device coordinates, normalised
    int dstW, dstH;
    int srcX, srcY, srcW, srcH; // device coordinates of the source DC, may be negative widths
    // Each flag is set when exactly one of the destination and source sizes is negative on that
    // axis.
    bool mirrorX, mirrorY;
};

// The source pixel position (in source device coordinates) that destination (dx, dy) takes.
POINT SourceFor(const BlitGeometry& g, int dx, int dy)
{
    // Offsets are measured from the destination's top-left in device coordinates. A mirrored axis
    // counts from the far edge, so with dstW 4, offset 0 becomes 3.
    int ox = dx - g.dst.left;
    int oy = dy - g.dst.top;
    if (g.mirrorX) {
        ox = g.dstW - 1 - ox;
    }
    if (g.mirrorY) {
        oy = g.dstH - 1 - oy;
    }
    const int sw = g.srcW < 0 ? -g.srcW : g.srcW;
    const int sh = g.srcH < 0 ? -g.srcH : g.srcH;
    // A negative source width means the span runs leftwards from srcX: srcX 10 with srcW -4 covers
    // columns 6 to 9.
    const int sx0 = g.srcW < 0 ? g.srcX + g.srcW : g.srcX;
    const int sy0 = g.srcH < 0 ? g.srcY + g.srcH : g.srcY;
    return POINT{sx0 + SourceOffset(ox, g.dstW, sw), sy0 + SourceOffset(oy, g.dstH, sh)};
}

BlitGeometry Geometry(const Dc& dst, int x, int y, int w, int h, const Dc* src, int sx, int sy, int sw,
                      int sh)
{
    BlitGeometry g{};
    const POINT d0 = dst.ToDevice(x, y);
    // The destination corner goes through the DC's mapping but the size does not. A device x of 5
    // with w -3 gives left 2 and right 5.
    g.dst = RECT{std::min(d0.x, d0.x + w), std::min(d0.y, d0.y + h), std::max(d0.x, d0.x + w),
                 std::max(d0.y, d0.y + h)};
    g.dstW = w < 0 ? -w : w;
    g.dstH = h < 0 ? -h : h;
    // PatBlt passes no source DC, so its source point is kept as given.
    const POINT s0 = src != nullptr ? src->ToDevice(sx, sy) : POINT{sx, sy};
    g.srcX = s0.x;
    g.srcY = s0.y;
    g.srcW = sw;
    g.srcH = sh;
    // A mirror on one side only flips the image.
    g.mirrorX = (w < 0) != (sw < 0);
    g.mirrorY = (h < 0) != (sh < 0);
    return g;
}

// Source pixels in device coordinates of the source DC (a window DC reads its own part of the
// surface).
bool ReadSource(const Dc& src, POINT p, uint32_t& pixel)
{
    const Platform::Surface* surface = src.Target();
    if (surface == nullptr) {
        return false;
    }
    // A point outside DeviceBounds reads as nothing, and every caller then skips that destination
    // pixel. For a window DC, DeviceBounds is its system clip within the surface.
    const RECT bounds = src.DeviceBounds();
    if (p.x < bounds.left || p.y < bounds.top || p.x >= bounds.right || p.y >= bounds.bottom) {
        return false;
    }
    const POINT offset = src.SurfaceOffset();
    // Device coordinates are shifted by the DC's surface offset to index the surface, which a
    // window DC may share with others.
    pixel = surface->Row(p.y + offset.y)[p.x + offset.x];
    return true;
}

BOOL Blit(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc, int wSrc,
          int hSrc, DWORD rop)
{
    Dc* dst = FindDc(hdcDest);
    if (dst == nullptr) {
        return FALSE;
    }
    // Pattern-only ROPs never look up hdcSrc, so it may be null for them.
    const bool usesSource = RopUsesSource(rop);
    Dc* src = usesSource ? FindDc(hdcSrc) : nullptr;
    if (usesSource && src == nullptr) {
        return FALSE;
    }
    Platform::Surface* target = dst->Target();
    // No target surface, or a zero size on either side, counts as success with nothing drawn.
    if (target == nullptr || wDest == 0 || hDest == 0 || (usesSource && (wSrc == 0 || hSrc == 0))) {
        return TRUE;
    }
    // A copy within one surface reads from a snapshot, so overlapping rectangles copy correctly.
    std::vector<uint8_t> snapshot;
    Platform::Surface snapshotSurface;
    // BeginDraw on the source pulls a bottom-up DIB section so the pixels read are current. Only
    // the destination gets EndDraw, because only it is written.
    if (src != nullptr) {
        BeginDraw(*src);
    }
    BeginDraw(*dst);
    const Platform::Surface* sourceSurface = src != nullptr ? src->Target() : nullptr;
    const bool sameSurface = sourceSurface == target;
    if (sameSurface) {
        snapshotSurface.Resize(target->width, target->height);
        CopySurface(snapshotSurface, 0, 0, *target, false);
    }
    const BlitGeometry g = Geometry(*dst, xDest, yDest, wDest, hDest, src, xSrc, ySrc, wSrc, hSrc);
    // The brush colour is the pattern operand of the ROP. No brush, or a hollow one, gives 0.
    const uint32_t pattern = dst->state.brush != nullptr && !dst->state.brush->hollow
                                 ? PixelOf(BrushColor(*dst, *dst->state.brush))
                                 : 0;
    const POINT dstOffset = dst->SurfaceOffset();
    // ForEachVisibleRect yields pieces of the visible part of g.dst in surface coordinates. That
    // is why Row(y) is indexed directly and the destination offset is subtracted before SourceFor.
    ForEachVisibleRect(*dst, g.dst, [&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            uint32_t* row = target->Row(y);
            for (int x = r.left; x < r.right; ++x) {
                uint32_t source = 0;
                if (usesSource) {
                    const POINT p = SourceFor(g, x - dstOffset.x, y - dstOffset.y);
                    if (sameSurface) {
                        const POINT so = src->SurfaceOffset();
                        const RECT b = src->DeviceBounds();
                        // This is the same bounds test as ReadSource, but it reads the snapshot,
                        // so pixels this blit has already written are not read back.
                        if (p.x < b.left || p.y < b.top || p.x >= b.right || p.y >= b.bottom) {
                            continue;
                        }
                        source = snapshotSurface.Row(p.y + so.y)[p.x + so.x];
                    } else if (!ReadSource(*src, p, source)) {
                        continue; // outside the source bitmap: nothing is copied
                    }
                }
                if (rop == SRCCOPY) {
                    row[x] = source; // a plain copy keeps all 32 bits
                } else {
                    // Every other ROP sees 24-bit colours, because the alpha bytes of source and
                    // destination are masked off before ApplyRop3.
                    row[x] = ApplyRop3(rop, pattern, source & 0x00FFFFFF, row[x] & 0x00FFFFFF);
                }
            }
        }
    });
    EndDraw(*dst);
    return TRUE;
}

} // namespace

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    // BitBlt is StretchBlt with equal sizes. The high byte of rop is masked off before Blit sees
    // it.
    return Blit(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, rop & 0x00FFFFFF);
}

BOOL StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc,
                int wSrc, int hSrc, DWORD rop)
{
    return Blit(hdcDest, xDest, yDest, wDest, hDest, hdcSrc, xSrc, ySrc, wSrc, hSrc, rop & 0x00FFFFFF);
}

BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop)
{
    if (RopUsesSource(rop)) {
        return FALSE;
    }
    // A source-using ROP was rejected above, so the null source DC is never looked up. Unlike
    // BitBlt, the rop is passed without masking.
    return Blit(hdc, x, y, w, h, nullptr, 0, 0, w, h, rop);
}

BOOL AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn)
{
    Dc* dst = FindDc(hdcDest);
    Dc* src = FindDc(hdcSrc);
    // Documented failures: a blend other than AC_SRC_OVER, negative sizes, a source rectangle
    // not wholly inside the source surface, overlapping rectangles on one surface.
    if (dst == nullptr || src == nullptr || ftn.BlendOp != AC_SRC_OVER || ftn.BlendFlags != 0 ||
        (ftn.AlphaFormat & ~AC_SRC_ALPHA) != 0 || wDest < 0 || hDest < 0 || wSrc < 0 || hSrc < 0) {
        SetGdiLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Platform::Surface* target = dst->Target();
    const Platform::Surface* source = src->Target();
    if (source == nullptr || target == nullptr) {
        SetGdiLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The source rectangle is checked in the source DC's device coordinates, using the given
    // origin and the non-negative sizes.
    const POINT s0 = src->ToDevice(xoriginSrc, yoriginSrc);
    const RECT sourceBounds = src->DeviceBounds();
    if (s0.x < sourceBounds.left || s0.y < sourceBounds.top || s0.x + wSrc > sourceBounds.right ||
        s0.y + hSrc > sourceBounds.bottom) {
        SetGdiLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const POINT d0 = dst->ToDevice(xoriginDest, yoriginDest);
    // Overlap is tested in surface coordinates, because two DCs on one surface may have different
    // offsets.
    if (source == target) {
        const POINT so = src->SurfaceOffset();
        const POINT dso = dst->SurfaceOffset();
        const RECT a{s0.x + so.x, s0.y + so.y, s0.x + so.x + wSrc, s0.y + so.y + hSrc};
        const RECT b{d0.x + dso.x, d0.y + dso.y, d0.x + dso.x + wDest, d0.y + dso.y + hDest};
        if (!RectEmpty(IntersectRects(a, b))) {
            SetGdiLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    // Zero sizes succeed with nothing drawn, but only after every validity check above has passed.
    if (wDest == 0 || hDest == 0 || wSrc == 0 || hSrc == 0) {
        return TRUE;
    }
    BeginDraw(*src);
    BeginDraw(*dst);
    const BlitGeometry g =
        Geometry(*dst, xoriginDest, yoriginDest, wDest, hDest, src, xoriginSrc, yoriginSrc, wSrc, hSrc);
    const unsigned constant = ftn.SourceConstantAlpha;
    const bool perPixel = (ftn.AlphaFormat & AC_SRC_ALPHA) != 0;
    const POINT dstOffset = dst->SurfaceOffset();
    ForEachVisibleRect(*dst, g.dst, [&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            uint32_t* row = target->Row(y);
            for (int x = r.left; x < r.right; ++x) {
                uint32_t s = 0;
                if (!ReadSource(*src, SourceFor(g, x - dstOffset.x, y - dstOffset.y), s)) {
                    continue;
                }
                // The documented blend: the source (premultiplied when AC_SRC_ALPHA) is scaled by
                // the constant alpha, then Dst = Src + (1 - SrcAlpha) * Dst per channel.
                uint32_t out = 0;
                if (perPixel) {
                    // On the premultiplied path, alpha and each channel are scaled by
                    // SourceConstantAlpha with rounding, then Dst = Src + Dst*(255-sa)/255,
                    // clamped to 255. With constant 255, source alpha 128, source channel 100 and
                    // destination 200: 100 + (200*127+127)/255 = 100 + 100 = 200.
                    const unsigned sa = ((s >> 24) * constant + 127) / 255;
                    // The loop covers all four bytes, so the destination alpha is blended the same
                    // way as the colours.
                    for (int shift = 0; shift < 32; shift += 8) {
                        const unsigned sc = (((s >> shift) & 0xFF) * constant + 127) / 255;
                        const unsigned dc = (row[x] >> shift) & 0xFF;
                        out |= std::min(255u, sc + (dc * (255 - sa) + 127) / 255) << shift;
                    }
                } else {
                    for (int shift = 0; shift < 32; shift += 8) {
                        const unsigned sc = (s >> shift) & 0xFF;
                        const unsigned dc = (row[x] >> shift) & 0xFF;
                        // Without AC_SRC_ALPHA only the constant weighs: out = (sc*c + dc*(255-c)
                        // + 127)/255. With c 128, sc 255 and dc 0 this gives 128.
                        out |= ((sc * constant + dc * (255 - constant) + 127) / 255) << shift;
                    }
                }
                row[x] = out;
            }
        }
    });
    EndDraw(*dst);
    return TRUE;
}

BOOL TransparentBlt(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                    int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, UINT crTransparent)
{
    Dc* dst = FindDc(hdcDest);
    Dc* src = FindDc(hdcSrc);
    // Unlike AlphaBlend, these failures set no last error.
    if (dst == nullptr || src == nullptr || wDest < 0 || hDest < 0 || wSrc < 0 || hSrc < 0) {
        return FALSE;
    }
    Platform::Surface* target = dst->Target();
    if (target == nullptr || src->Target() == nullptr) {
        return FALSE;
    }
    BeginDraw(*src);
    BeginDraw(*dst);
    const BlitGeometry g =
        Geometry(*dst, xoriginDest, yoriginDest, wDest, hDest, src, xoriginSrc, yoriginSrc, wSrc, hSrc);
    // The key is compared only against the source's 24 colour bits.
    const uint32_t key = PixelOf(crTransparent);
    const POINT dstOffset = dst->SurfaceOffset();
    ForEachVisibleRect(*dst, g.dst, [&](const RECT& r) {
        for (int y = r.top; y < r.bottom; ++y) {
            uint32_t* row = target->Row(y);
            for (int x = r.left; x < r.right; ++x) {
                uint32_t s = 0;
                if (ReadSource(*src, SourceFor(g, x - dstOffset.x, y - dstOffset.y), s) &&
                    (s & 0x00FFFFFF) != key) {
                    // A copied pixel gets a zero alpha byte. Pixels that match the key, or fall
                    // outside the source, leave the destination unchanged.
                    row[x] = s & 0x00FFFFFF;
                }
            }
        }
    });
    EndDraw(*dst);
    return TRUE;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return static_cast<COLORREF>(-1);
    }
    const POINT p = dc->ToDevice(x, y);
    // A point outside the visible region fails with -1 before anything is drawn.
    if (!dc->Visible().Contains(p.x, p.y)) {
        return static_cast<COLORREF>(-1);
    }
    BeginDraw(*dc);
    // The pixel is drawn as a 1 x 1 device rectangle. The return value is the given colour with
    // its high byte cleared.
    FillDeviceRect(*dc, RECT{p.x, p.y, p.x + 1, p.y + 1}, color);
    EndDraw(*dc);
    return color & 0x00FFFFFF;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return CLR_INVALID;
    }
    const POINT p = dc->ToDevice(x, y);
    uint32_t pixel = 0;
    if (!dc->Visible().Contains(p.x, p.y)) {
        return CLR_INVALID;
    }
    // BeginDraw pulls a bottom-up DIB section's bits. No EndDraw is needed because nothing is
    // written.
    BeginDraw(*dc);
    if (!ReadSource(*dc, p, pixel)) {
        return CLR_INVALID;
    }
    return ColorOf(pixel);
}
