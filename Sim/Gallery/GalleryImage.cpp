/*
 * Converts the module's image resources into straight-alpha RGBA buffers and writes them as PNG
 * files. PNG resources go through libpng's simplified API. Bitmap and icon resources are DIBs read
 * by hand, turned into top-down rows and swapped from BGR to RGB. WriteEveryImage walks the
 * module's resource records, picks the decoder by resource type and saves each result, stopping at
 * the first failure.
 */
#include "Sim/Gallery/GalleryImage.h"

#include <png.h>

#include <cstring>

namespace Gallery {

void Image::BlendFrom(const Image& source, int sx, int sy, int w, int h, int x, int y)
{
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const int dx = x + col, dy = y + row;
            // Only the destination is clipped; source coordinates are not checked, so the source
            // rectangle must lie inside source.
            if (dx < 0 || dy < 0 || dx >= width || dy >= height) {
                continue;
            }
            const uint8_t* s = &source.rgba[(size_t(sy + row) * source.width + sx + col) * 4];
            uint8_t* d = &rgba[(size_t(dy) * width + dx) * 4];
            const unsigned a = s[3];
            for (int c = 0; c < 3; ++c) {
                // The +127 rounds to nearest: s=255, d=0, a=128 gives (32640+127)/255 = 128.
                d[c] = uint8_t((s[c] * a + d[c] * (255 - a) + 127) / 255);
            }
            // Source-over alpha: a plus the destination alpha scaled by (255 - a), so an opaque
            // destination stays at 255.
            d[3] = uint8_t(a + (d[3] * (255 - a) + 127) / 255);
        }
    }
}

bool DecodePng(const void* bytes, size_t size, Image* image)
{
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes, size)) {
        return false;
    }
    // The format must be set between begin and finish so that PNG_IMAGE_SIZE gives width*height*4
    // bytes.
    png.format = PNG_FORMAT_RGBA;
    image->width = int(png.width);
    image->height = int(png.height);
    image->rgba.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr) != 0;
}

bool DecodeDib(const uint8_t* bytes, size_t size, bool icon, Image* image)
{
    // 40 bytes is the BITMAPINFOHEADER size, and every field read below lies within it.
    if (size < 40) {
        return false;
    }
    int32_t width, height;
    uint16_t bits;
    uint32_t headerSize;
    std::memcpy(&headerSize, bytes, 4);
    std::memcpy(&width, bytes + 4, 4);
    std::memcpy(&height, bytes + 8, 4);
    std::memcpy(&bits, bytes + 14, 2);
    if (icon) {
        height /= 2; // the colour image and the mask below it
    }
    const bool bottomUp = height > 0;
    height = bottomUp ? height : -height;
    if (headerSize < 40 || width <= 0 || height <= 0 || width > 4096 || height > 4096 ||
        (bits != 24 && bits != 32)) {
        return false;
    }
    // Rows are padded to 4 bytes: width 3 at 24 bits is 9 bytes, rounded up to 12.
    const size_t stride = (size_t(width) * bits / 8 + 3) & ~size_t(3);
    // Pixel rows are read straight after the header, so the header plus every row must fit in
    // size.
    if (headerSize + stride * height > size) {
        return false;
    }
    image->width = width;
    image->height = height;
    image->rgba.assign(size_t(width) * height * 4, 255);
    for (int y = 0; y < height; ++y) {
        // A bottom-up DIB stores the last row first, so output row y reads stored row height-1-y.
        const uint8_t* row = bytes + headerSize + stride * (bottomUp ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + x * (bits / 8);
            uint8_t* d = &image->rgba[(size_t(y) * width + x) * 4];
            // DIB pixels are BGR(A); a 24-bit pixel gets alpha 255.
            d[0] = p[2];
            d[1] = p[1];
            d[2] = p[0];
            d[3] = bits == 32 ? p[3] : 255;
        }
    }
    return true;
}

bool LoadPngResource(UINT id, Image* image)
{
    // A null module searches the running executable.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), L"PNG_0420");
    if (!found) {
        return false;
    }
    return DecodePng(LockResource(LoadResource(nullptr, found)), SizeofResource(nullptr, found), image);
}

bool SavePng(const Image& image, const std::string& path)
{
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
}

int WriteEveryImage(HMODULE module, const std::string& folder)
{
    int written = 0;
    for (const Platform::ResourceRecord& record : Platform::ResourceRecords(module)) {
        // Resources named by a string are skipped; only numeric ids form a file name.
        if (!record.name.isId) {
            continue;
        }
        const std::string id = std::to_string(record.name.id);
        Image image;
        std::string name;
        if (!record.type.isId && record.type.text == u"PNG_0420") {
            name = "png-" + id;
            if (!DecodePng(record.data, record.size, &image)) {
                return -1;
            }
        } else if (record.type.isId && (record.type.id == 2 || record.type.id == 3)) {
            const bool icon = record.type.id == 3;
            name = (icon ? "icon-" : "bitmap-") + id;
            if (!DecodeDib(record.data, record.size, icon, &image)) {
                return -1;
            }
        } else {
            continue;
        }
        // A failed save returns -1 even though earlier files were already written.
        if (!SavePng(image, folder + "/" + name + ".png")) {
            return -1;
        }
        ++written;
    }
    return written;
}

} // namespace Gallery
