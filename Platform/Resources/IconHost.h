// Host-only: the pixels of an icon made by LoadIconW/LoadImageW, for the window system to draw
// (DrawIconEx, a static control's icon, a window's class icon).
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <cstdint>
#include <vector>

namespace Platform {

struct IconPixels
{
    int width = 0;
    int height = 0;
    std::vector<uint32_t> bgra; // premultiplied alpha, rows top-down, as GDI's surfaces hold them
};

// The icon's pixels, or null when hIcon is not a live icon.
const IconPixels* FindIcon(HICON hIcon);

} // namespace Platform
