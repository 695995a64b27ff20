// Images of the resource gallery: straight-alpha RGBA pixels read from the panel's resources
// (PNG through libpng, DIB bitmaps and icons by their documented layout) and written as PNG.
#pragma once

#include "Platform/Resources/ResourceHost.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Gallery {

struct Image
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba; // straight alpha, rows top-down

    // Draws the source rectangle at (x, y) with source-over blending of its alpha.
    void BlendFrom(const Image& source, int sx, int sy, int w, int h, int x, int y);
};

bool DecodePng(const void* bytes, size_t size, Image* image);
// A DIB of 24 or 32 bits per pixel (BITMAPINFOHEADER first); icons carry twice their height.
bool DecodeDib(const uint8_t* bytes, size_t size, bool icon, Image* image);
bool LoadPngResource(UINT id, Image* image);
bool SavePng(const Image& image, const std::string& path);
// Writes png-<id>.png, bitmap-<id>.png and icon-<id>.png for every image of the module; the
// count written, or -1 when one of them cannot be read.
int WriteEveryImage(HMODULE module, const std::string& folder);

} // namespace Gallery
