// GDI+ drawing with cairo on a DC's surface or an image's: anti-aliased or aliased geometry with
// pixel centres at whole coordinates (GDI+'s default pixel offset), premultiplied source-over
// compositing, text laid out in a rectangle by a string format, and images (cells) copied or
// scaled.
#include "Platform/Gdi/FontMap.h"
#include "Platform/Gdi/GdiPlusPrivate.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace Gdiplus;
using namespace Platform::Gdi;

namespace {

// Splits ARGB into straight channels, which cairo premultiplies itself. 0x80FF0000 gives red 1.0,
// green and blue 0, and alpha 128 / 255, about 0.502.
void SetSource(cairo_t* cr, ARGB color)
{
    cairo_set_source_rgba(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                          (color & 0xFF) / 255.0, (color >> 24) / 255.0);
}

// Chooses where Run places whole coordinates: Geometry shifts the origin by half a pixel and
// Pixels does not.
enum class Space
{
    Geometry, // pixel centres at whole coordinates
    Pixels,   // whole coordinates at pixel corners (images, glyph origins)
};

// Runs a drawing operation on the target with its clip and origin. Fails when the target is
// gone (a deleted DC).
Status Run(const PlusTarget& target, SmoothingMode smoothing, Space space,
           const std::function<void(cairo_t*)>& op)
{
    Platform::Surface* surface = nullptr;
    Dc* dc = nullptr;
    Region clip;
    double ox = 0;
    double oy = 0;
    // The DC is looked up again on every call, so a DC deleted after the Graphics was made answers
    // Win32Error here.
    if (target.dc != nullptr) {
        dc = FindDc(target.dc);
        if (dc == nullptr) {
            return Win32Error;
        }
        surface = dc->Target();
        // A DC whose Target is null answers Ok and draws nothing.
        if (surface == nullptr) {
            return Ok;
        }
        // BeginDraw brings a bottom-up DIB section's bits into the surface before cairo touches
        // it. EndDraw below writes them back.
        BeginDraw(*dc);
        const POINT offset = dc->SurfaceOffset();
        // Visible is in device coordinates. Shifting it by SurfaceOffset puts it in surface
        // coordinates, which cairo uses before the translate below.
        clip = dc->Visible();
        clip.Offset(offset.x, offset.y);
        // Logical (0,0) lands at the surface offset plus its device position. A window origin of
        // (10, 0), no viewport origin and a surface offset of (5, 5) give ox = -5 and oy = 5.
        const POINT zero = dc->ToDevice(0, 0);
        ox = offset.x + zero.x;
        oy = offset.y + zero.y;
    } else if (target.image != nullptr) {
        // An image target draws on its own pixels, clipped only to the image's bounds.
        surface = &target.image->HostData()->surface;
        clip = Region(RECT{0, 0, surface->width, surface->height});
    }
    if (surface == nullptr || surface->width == 0 || surface->height == 0) {
        return Ok;
    }
    // cairo draws straight into the surface's pixel memory using its stride. The wrapper is
    // destroyed before Run returns.
    cairo_surface_t* cs = cairo_image_surface_create_for_data(
        surface->pixels, CAIRO_FORMAT_ARGB32, surface->width, surface->height, surface->stride);
    cairo_t* cr = cairo_create(cs);
    // All clip rectangles go into one path, so cairo_clip keeps their union. An empty region
    // leaves an empty path and clips everything away.
    for (const RECT& r : clip.Rects()) {
        cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
    cairo_clip(cr);
    // Only AntiAlias and HighQuality smooth; every other mode, Default included, draws aliased.
    const bool smooth = smoothing == SmoothingModeAntiAlias || smoothing == SmoothingModeHighQuality;
    cairo_set_antialias(cr, smooth ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_translate(cr, ox, oy);
    if (space == Space::Geometry) {
        // The half-pixel shift puts coordinate (3, 3) at the centre of pixel (3, 3), not its
        // top-left corner.
        cairo_translate(cr, 0.5, 0.5);
    }
    op(cr);
    cairo_destroy(cr);
    // The context is destroyed and the surface flushed before EndDraw, so every pixel write is in
    // memory when EndDraw copies it back.
    cairo_surface_flush(cs);
    cairo_surface_destroy(cs);
    if (dc != nullptr) {
        EndDraw(*dc);
    }
    return Ok;
}

// Moves to the first point and draws a line to each later one. points[0] is read unconditionally;
// every caller checks for at least two points first.
void Polyline(cairo_t* cr, const PointF* points, INT count, bool closed)
{
    cairo_move_to(cr, points[0].X, points[0].Y);
    for (INT i = 1; i < count; ++i) {
        cairo_line_to(cr, points[i].X, points[i].Y);
    }
    if (closed) {
        cairo_close_path(cr);
    }
}

// Converts each point in turn; a count of zero or less yields an empty vector.
std::vector<PointF> ToFloat(const Point* points, INT count)
{
    std::vector<PointF> out;
    for (INT i = 0; i < count; ++i) {
        out.emplace_back(static_cast<REAL>(points[i].X), static_cast<REAL>(points[i].Y));
    }
    return out;
}

// Any negative length is passed on as -1, the null-terminated form.
std::u16string Text(const WCHAR* string, INT length)
{
    return FromWide(string, length < 0 ? -1 : length);
}

// The family name ends at its first zero character. Text containing CJK characters uses one fixed
// family, whatever the font's own family is.
FontRequest SpecOfFont(const Gdiplus::Font& font, const std::u16string& text)
{
    FontRequest request;
    std::u16string name;
    for (WCHAR c : font.HostFamilyName()) {
        if (c == 0) {
            break;
        }
        name.push_back(static_cast<char16_t>(c));
    }
    request.family =
        HasCjk(text) ? HostFamily(u"MS UI Gothic", DEFAULT_CHARSET) : HostFamily(name, DEFAULT_CHARSET);
    request.emPixels = font.HostEmPixels();
    request.bold = (font.GetStyle() & FontStyleBold) != 0;
    request.italic = (font.GetStyle() & FontStyleItalic) != 0;
    request.underline = (font.GetStyle() & FontStyleUnderline) != 0;
    request.strikeOut = (font.GetStyle() & FontStyleStrikeout) != 0;
    return request;
}

// lefts holds one left edge per entry in lines. top is the first line's top, ascent the distance
// from a line's top to its baseline, and width the widest line's width.
struct Layout
{
    std::vector<std::u16string> lines;
    std::vector<double> lefts;
    double top = 0;
    double lineHeight = 0;
    double ascent = 0;
    double width = 0;
};

// Lines of text placed in the layout rectangle by the format (a zero width or height does not
// limit or align on that axis).
Layout LayOut(const FontRequest& request, const std::u16string& text, const RectF& rect,
              const StringFormat* format)
{
    // A null format falls back to a default-constructed StringFormat.
    const StringFormat defaults;
    const StringFormat& f = format != nullptr ? *format : defaults;
    const FontMetrics metrics = MetricsOf(request);
    Layout layout;
    // Lines are spaced by the font height plus its external leading.
    layout.lineHeight = metrics.height + metrics.externalLeading;
    layout.ascent = metrics.ascent;
    // Wrapping needs a positive width. In a zero-width rectangle, each newline-separated line is
    // laid out whole.
    const bool wrap = !(f.GetFormatFlags() & StringFormatFlagsNoWrap) && rect.Width > 0;
    std::u16string current;
    auto flush = [&] {
        layout.lines.push_back(current);
        current.clear();
    };
    for (char16_t c : text) {
        // A newline ends the current line, even an empty one. Carriage returns are dropped, so
        // "\r\n" is a single break.
        if (c == u'\n') {
            flush();
            continue;
        }
        if (c == u'\r') {
            continue;
        }
        current.push_back(c);
        // When the line grows wider than the rectangle, it breaks at its last space. The text
        // before the space goes out as a line and the text after it starts the next. With no
        // space, or a space only at index 0, the line keeps growing past the width.
        if (wrap && TextWidth(request, current) > rect.Width) {
            const size_t space = current.find_last_of(u' ');
            if (space != std::u16string::npos && space > 0) {
                std::u16string rest = current.substr(space + 1);
                current.resize(space);
                flush();
                current = rest;
            }
        }
    }
    // The final flush always adds a line, so empty text gives one empty line and text ending in a
    // newline gives an empty last line.
    flush();
    const StringTrimming trimming = f.GetTrimming();
    // All three ellipsis trimmings are handled alike, by cutting single characters.
    const bool ellipsis = trimming == StringTrimmingEllipsisCharacter ||
                          trimming == StringTrimmingEllipsisWord || trimming == StringTrimmingEllipsisPath;
    for (std::u16string& line : layout.lines) {
        if (ellipsis && rect.Width > 0 && TextWidth(request, line) > rect.Width) {
            // Characters are removed from the end until the line plus an ellipsis fits. If nothing
            // fits, the line becomes the ellipsis alone.
            while (!line.empty() && TextWidth(request, line + u"\u2026") > rect.Width) {
                line.pop_back();
            }
            line += u"\u2026";
        }
        const double width = TextWidth(request, line);
        layout.width = std::max(layout.width, width);
        double left = rect.X;
        if (rect.Width > 0 && f.GetAlignment() == StringAlignmentCenter) {
            left = rect.X + (rect.Width - width) / 2;
        } else if (rect.Width > 0 && f.GetAlignment() == StringAlignmentFar) {
            left = rect.X + rect.Width - width;
        }
        // Left edges are rounded to the nearest whole pixel, halves up, so 40.5 becomes 41.
        layout.lefts.push_back(std::floor(left + 0.5));
    }
    // All lines together are aligned vertically the same way. With Y 0, height 50 and two 15-high
    // lines, the top is 10 when centred and 20 when far.
    const double block = layout.lineHeight * static_cast<double>(layout.lines.size());
    layout.top = rect.Y;
    if (rect.Height > 0 && f.GetLineAlignment() == StringAlignmentCenter) {
        layout.top = rect.Y + (rect.Height - block) / 2;
    } else if (rect.Height > 0 && f.GetLineAlignment() == StringAlignmentFar) {
        layout.top = rect.Y + rect.Height - block;
    }
    // The top is rounded to a whole pixel like the left edges.
    layout.top = std::floor(layout.top + 0.5);
    return layout;
}

} // namespace

namespace Gdiplus {

// On failure the target stays empty, so later drawing calls stop at PLATFORM_PLUS_READY. Only the
// handle is kept; Run looks the DC up again each time.
Graphics::Graphics(HDC hdc) : target(std::make_unique<PlusTarget>())
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
        return;
    }
    if (FindDc(hdc) == nullptr) {
        SetStatus(OutOfMemory); // what GDI+ answers for a DC it cannot use
        return;
    }
    target->dc = hdc;
}

// An image with zero width is rejected here, so a valid image target has pixels when the Graphics
// is made.
Graphics::Graphics(Image* image) : target(std::make_unique<PlusTarget>())
{
    if (!PlusStarted()) {
        SetStatus(GdiplusNotInitialized);
        return;
    }
    if (image == nullptr || image->HostData()->surface.width == 0) {
        SetStatus(InvalidParameter);
        return;
    }
    target->image = image;
}

Graphics::~Graphics() = default;

// The caller owns the returned Graphics. A construction failure shows in its status, not as a null
// pointer.
Graphics* Graphics::FromHDC(HDC hdc)
{
    return new Graphics(hdc);
}

Graphics* Graphics::FromImage(Image* image)
{
    return new Graphics(image);
}

// Stops calls on a Graphics whose construction failed. The status is GdiplusNotInitialized while
// GDI+ is not started, and InvalidParameter otherwise.
#define PLATFORM_PLUS_READY()                                                                                \
    if (target->dc == nullptr && target->image == nullptr) {                                                 \
        return SetStatus(PlusStarted() ? InvalidParameter : GdiplusNotInitialized);                          \
    }

// The mode is only stored, and Run reads it on later drawing calls. It works without a ready
// target; a rejected value leaves the current mode unchanged.
Status Graphics::SetSmoothingMode(SmoothingMode mode)
{
    if (mode < SmoothingModeDefault || mode > SmoothingModeAntiAlias) {
        return SetStatus(InvalidParameter);
    }
    smoothing = mode;
    return Ok;
}

// The SOURCE operator replaces pixels, alpha included, instead of blending them. Only pixels
// inside the clip are changed.
Status Graphics::Clear(const Color& color)
{
    PLATFORM_PLUS_READY();
    return SetStatus(Run(*target, smoothing, Space::Pixels, [&](cairo_t* cr) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        SetSource(cr, color.GetValue());
        cairo_paint(cr);
    }));
}

Status Graphics::FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height)
{
    PLATFORM_PLUS_READY();
    // A zero width or height is allowed and fills nothing; a negative one is rejected.
    if (brush == nullptr || width < 0 || height < 0) {
        return SetStatus(InvalidParameter);
    }
    // Pixel centres are at whole coordinates: aliased, the rectangle covers the pixels from x to
    // x + width - 1; anti-aliased, its edges run through the centres of the first and the last
    // pixel plus one, which are half covered (GDI+'s default pixel offset).
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, brush->HostColor());
        cairo_rectangle(cr, x, y, width, height);
        cairo_fill(cr);
    }));
}

Status Graphics::FillRectangle(const Brush* brush, INT x, INT y, INT width, INT height)
{
    return FillRectangle(brush, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                         static_cast<REAL>(height));
}

Status Graphics::FillRectangle(const Brush* brush, const RectF& r)
{
    return FillRectangle(brush, r.X, r.Y, r.Width, r.Height);
}

Status Graphics::FillRectangle(const Brush* brush, const Rect& r)
{
    return FillRectangle(brush, r.X, r.Y, r.Width, r.Height);
}

Status Graphics::DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height)
{
    PLATFORM_PLUS_READY();
    if (pen == nullptr) {
        return SetStatus(InvalidParameter);
    }
    // The stroke is centred on the edges, so a pen of width w reaches w/2 on each side. Negative
    // sizes are not rejected here.
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, pen->HostColor());
        cairo_set_line_width(cr, pen->GetWidth());
        cairo_rectangle(cr, x, y, width, height);
        cairo_stroke(cr);
    }));
}

Status Graphics::DrawRectangle(const Pen* pen, INT x, INT y, INT width, INT height)
{
    return DrawRectangle(pen, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                         static_cast<REAL>(height));
}

Status Graphics::DrawRectangle(const Pen* pen, const RectF& r)
{
    return DrawRectangle(pen, r.X, r.Y, r.Width, r.Height);
}

Status Graphics::DrawRectangle(const Pen* pen, const Rect& r)
{
    return DrawRectangle(pen, r.X, r.Y, r.Width, r.Height);
}

// Goes through DrawLines with two points, so it gets the same checks and status.
Status Graphics::DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2)
{
    const PointF points[] = {{x1, y1}, {x2, y2}};
    return DrawLines(pen, points, 2);
}

Status Graphics::DrawLine(const Pen* pen, INT x1, INT y1, INT x2, INT y2)
{
    return DrawLine(pen, static_cast<REAL>(x1), static_cast<REAL>(y1), static_cast<REAL>(x2),
                    static_cast<REAL>(y2));
}

Status Graphics::DrawLine(const Pen* pen, const PointF& pt1, const PointF& pt2)
{
    return DrawLine(pen, pt1.X, pt1.Y, pt2.X, pt2.Y);
}

Status Graphics::DrawLines(const Pen* pen, const PointF* points, INT count)
{
    PLATFORM_PLUS_READY();
    if (pen == nullptr || points == nullptr || count < 2) {
        return SetStatus(InvalidParameter);
    }
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, pen->HostColor());
        cairo_set_line_width(cr, pen->GetWidth());
        Polyline(cr, points, count, false);
        cairo_stroke(cr);
    }));
}

// A negative count gives an empty vector, and the float overload then rejects the count as below
// two.
Status Graphics::DrawLines(const Pen* pen, const Point* points, INT count)
{
    if (points == nullptr) {
        return SetStatus(InvalidParameter);
    }
    const std::vector<PointF> converted = ToFloat(points, count);
    return DrawLines(pen, converted.data(), count);
}

Status Graphics::DrawPolygon(const Pen* pen, const PointF* points, INT count)
{
    PLATFORM_PLUS_READY();
    // Two points are enough for a closed outline: the segment and its closing line back.
    if (pen == nullptr || points == nullptr || count < 2) {
        return SetStatus(InvalidParameter);
    }
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, pen->HostColor());
        cairo_set_line_width(cr, pen->GetWidth());
        Polyline(cr, points, count, true);
        cairo_stroke(cr);
    }));
}

// Alternate maps to even-odd: a point is filled when a ray from it crosses the outline an odd
// number of times.
Status Graphics::FillPolygon(const Brush* brush, const PointF* points, INT count)
{
    return FillPolygon(brush, points, count, FillModeAlternate);
}

Status Graphics::FillPolygon(const Brush* brush, const PointF* points, INT count, FillMode fillMode)
{
    PLATFORM_PLUS_READY();
    // A fill needs at least three points to enclose any area.
    if (brush == nullptr || points == nullptr || count < 3) {
        return SetStatus(InvalidParameter);
    }
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, brush->HostColor());
        cairo_set_fill_rule(cr,
                            fillMode == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
        Polyline(cr, points, count, true);
        cairo_fill(cr);
    }));
}

Status Graphics::FillPolygon(const Brush* brush, const Point* points, INT count)
{
    return FillPolygon(brush, points, count, FillModeAlternate);
}

Status Graphics::FillPolygon(const Brush* brush, const Point* points, INT count, FillMode fillMode)
{
    if (points == nullptr) {
        return SetStatus(InvalidParameter);
    }
    const std::vector<PointF> converted = ToFloat(points, count);
    return FillPolygon(brush, converted.data(), count, fillMode);
}

// The ellipse becomes a path figure, and FillPath performs the checks, including a null brush.
Status Graphics::FillEllipse(const Brush* brush, REAL x, REAL y, REAL width, REAL height)
{
    GraphicsPath path;
    path.AddEllipse(x, y, width, height);
    return FillPath(brush, &path);
}

Status Graphics::DrawEllipse(const Pen* pen, REAL x, REAL y, REAL width, REAL height)
{
    GraphicsPath path;
    path.AddEllipse(x, y, width, height);
    return DrawPath(pen, &path);
}

Status Graphics::FillPath(const Brush* brush, const GraphicsPath* path)
{
    PLATFORM_PLUS_READY();
    if (brush == nullptr || path == nullptr) {
        return SetStatus(InvalidParameter);
    }
    // All figures go into one path and are filled once, so overlapping figures interact through
    // the fill rule instead of each being filled separately.
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, brush->HostColor());
        cairo_set_fill_rule(cr, path->GetFillMode() == FillModeWinding ? CAIRO_FILL_RULE_WINDING
                                                                       : CAIRO_FILL_RULE_EVEN_ODD);
        // Filling closes every figure.
        for (const GraphicsPath::Figure& figure : path->HostFigures()) {
            // Figures with fewer than two points are skipped.
            if (figure.points.size() >= 2) {
                Polyline(cr, figure.points.data(), static_cast<INT>(figure.points.size()), true);
            }
        }
        cairo_fill(cr);
    }));
}

Status Graphics::DrawPath(const Pen* pen, const GraphicsPath* path)
{
    PLATFORM_PLUS_READY();
    if (pen == nullptr || path == nullptr) {
        return SetStatus(InvalidParameter);
    }
    return SetStatus(Run(*target, smoothing, Space::Geometry, [&](cairo_t* cr) {
        SetSource(cr, pen->HostColor());
        cairo_set_line_width(cr, pen->GetWidth());
        for (const GraphicsPath::Figure& figure : path->HostFigures()) {
            if (figure.points.size() >= 2) {
                // Unlike FillPath, a figure is closed only when the path marks it closed. All
                // figures are stroked together at one width.
                Polyline(cr, figure.points.data(), static_cast<INT>(figure.points.size()), figure.closed);
            }
        }
        cairo_stroke(cr);
    }));
}

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                            const StringFormat* stringFormat, const Brush* brush)
{
    PLATFORM_PLUS_READY();
    if (string == nullptr || font == nullptr || brush == nullptr || !font->IsAvailable()) {
        return SetStatus(InvalidParameter);
    }
    // Layout runs before Run and uses font metrics only; the drawing step only places each line.
    const std::u16string text = Text(string, length);
    const FontRequest request = SpecOfFont(*font, text);
    const Layout layout = LayOut(request, text, layoutRect, stringFormat);
    // The layout rectangle clips only when its width and height are both positive and the NoClip
    // flag is unset. It narrows Run's clip rather than replacing it.
    const bool clip =
        !(stringFormat != nullptr && (stringFormat->GetFormatFlags() & StringFormatFlagsNoClip)) &&
        layoutRect.Width > 0 && layoutRect.Height > 0;
    // Text is always drawn anti-aliased, whatever the Graphics' mode. Pixels space puts glyph
    // origins on pixel corners.
    return SetStatus(Run(*target, SmoothingModeAntiAlias, Space::Pixels, [&](cairo_t* cr) {
        if (clip) {
            cairo_rectangle(cr, layoutRect.X, layoutRect.Y, layoutRect.Width, layoutRect.Height);
            cairo_clip(cr);
        }
        SetSource(cr, brush->HostColor());
        for (size_t i = 0; i < layout.lines.size(); ++i) {
            ShowText(cr, request, layout.lines[i], layout.lefts[i],
                     layout.top + layout.lineHeight * static_cast<double>(i) + layout.ascent);
        }
    }));
}

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                            const Brush* brush)
{
    // A zero-size rectangle means no wrapping, no alignment and no clipping, so the text starts at
    // the origin.
    return DrawString(string, length, font, RectF(origin.X, origin.Y, 0, 0), nullptr, brush);
}

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                            const StringFormat* stringFormat, const Brush* brush)
{
    return DrawString(string, length, font, RectF(origin.X, origin.Y, 0, 0), stringFormat, brush);
}

Status Graphics::MeasureString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                               const StringFormat* stringFormat, RectF* boundingBox, INT* codepointsFitted,
                               INT* linesFilled) const
{
    // Needs no target, so it also answers on a Graphics whose construction failed.
    if (string == nullptr || font == nullptr || boundingBox == nullptr || !font->IsAvailable()) {
        return SetStatus(InvalidParameter);
    }
    const std::u16string text = Text(string, length);
    const FontRequest request = SpecOfFont(*font, text);
    const Layout layout = LayOut(request, text, layoutRect, stringFormat);
    // The box starts at the leftmost line. The fallback to the rectangle's X applies only when
    // lefts is empty, which LayOut never produces.
    double left = layout.lefts.empty() ? layoutRect.X : layout.lefts[0];
    for (double l : layout.lefts) {
        left = std::min(left, l);
    }
    *boundingBox =
        RectF(static_cast<REAL>(left), static_cast<REAL>(layout.top), static_cast<REAL>(layout.width),
              static_cast<REAL>(layout.lineHeight * static_cast<double>(layout.lines.size())));
    // Every UTF-16 unit of the text is reported as fitted, whatever the rectangle's height or
    // trimming.
    if (codepointsFitted != nullptr) {
        *codepointsFitted = static_cast<INT>(text.size());
    }
    if (linesFilled != nullptr) {
        *linesFilled = static_cast<INT>(layout.lines.size());
    }
    return Ok;
}

// ---- Images -----------------------------------------------------------------------------

Status Graphics::DrawImage(Image* image, const RectF& destRect, REAL srcx, REAL srcy, REAL srcwidth,
                           REAL srcheight, Unit srcUnit, const ImageAttributes*, DrawImageAbort, VOID*)
{
    PLATFORM_PLUS_READY();
    // Only pixel source units and positive source sizes are accepted. An image with zero width is
    // rejected.
    if (image == nullptr || image->HostData()->surface.width == 0 || srcUnit != UnitPixel || srcwidth <= 0 ||
        srcheight <= 0) {
        return SetStatus(InvalidParameter);
    }
    Platform::Surface& pixels = image->HostData()->surface;
    // The scale factors map source to destination; a 32-pixel source drawn 64 wide gives sx = 2.
    const double sx = destRect.Width / srcwidth;
    const double sy = destRect.Height / srcheight;
    // The exact case needs a scale of 1 and whole destination and source positions; then pixels
    // map one to one.
    const bool exact = sx == 1.0 && sy == 1.0 && destRect.X == std::floor(destRect.X) &&
                       destRect.Y == std::floor(destRect.Y) && srcx == std::floor(srcx) &&
                       srcy == std::floor(srcy);
    return SetStatus(Run(*target, smoothing, Space::Pixels, [&](cairo_t* cr) {
        cairo_surface_t* source = cairo_image_surface_create_for_data(
            pixels.pixels, CAIRO_FORMAT_ARGB32, pixels.width, pixels.height, pixels.stride);
        // Clipping to the destination rectangle keeps padded or filtered edges from spilling
        // outside it.
        cairo_rectangle(cr, destRect.X, destRect.Y, destRect.Width, destRect.Height);
        cairo_clip(cr);
        cairo_translate(cr, destRect.X, destRect.Y);
        cairo_scale(cr, sx, sy);
        // After the translate and scale, offsetting the source by -srcx, -srcy puts source pixel
        // (srcx, srcy) at the destination's top-left corner.
        cairo_set_source_surface(cr, source, -srcx, -srcy);
        // An unscaled cell is a copy of its pixels; a scaled one is filtered.
        cairo_pattern_set_filter(cairo_get_source(cr), exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
        // PAD repeats edge pixels beyond the source, so filtering at the edges does not blend in
        // transparency.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_paint(cr);
        // The wrapper can be released here because the source pattern holds its own reference
        // until the context is destroyed.
        cairo_surface_destroy(source);
    }));
}

Status Graphics::DrawImage(Image* image, const Rect& destRect, INT srcx, INT srcy, INT srcwidth,
                           INT srcheight, Unit srcUnit, const ImageAttributes* attributes,
                           DrawImageAbort callback, VOID* data)
{
    return DrawImage(image,
                     RectF(static_cast<REAL>(destRect.X), static_cast<REAL>(destRect.Y),
                           static_cast<REAL>(destRect.Width), static_cast<REAL>(destRect.Height)),
                     static_cast<REAL>(srcx), static_cast<REAL>(srcy), static_cast<REAL>(srcwidth),
                     static_cast<REAL>(srcheight), srcUnit, attributes, callback, data);
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                           Unit srcUnit)
{
    // The destination size equals the source size, so this draws unscaled.
    return DrawImage(image, Rect(x, y, srcwidth, srcheight), srcx, srcy, srcwidth, srcheight, srcUnit);
}

Status Graphics::DrawImage(Image* image, REAL x, REAL y, REAL width, REAL height)
{
    if (image == nullptr) {
        return SetStatus(InvalidParameter);
    }
    // The whole image is scaled into the rectangle.
    return DrawImage(image, RectF(x, y, width, height), 0, 0, static_cast<REAL>(image->GetWidth()),
                     static_cast<REAL>(image->GetHeight()), UnitPixel);
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT width, INT height)
{
    return DrawImage(image, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                     static_cast<REAL>(height));
}

Status Graphics::DrawImage(Image* image, const Rect& rect)
{
    return DrawImage(image, rect.X, rect.Y, rect.Width, rect.Height);
}

Status Graphics::DrawImage(Image* image, const RectF& rect)
{
    return DrawImage(image, rect.X, rect.Y, rect.Width, rect.Height);
}

Status Graphics::DrawImage(Image* image, REAL x, REAL y)
{
    if (image == nullptr) {
        return SetStatus(InvalidParameter);
    }
    // Draws the whole image at its natural size.
    return DrawImage(image, x, y, static_cast<REAL>(image->GetWidth()),
                     static_cast<REAL>(image->GetHeight()));
}

Status Graphics::DrawImage(Image* image, INT x, INT y)
{
    return DrawImage(image, static_cast<REAL>(x), static_cast<REAL>(y));
}

} // namespace Gdiplus
