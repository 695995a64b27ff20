// What the host's GDI+ keeps behind its wrapper classes: image pixels (premultiplied BGRA
// surfaces) and the surface a Graphics draws on.
#pragma once

#include "Platform/Gdi/GdiObjects.h"
#include "Platform/Win32/GdiPlus.h"

namespace Platform::Gdi {

struct PlusImageData
{
    Platform::Surface surface;
    Gdiplus::PixelFormat format = PixelFormat32bppARGB;
    IStream* stream = nullptr; // kept referenced while the image lives, as GDI+ does
};

// A Graphics draws on a DC's surface (at its origin, within what the DC may draw on) or on an
// image's surface.
struct PlusTarget
{
    HDC dc = nullptr;
    Gdiplus::Image* image = nullptr;
};

// Whether GdiplusStartup has run and GdiplusShutdown has not ended it.
bool PlusStarted();

// Font sizes: the em in pixels at 96 dots per inch.
double EmPixels(double size, Gdiplus::Unit unit);

} // namespace Platform::Gdi
