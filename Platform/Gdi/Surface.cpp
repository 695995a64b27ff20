// Pixel surfaces: owned or wrapped 32-bpp premultiplied BGRA memory.
#include "Platform/Gdi/SurfaceHost.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Platform {

Surface::Surface(int w, int h)
{
    // Resize allocates zeroed, owned pixels.
    Resize(w, h);
}

Surface::Surface(int w, int h, int rowStride, uint8_t* bits)
    : width(w), height(h), stride(rowStride), pixels(bits)
{
}

Surface::Surface(Surface&& other) noexcept
{
    *this = std::move(other);
}

Surface& Surface::operator=(Surface&& other) noexcept
{
    // The guard keeps a self-move from emptying the surface.
    if (this != &other) {
        // The source is left as an empty 0x0 surface with null pixels.
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        stride = std::exchange(other.stride, 0);
        pixels = std::exchange(other.pixels, nullptr);
        // Moving the vector keeps its buffer, so `pixels` stays valid for owned surfaces.
        storage_ = std::move(other.storage_);
        // Clearing makes the moved-from vector empty for certain, matching its zeroed fields.
        other.storage_.clear();
    }
    return *this;
}

void Surface::Resize(int w, int h)
{
    // Negative sizes clamp to 0, and a zero area leaves pixels null.
    width = std::max(w, 0);
    height = std::max(h, 0);
    stride = width * 4;
    storage_.assign(static_cast<size_t>(stride) * height, 0);
    pixels = storage_.empty() ? nullptr : storage_.data();
}

uint32_t Surface::Pixel(int x, int y) const
{
    // Reads outside the surface answer 0, and SetPixel ignores writes outside it.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return 0;
    }
    return Row(y)[x];
}

void Surface::SetPixel(int x, int y, uint32_t argb)
{
    if (x >= 0 && y >= 0 && x < width && y < height) {
        Row(y)[x] = argb;
    }
}

void Surface::Fill(uint32_t argb)
{
    for (int y = 0; y < height; ++y) {
        std::fill_n(Row(y), width, argb);
    }
}

void CopySurface(Surface& dst, int x, int y, const Surface& src, bool opaque)
{
    // Clips to the overlap of src and dst; when there is none, x1 <= x0 or y1 <= y0 and nothing is
    // copied. Example: x=-3, src.width=10, dst.width=5 gives x0=0 and x1=5, and row reads start at
    // src column 3.
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + src.width, dst.width);
    const int y1 = std::min(y + src.height, dst.height);
    for (int row = y0; row < y1; ++row) {
        const uint32_t* from = src.Row(row - y) + (x0 - x);
        uint32_t* to = dst.Row(row) + x0;
        for (int col = x0; col < x1; ++col) {
            *to++ = opaque ? (*from++ | 0xFF000000u) : *from++;
        }
    }
}

} // namespace Platform
