// PNG files and bytes through libpng: decoding into premultiplied BGRA surfaces, and writing
// surfaces (the screenshots and the gallery).
#include "Platform/Gdi/SurfaceHost.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace Platform {
namespace {

// Deleter that lets the unique_ptr in LoadPng close the file on every return path.
struct FileCloser
{
    void operator()(FILE* f) const { fclose(f); }
};

// Rounds to nearest rather than truncating: c=200, a=128 gives (25600+127)/255 = 100, while a=255
// leaves c unchanged and a=0 gives 0.
uint8_t Premultiply(uint8_t c, uint8_t a)
{
    return static_cast<uint8_t>((c * a + 127) / 255);
}

uint8_t Unpremultiply(uint8_t c, uint8_t a)
{
    // Colour is lost at a=0, so it answers 0; the min clamps values larger than their alpha. The
    // round trip is not exact at partial alpha: c=100, a=128 gives (25500+64)/128 = 199, not 200.
    return a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a));
}

} // namespace

bool DecodePng(const uint8_t* data, size_t size, Surface& out)
{
    // Fewer than 8 bytes cannot hold the PNG signature, so they fail before libpng is called.
    if (data == nullptr || size < 8) {
        return false;
    }
    png_image image;
    // The simplified API needs a zeroed png_image with its version set before any begin call.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Reads the header only, which fills image.width and image.height for the surface below.
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        return false;
    }
    // libpng's simplified reader converts every colour type and depth to 8-bit BGRA; images
    // without an alpha channel come out opaque.
    image.format = PNG_FORMAT_BGRA;
    // An owned surface has stride width*4, exactly one BGRA row, so it serves as libpng's row
    // stride.
    Surface decoded(static_cast<int>(image.width), static_cast<int>(image.height));
    if (!png_image_finish_read(&image, nullptr, decoded.pixels, decoded.stride, nullptr)) {
        // On failure the image is freed here before returning.
        png_image_free(&image);
        return false;
    }
    // libpng delivers straight alpha, so each pixel is premultiplied in place to match Surface's
    // format.
    for (int y = 0; y < decoded.height; ++y) {
        uint8_t* p = reinterpret_cast<uint8_t*>(decoded.Row(y));
        for (int x = 0; x < decoded.width; ++x, p += 4) {
            const uint8_t a = p[3];
            p[0] = Premultiply(p[0], a);
            p[1] = Premultiply(p[1], a);
            p[2] = Premultiply(p[2], a);
        }
    }
    // `out` is assigned only on success, so every failure leaves it as it was.
    out = std::move(decoded);
    return true;
}

bool LoadPng(const std::string& path, Surface& out)
{
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t n;
    // A read error ends the loop just as end of file does; an empty file gives size 0, which fails
    // DecodePng's size check.
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return DecodePng(bytes.data(), bytes.size(), out);
}

bool SavePng(const Surface& surface, const std::string& path, PngAlpha alpha)
{
    // An empty surface has nothing to write and fails.
    if (surface.width <= 0 || surface.height <= 0) {
        return false;
    }
    const bool withAlpha = alpha == PngAlpha::WithAlpha;
    const int channels = withAlpha ? 4 : 3;
    // Rows are tightly packed; the size_t product keeps the byte count from overflowing int.
    std::vector<uint8_t> rows(static_cast<size_t>(surface.width) * surface.height * channels);
    uint8_t* to = rows.data();
    for (int y = 0; y < surface.height; ++y) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(surface.Row(y));
        for (int x = 0; x < surface.width; ++x, p += 4) {
            // Bytes are written in R, G, B order by reading p[2] first, turning BGRA into RGB(A).
            // The opaque path copies the premultiplied bytes as they are.
            const uint8_t a = withAlpha ? p[3] : 255;
            *to++ = withAlpha ? Unpremultiply(p[2], a) : p[2];
            *to++ = withAlpha ? Unpremultiply(p[1], a) : p[1];
            *to++ = withAlpha ? Unpremultiply(p[0], a) : p[0];
            if (withAlpha) {
                *to++ = a;
            }
        }
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(surface.width);
    image.height = static_cast<png_uint_32>(surface.height);
    image.format = withAlpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // The row stride matches the packed buffer; 0 leaves 16-bit conversion off.
    const int ok =
        png_image_write_to_file(&image, path.c_str(), 0, rows.data(), surface.width * channels, nullptr);
    png_image_free(&image);
    return ok != 0;
}

} // namespace Platform
