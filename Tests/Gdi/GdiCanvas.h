// A 32-bpp top-down DIB section selected into a memory DC: what GDI draws is read straight from
// its bits.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

// Owns a 32-bpp DIB section selected into its own memory DC, so tests draw through dc() and read
// pixels straight from bits(). Copying is deleted because the destructor releases both handles,
// and a copy would release them twice.
class GdiCanvas
{
public:
    GdiCanvas(int width, int height, bool bottomUp = false) : width_(width), height_(height)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height gives top-down rows, with row 0 at the top of bits_; a positive height
        // stores rows bottom-up, which At undoes.
        info.bmiHeader.biHeight = bottomUp ? height : -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bits_ = static_cast<uint32_t*>(bits);
        dc_ = CreateCompatibleDC(nullptr);
        // The DC's original bitmap is kept in old_ so the destructor can select it back; GDI will
        // not delete a bitmap that is still selected into a DC.
        old_ = SelectObject(dc_, bitmap_);
        bottomUp_ = bottomUp;
    }
    ~GdiCanvas()
    {
        // The order matters: deselect the DIB first, then delete the DC, then delete the bitmap
        // once nothing holds it.
        SelectObject(dc_, old_);
        DeleteDC(dc_);
        DeleteObject(bitmap_);
    }
    GdiCanvas(const GdiCanvas&) = delete;
    GdiCanvas& operator=(const GdiCanvas&) = delete;

    HDC dc() const { return dc_; }
    HBITMAP bitmap() const { return bitmap_; }
    uint32_t* bits() const { return bits_; }
    // The pixel at (x, y) counted from the top, 0xAARRGGBB.
    uint32_t At(int x, int y) const { return bits_[(bottomUp_ ? height_ - 1 - y : y) * width_ + x]; }
    // Masks off the alpha byte, which GDI fills leave at zero, so comparisons check colour alone.
    uint32_t Rgb(int x, int y) const { return At(x, y) & 0x00FFFFFF; }
    void Clear(COLORREF color)
    {
        HBRUSH brush = CreateSolidBrush(color);
        RECT all{0, 0, width_, height_};
        FillRect(dc_, &all, brush);
        DeleteObject(brush);
    }
    // The smallest rectangle holding every pixel that differs from `background` (empty if none).
    RECT Changed(COLORREF background) const
    {
        // COLORREF is 0x00BBGGRR, but the pixels are 0x00RRGGBB, so red and blue swap places:
        // RGB(255, 0, 0) = 0x0000FF becomes 0xFF0000.
        const uint32_t bg = ((background & 0xFF) << 16) | (background & 0xFF00) | ((background >> 16) & 0xFF);
        // Starts inverted (left = width, right = 0), so the first differing pixel sets all four
        // edges. If no pixel differs, left stays at or past right, which is an empty rectangle.
        RECT box{width_, height_, 0, 0};
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                if (Rgb(x, y) != bg) {
                    box.left = x < box.left ? x : box.left;
                    box.top = y < box.top ? y : box.top;
                    box.right = x + 1 > box.right ? x + 1 : box.right;
                    box.bottom = y + 1 > box.bottom ? y + 1 : box.bottom;
                }
            }
        }
        return box;
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_;
    int height_;
    bool bottomUp_ = false;
    HBITMAP bitmap_ = nullptr;
    uint32_t* bits_ = nullptr;
    HDC dc_ = nullptr;
    HGDIOBJ old_ = nullptr;
};
