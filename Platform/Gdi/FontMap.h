// Fonts on the host: the Windows face names the panel uses mapped to metric-compatible free
// fonts, and the measuring and drawing of UTF-16 text with cairo and FreeType/fontconfig.
#pragma once

#include "Platform/Win32/Windows.h"

#include <cairo.h>

#include <string>

namespace Platform::Gdi {

// The host family for a Windows face name; `known` tells whether Windows would have the face
// (GDI+ FontFamily fails for an unknown name; GDI's font mapper substitutes one).
std::string HostFamily(const std::u16string& face, BYTE charset, bool* known = nullptr);

// A font ready to draw: family, size of the em in pixels, style.
struct FontRequest
{
    std::string family;
    double emPixels = 12;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    bool antialias = true;
};

// From a GDI LOGFONT (heights in pixels: negative the em, positive the cell). Text in Japanese
// is drawn with the CJK face, as Windows links one to the Western faces.
FontRequest SpecOf(const LOGFONTW& log, const std::u16string& text);

struct FontMetrics
{
    int ascent = 0;
    int descent = 0;
    int height = 0;          // ascent + descent
    int internalLeading = 0; // height - em
    int externalLeading = 0;
    int averageWidth = 0;
    int maxWidth = 0;
};
FontMetrics MetricsOf(const FontRequest& request);
// Advance width of the text in pixels (whole pixels, as hinted metrics give them).
int TextWidth(const FontRequest& request, const std::u16string& text);
// Sets the font on a cairo context (its current source paints the glyphs).
void SelectFont(cairo_t* cr, const FontRequest& request);
// Draws the text with its baseline at (x, y) in the context's user space.
void ShowText(cairo_t* cr, const FontRequest& request, const std::u16string& text, double x, double y);

std::string ToUtf8(const std::u16string& text);
std::u16string FromWide(const WCHAR* text, int length); // length < 0: up to the terminator
bool HasCjk(const std::u16string& text);

} // namespace Platform::Gdi
