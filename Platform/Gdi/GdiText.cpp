// Text with the DC's font: metrics and extents, TextOutW/ExtTextOutW, and user32's DrawTextW
// with the layout flags the panel and the dialogs use. Glyphs are drawn through a coverage mask
// in the text colour; an opaque background fills the text cells with the background colour.
#include "Platform/Gdi/FontMap.h"
#include "Platform/Gdi/GdiRaster.h"

#include <algorithm>
#include <optional>
#include <vector>

using namespace Platform::Gdi;

namespace {

// A DC with no font selected uses a fallback built once: height 16, bold, and every other field
// zero.
const LOGFONTW& FontOf(const Dc& dc)
{
    static const LOGFONTW fallback = [] {
        LOGFONTW log{};
        log.lfHeight = 16;
        log.lfWeight = FW_BOLD;
        return log;
    }();
    return dc.state.font != nullptr ? dc.state.font->log : fallback;
}

// Draws one line of text with the top of its cell at device (x, top), clipped to `clip`
// (device coordinates) when given; `underlineAt` marks a prefix character.
void DrawLineOfText(Dc& dc, const std::u16string& text, int x, int top, const std::optional<RECT>& clip,
                    int underlineAt = -1)
{
    const FontRequest request = SpecOf(FontOf(dc), text);
    const FontMetrics metrics = MetricsOf(request);
    const int width = TextWidth(request, text);
    // The cell spans the advance width and the font height below top. An opaque background fills
    // it, clipped when a clip is given, even when the text is empty.
    RECT cell{x, top, x + width, top + metrics.height};
    if (clip) {
        cell = IntersectRects(cell, *clip);
    }
    if (dc.state.bkMode == OPAQUE) {
        FillDeviceRect(dc, cell, dc.state.bkColor);
    }
    if (text.empty()) {
        return;
    }
    // Glyphs may reach beyond their advance (italics, overhangs): the mask is wider than the cell.
    const int slack = static_cast<int>(request.emPixels / 2) + 2;
    RECT box{x - slack, top, x + width + slack, top + metrics.height};
    if (clip) {
        box = IntersectRects(box, *clip);
    }
    if (RectEmpty(box)) {
        return;
    }
    Mask mask;
    mask.box = box;
    // The mask takes cairo's padded A8 stride, so cairo renders straight into mask.coverage and
    // Mask::At reads it with the same stride.
    mask.stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, box.right - box.left);
    mask.coverage.assign(static_cast<size_t>(mask.stride) * (box.bottom - box.top), 0);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        mask.coverage.data(), CAIRO_FORMAT_A8, box.right - box.left, box.bottom - box.top, mask.stride);
    cairo_t* cr = cairo_create(surface);
    // Unlike CairoMask in the shapes code, this context does not turn antialiasing off. PaintMask
    // blends any partial coverage.
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // The baseline sits ascent pixels below the cell's top, with both positions taken relative to
    // the box.
    ShowText(cr, request, text, x - box.left, top + metrics.ascent - box.top);
    if (underlineAt >= 0 && underlineAt < static_cast<int>(text.size())) {
        const int before = TextWidth(request, text.substr(0, static_cast<size_t>(underlineAt)));
        const int own = TextWidth(request, text.substr(static_cast<size_t>(underlineAt), 1));
        // The underline is one pixel high and sits one pixel below the baseline. It starts after
        // the text before the marked character and is as wide as that character's advance.
        cairo_rectangle(cr, x + before - box.left, top + metrics.ascent + 1 - box.top, own, 1);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    // Text always paints with a plain copy in the text colour, whatever the DC's raster operation.
    PaintMask(dc, mask, dc.state.textColor, R2_COPYPEN);
}

// Removes the '&' prefix marks: "&&" is one '&'; the character after a single '&' is underlined.
std::u16string StripPrefixes(const std::u16string& text, int& underlineAt)
{
    // "&File && Exit" becomes "File & Exit" with underlineAt 0. A lone '&' at the end is kept.
    // When there are several single marks, only the last one counts.
    std::u16string out;
    underlineAt = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&') {
                underlineAt = static_cast<int>(out.size());
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::u16string> BreakLines(const FontRequest& request, const std::u16string& text, UINT format,
                                       int width)
{
    std::vector<std::u16string> lines;
    if (format & DT_SINGLELINE) {
        lines.push_back(text);
        return lines;
    }
    std::u16string current;
    auto flush = [&] {
        lines.push_back(current);
        current.clear();
    };
    // CR, LF and CR LF each end a line. The final flush always adds the current line, so empty
    // text gives one empty line and a trailing newline gives an empty last line.
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
            flush();
            continue;
        }
        current.push_back(c);
        // Width is measured after each added character. If "ab cd" fits but "ab cde" does not,
        // "ab" is flushed, the space is dropped and "cde" continues. A space at index 0 does not
        // count as a break point.
        if ((format & DT_WORDBREAK) && TextWidth(request, current) > width) {
            // Break at the last space; a word longer than the line stays whole unless editing.
            const size_t space = current.find_last_of(u' ', current.size() - 1);
            if (space != std::u16string::npos && space > 0) {
                std::u16string rest = current.substr(space + 1);
                current.resize(space);
                flush();
                current = rest;
            } else if (format & DT_EDITCONTROL && current.size() > 1) {
                // With DT_EDITCONTROL only the character that overflowed moves to the next line.
                std::u16string rest(1, current.back());
                current.pop_back();
                flush();
                current = rest;
            }
        }
    }
    flush();
    return lines;
}

std::u16string WithEllipsis(const FontRequest& request, const std::u16string& line, int width)
{
    if (TextWidth(request, line) <= width) {
        return line;
    }
    std::u16string head = line;
    // Characters are dropped from the end until the text plus "..." fits. If nothing fits, "..."
    // alone is returned, even when it is wider than width.
    while (!head.empty() && TextWidth(request, head + u"...") > width) {
        head.pop_back();
    }
    return head + u"...";
}

} // namespace

BOOL GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || lptm == nullptr) {
        return FALSE;
    }
    const LOGFONTW& log = FontOf(*dc);
    // Metrics come from a request with no text, so they depend on the font alone.
    const FontRequest request = SpecOf(log, std::u16string());
    const FontMetrics metrics = MetricsOf(request);
    *lptm = TEXTMETRICW{};
    lptm->tmHeight = metrics.height;
    lptm->tmAscent = metrics.ascent;
    lptm->tmDescent = metrics.descent;
    lptm->tmInternalLeading = metrics.internalLeading;
    lptm->tmExternalLeading = metrics.externalLeading;
    lptm->tmAveCharWidth = metrics.averageWidth;
    lptm->tmMaxCharWidth = metrics.maxWidth;
    // A weight of 0 is reported as FW_NORMAL.
    lptm->tmWeight = log.lfWeight == 0 ? FW_NORMAL : log.lfWeight;
    lptm->tmDigitizedAspectX = 96;
    lptm->tmDigitizedAspectY = 96;
    lptm->tmFirstChar = 0x20;
    lptm->tmLastChar = 0xFFFC;
    lptm->tmDefaultChar = 0x1F;
    lptm->tmBreakChar = 0x20;
    lptm->tmItalic = log.lfItalic;
    lptm->tmUnderlined = log.lfUnderline;
    lptm->tmStruckOut = log.lfStrikeOut;
    // TMPF_FIXED_PITCH set means variable pitch; TMPF_VECTOR | TMPF_TRUETYPE.
    lptm->tmPitchAndFamily =
        static_cast<BYTE>((request.family == "Liberation Mono" ? 0 : 1) | 0x2 | 0x4 | FF_SWISS);
    // DEFAULT_CHARSET is reported as ANSI_CHARSET.
    lptm->tmCharSet = log.lfCharSet == DEFAULT_CHARSET ? ANSI_CHARSET : log.lfCharSet;
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || psizl == nullptr || c < 0 || (lpString == nullptr && c > 0)) {
        return FALSE;
    }
    const std::u16string text = FromWide(lpString, c);
    const FontRequest request = SpecOf(FontOf(*dc), text);
    // cx is the advance width and cy the font height. A zero count with a null string measures the
    // empty string.
    psizl->cx = TextWidth(request, text);
    psizl->cy = MetricsOf(request).height;
    return TRUE;
}

int GetTextFaceW(HDC hdc, int c, LPWSTR lpName)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return 0;
    }
    const LOGFONTW& log = FontOf(*dc);
    int length = 0;
    while (length < LF_FACESIZE && log.lfFaceName[length] != 0) {
        ++length;
    }
    // A null buffer asks for the size needed, terminator included. Otherwise at most c - 1
    // characters are copied and the count without the terminator is returned: a 5-character face
    // with c = 3 copies 2 and returns 2.
    if (lpName == nullptr) {
        return length + 1;
    }
    if (c <= 0) {
        return 0;
    }
    const int copied = std::min(length, c - 1);
    std::copy_n(log.lfFaceName, copied, lpName);
    lpName[copied] = 0;
    return copied;
}

// The per-character spacing array, the last parameter, is not used, so glyphs keep their own
// advances.
BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c,
                 const INT*)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || (lpString == nullptr && c > 0)) {
        return FALSE;
    }
    const std::u16string text = FromWide(lpString, static_cast<int>(c));
    const FontRequest request = SpecOf(FontOf(*dc), text);
    const FontMetrics metrics = MetricsOf(request);
    const int width = TextWidth(request, text);
    const UINT align = dc->state.textAlign;
    POINT origin{x, y};
    // With TA_UPDATECP the x and y arguments are ignored and the current position is the origin.
    if (align & TA_UPDATECP) {
        origin = dc->state.position;
    }
    int left = origin.x;
    // Masking with TA_CENTER keeps all the horizontal alignment bits, so the switch sees TA_LEFT,
    // TA_RIGHT or TA_CENTER.
    switch (align & TA_CENTER) {
    case TA_RIGHT:
        left -= width;
        break;
    case TA_CENTER:
        left -= width / 2;
        break;
    default:
        break;
    }
    int top = origin.y;
    // Masking with TA_BASELINE keeps the vertical bits. With TA_BASELINE, y = 100 and an ascent of
    // 12, the cell's top is 88.
    switch (align & TA_BASELINE) {
    case TA_BASELINE:
        top -= metrics.ascent;
        break;
    case TA_BOTTOM:
        top -= metrics.height;
        break;
    default:
        break;
    }
    // Alignment is worked out in logical units, and only the resulting top-left corner is mapped
    // to the device.
    const POINT device = dc->ToDevice(left, top);
    std::optional<RECT> clip;
    BeginDraw(*dc);
    if (lprect != nullptr) {
        // The rectangle's corners are mapped as given, without reordering. ETO_OPAQUE fills it
        // before the text, and ETO_CLIPPED clips the text to it.
        const POINT a = dc->ToDevice(lprect->left, lprect->top);
        const POINT b = dc->ToDevice(lprect->right, lprect->bottom);
        const RECT r{a.x, a.y, b.x, b.y};
        if (options & ETO_OPAQUE) {
            FillDeviceRect(*dc, r, dc->state.bkColor);
        }
        if (options & ETO_CLIPPED) {
            clip = r;
        }
    }
    DrawLineOfText(*dc, text, device.x, device.y, clip);
    EndDraw(*dc);
    if (align & TA_UPDATECP) {
        // The current position moves by the text width in logical units. It moves leftwards only
        // for right alignment; centred text moves it rightwards.
        dc->state.position.x += (align & TA_CENTER) == TA_RIGHT ? -width : width;
    }
    return TRUE;
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c)
{
    // A negative count is rejected before it is converted to UINT, where it would become a huge
    // length.
    if (c < 0) {
        return FALSE;
    }
    return ExtTextOutW(hdc, x, y, 0, nullptr, lpString, static_cast<UINT>(c), nullptr);
}

int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || lprc == nullptr || lpchText == nullptr) {
        return 0;
    }
    std::u16string text = FromWide(lpchText, cchText);
    int underlineAt = -1;
    // Prefixes are stripped before tabs are expanded. DT_HIDEPREFIX still removes the marks but
    // draws no underline.
    if (!(format & DT_NOPREFIX)) {
        text = StripPrefixes(text, underlineAt);
        if (format & DT_HIDEPREFIX) {
            underlineAt = -1;
        }
    }
    if (format & DT_EXPANDTABS) {
        std::u16string expanded;
        for (char16_t ch : text) {
            if (ch == u'\t') {
                // Tab stops fall every 8 characters, counted over the whole text rather than per
                // line: "ab\tc" becomes "ab", six spaces and "c".
                expanded.append(8 - expanded.size() % 8, u' ');
            } else {
                expanded.push_back(ch);
            }
        }
        text = expanded;
    }
    const FontRequest request = SpecOf(FontOf(*dc), text);
    const FontMetrics metrics = MetricsOf(request);
    const int rectWidth = lprc->right - lprc->left;
    const int rectHeight = lprc->bottom - lprc->top;
    std::vector<std::u16string> lines = BreakLines(request, text, format, rectWidth);
    // All three ellipsis styles shorten each broken line at its end.
    if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS)) {
        for (std::u16string& line : lines) {
            line = WithEllipsis(request, line, rectWidth);
        }
    }
    // The calculated width comes from the widest line, and the height is the line count times the
    // font height.
    int widest = 0;
    for (const std::u16string& line : lines) {
        widest = std::max(widest, TextWidth(request, line));
    }
    const int lineHeight = metrics.height;
    const int height = lineHeight * static_cast<int>(lines.size());
    if (format & DT_CALCRECT) {
        // The rectangle grows or shrinks to the text; nothing is drawn.
        lprc->right = lprc->left + widest;
        lprc->bottom = lprc->top + height;
        return height;
    }
    int top = lprc->top;
    // Vertical placement applies only with DT_SINGLELINE. A 30-pixel rectangle and a 16-pixel line
    // give top + 7 with DT_VCENTER.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) {
            top = lprc->top + (rectHeight - lineHeight) / 2;
        } else if (format & DT_BOTTOM) {
            top = lprc->bottom - lineHeight;
        }
    }
    std::optional<RECT> clip;
    // Unless DT_NOCLIP is set, text and opaque backgrounds are clipped to the rectangle mapped to
    // device coordinates.
    if (!(format & DT_NOCLIP)) {
        const POINT a = dc->ToDevice(lprc->left, lprc->top);
        const POINT b = dc->ToDevice(lprc->right, lprc->bottom);
        clip = RECT{a.x, a.y, b.x, b.y};
    }
    BeginDraw(*dc);
    int lineTop = top;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int width = TextWidth(request, lines[i]);
        int left = lprc->left;
        // Horizontal alignment is computed per line, from that line's own width.
        if (format & DT_CENTER) {
            left = lprc->left + (rectWidth - width) / 2;
        } else if (format & DT_RIGHT) {
            left = lprc->right - width;
        }
        const POINT device = dc->ToDevice(left, lineTop);
        // Only the first line carries the prefix underline, since underlineAt indexes the text
        // before line breaking.
        DrawLineOfText(*dc, lines[i], device.x, device.y, clip, i == 0 ? underlineAt : -1);
        lineTop += lineHeight;
    }
    EndDraw(*dc);
    // With DT_VCENTER or DT_BOTTOM the answer is the offset from the top to the text's bottom.
    if (format & (DT_VCENTER | DT_BOTTOM)) {
        // With a top offset of 7 and one 16-pixel line, this returns 23.
        return top - lprc->top + height;
    }
    return height;
}
