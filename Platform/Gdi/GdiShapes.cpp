// Lines and shapes with the DC's pen and brush: GDI's pixel rules (right and bottom edges
// excluded, a line leaves out its last pixel), drawn without anti-aliasing through cairo masks.
#include "Platform/Gdi/SurfaceHost.h"
#include "Platform/Gdi/GdiRaster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace Platform::Gdi;

namespace {

// Needs at least one point. Right and bottom are one past the largest coordinate, so the box
// covers that pixel, and margin widens every side. For example, (2, 3) and (5, 1) with margin 0
// give {2, 1, 6, 4}.
RECT Bounds(const std::vector<POINT>& points, int margin)
{
    RECT box{points[0].x, points[0].y, points[0].x, points[0].y};
    for (const POINT& p : points) {
        box.left = std::min(box.left, p.x);
        box.top = std::min(box.top, p.y);
        box.right = std::max(box.right, p.x);
        box.bottom = std::max(box.bottom, p.y);
    }
    return RECT{box.left - margin, box.top - margin, box.right + margin + 1, box.bottom + margin + 1};
}

Mask EmptyMask(const RECT& box)
{
    Mask mask;
    mask.box = box;
    mask.stride = box.right - box.left;
    mask.coverage.assign(static_cast<size_t>(mask.stride) * (box.bottom - box.top), 0);
    return mask;
}

// Rasterises a path built by `path` (device coordinates) into a mask over `box`, without
// anti-aliasing: a pixel is in when its centre is.
Mask CairoMask(const RECT& box, const std::function<void(cairo_t*)>& path)
{
    Mask mask = EmptyMask(box);
    if (RectEmpty(box)) {
        return mask;
    }
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    // Cairo's A8 rows may be padded beyond the width. Cairo therefore draws into its own buffer,
    // and afterwards each row is copied into the mask's unpadded rows.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, width);
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height, 0);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_A8, width, height, stride);
    cairo_t* cr = cairo_create(surface);
    // With antialiasing off every A8 value is 0 or 255, so PaintMask either skips a pixel or
    // writes the full result.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // Shifts device coordinates so the box's top-left corner lands on the buffer's first pixel.
    cairo_translate(cr, -box.left, -box.top);
    path(cr);
    // The context is destroyed and the surface flushed and destroyed before the rows are read. The
    // surface only borrows pixels, which outlives it.
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    for (int y = 0; y < height; ++y) {
        std::copy_n(pixels.data() + static_cast<size_t>(y) * stride, width,
                    mask.coverage.data() + static_cast<size_t>(y) * mask.stride);
    }
    return mask;
}

// A one-pixel line from a to b, the last pixel left out (Bresenham's steps).
void MarkLine(Mask& mask, POINT a, POINT b)
{
    // The loop stops on reaching b before marking it. So a == b marks nothing, and joined segments
    // do not paint their shared point twice. From (0, 0) to (3, 1) the error starts at 2 and the
    // marked pixels are (0, 0), (1, 0) and (2, 1). Pixels outside the box are skipped.
    const int dx = std::abs(b.x - a.x);
    const int dy = -std::abs(b.y - a.y);
    const int sx = a.x < b.x ? 1 : -1;
    const int sy = a.y < b.y ? 1 : -1;
    int error = dx + dy;
    POINT p = a;
    while (p.x != b.x || p.y != b.y) {
        if (p.x >= mask.box.left && p.x < mask.box.right && p.y >= mask.box.top && p.y < mask.box.bottom) {
            mask.coverage[static_cast<size_t>(p.y - mask.box.top) * mask.stride + (p.x - mask.box.left)] =
                255;
        }
        const int e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            p.x += sx;
        }
        if (e2 <= dx) {
            error += dx;
            p.y += sy;
        }
    }
}

// Strokes a polyline (device coordinates) with the DC's pen; `closed` joins the last point to
// the first.
void StrokePath(Dc& dc, const std::vector<POINT>& points, bool closed)
{
    const Pen* pen = dc.state.pen;
    if (pen == nullptr || pen->style == PS_NULL || points.size() < 2) {
        return;
    }
    const COLORREF color = PenColor(dc, *pen);
    Mask mask;
    // Widths 0 and 1 both take the one-pixel Bresenham path, over a box with no margin.
    if (pen->width <= 1) {
        mask = EmptyMask(Bounds(points, 0));
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            MarkLine(mask, points[i], points[i + 1]);
        }
        if (closed) {
            MarkLine(mask, points.back(), points.front());
        }
    } else {
        // A wide pen is centred on the line through the pixel centres, with round ends and joins.
        mask = CairoMask(Bounds(points, pen->width), [&](cairo_t* cr) {
            // Bounds widened the box by the pen width so round ends and joins stay inside the
            // mask.
            cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
            for (size_t i = 1; i < points.size(); ++i) {
                cairo_line_to(cr, points[i].x + 0.5, points[i].y + 0.5);
            }
            if (closed) {
                cairo_close_path(cr);
            }
            // Width, cap and join are set after the path is built, but before cairo_stroke uses
            // them.
            cairo_set_line_width(cr, pen->width);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_stroke(cr);
        });
    }
    // The stroke goes through the DC's binary raster operation, not always a plain copy.
    PaintMask(dc, mask, color, dc.state.rop2);
}

std::vector<POINT> ToDevice(const Dc& dc, const POINT* apt, int cpt)
{
    std::vector<POINT> points;
    points.reserve(static_cast<size_t>(cpt));
    for (int i = 0; i < cpt; ++i) {
        points.push_back(dc.ToDevice(apt[i].x, apt[i].y));
    }
    return points;
}

RECT DeviceRect(const Dc& dc, int left, int top, int right, int bottom)
{
    const POINT a = dc.ToDevice(left, top);
    const POINT b = dc.ToDevice(right, bottom);
    // Corners are sorted after mapping, so swapped corners or a flipping mapping still yield left
    // <= right and top <= bottom.
    return RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

bool HasBrush(const Dc& dc)
{
    // A hollow brush counts as no brush, just as PS_NULL counts as no pen below.
    return dc.state.brush != nullptr && !dc.state.brush->hollow;
}

bool HasPen(const Dc& dc)
{
    return dc.state.pen != nullptr && dc.state.pen->style != PS_NULL;
}

// The classic system colours for brushes given as (HBRUSH)(COLOR_xxx + 1), unless the window
// system set its own.
COLORREF (*g_systemColor)(int) = nullptr;

COLORREF ClassicSystemColor(int index)
{
    static const COLORREF colors[] = {
        RGB(212, 208, 200), RGB(58, 110, 165),  RGB(10, 36, 106),   RGB(128, 128, 128), RGB(212, 208, 200),
        RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(255, 255, 255),
        RGB(212, 208, 200), RGB(212, 208, 200), RGB(128, 128, 128), RGB(10, 36, 106),   RGB(255, 255, 255),
        RGB(212, 208, 200), RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),       RGB(212, 208, 200),
        RGB(255, 255, 255), RGB(64, 64, 64),    RGB(212, 208, 200), RGB(0, 0, 0),       RGB(255, 255, 225),
    };
    // Negative indices, and indices past the 25 entries (BrushHandleColor asks for up to 30), give
    // black.
    if (index < 0 || index >= static_cast<int>(sizeof colors / sizeof colors[0])) {
        return RGB(0, 0, 0);
    }
    return colors[index];
}

// The colour a brush handle paints with: a brush object, or a system colour index plus one.
bool BrushHandleColor(const Dc& dc, HBRUSH hbr, COLORREF& color)
{
    const auto value = reinterpret_cast<uintptr_t>(hbr);
    // Handle values 1 to 31 are read as a system colour index plus one, so value 6 asks for index
    // 5. Unknown and hollow brushes return false and leave color untouched.
    if (value >= 1 && value <= 31) {
        // A source installed through SetSystemColorSource takes precedence over the built-in
        // table.
        color = g_systemColor != nullptr ? g_systemColor(static_cast<int>(value - 1))
                                         : ClassicSystemColor(static_cast<int>(value - 1));
        return true;
    }
    auto* brush = FindAs<Brush>(hbr, OBJ_BRUSH);
    if (brush == nullptr) {
        return false;
    }
    if (brush->hollow) {
        return false;
    }
    color = BrushColor(dc, *brush);
    return true;
}

} // namespace

namespace Platform {

void SetSystemColorSource(COLORREF (*source)(int index))
{
    g_systemColor = source;
}

} // namespace Platform

BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    // The previous position, in logical coordinates, is handed back before it is replaced.
    if (lppt != nullptr) {
        *lppt = dc->state.position;
    }
    dc->state.position = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    // Every drawing call here brackets its pixel writes with BeginDraw and EndDraw.
    BeginDraw(*dc);
    const POINT from = dc->state.position;
    // Both ends are mapped to device coordinates at draw time, while the stored position stays
    // logical. The position moves to (x, y) even when there is no pen and nothing is drawn.
    StrokePath(*dc, {dc->ToDevice(from.x, from.y), dc->ToDevice(x, y)}, false);
    EndDraw(*dc);
    dc->state.position = POINT{x, y};
    return TRUE;
}

BOOL Polyline(HDC hdc, const POINT* apt, int cpt)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || apt == nullptr || cpt < 2) {
        return FALSE;
    }
    BeginDraw(*dc);
    StrokePath(*dc, ToDevice(*dc, apt, cpt), false);
    EndDraw(*dc);
    return TRUE;
}

BOOL Polygon(HDC hdc, const POINT* apt, int cpt)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || apt == nullptr || cpt < 2) {
        return FALSE;
    }
    // Points are mapped once and shared by fill and outline. The fill goes first, so the pen is
    // drawn over it.
    const std::vector<POINT> points = ToDevice(*dc, apt, cpt);
    BeginDraw(*dc);
    if (HasBrush(*dc)) {
        // Any fill mode other than WINDING is taken as even-odd.
        const bool winding = dc->state.polyFillMode == WINDING;
        Mask mask = CairoMask(Bounds(points, 1), [&](cairo_t* cr) {
            // Unlike strokes, the fill path uses the integer coordinates themselves. With
            // antialiasing off, a pixel is filled when its centre falls inside.
            cairo_move_to(cr, points[0].x, points[0].y);
            for (size_t i = 1; i < points.size(); ++i) {
                cairo_line_to(cr, points[i].x, points[i].y);
            }
            cairo_close_path(cr);
            cairo_set_fill_rule(cr, winding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
            cairo_fill(cr);
        });
        PaintMask(*dc, mask, BrushColor(*dc, *dc->state.brush), dc->state.rop2);
    }
    StrokePath(*dc, points, true);
    EndDraw(*dc);
    return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    const RECT r = DeviceRect(*dc, left, top, right, bottom);
    BeginDraw(*dc);
    const int rop2 = dc->state.rop2;
    if (!HasPen(*dc)) {
        // Without a pen the filled area is one pixel smaller at the right and bottom.
        if (HasBrush(*dc)) {
            // Without a pen, {0, 0, 10, 10} is filled as {0, 0, 9, 9}.
            FillDeviceRect(*dc, RECT{r.left, r.top, r.right - 1, r.bottom - 1},
                           BrushColor(*dc, *dc->state.brush), rop2);
        }
        EndDraw(*dc);
        return TRUE;
    }
    // The frame takes the outermost pen-width pixels of the rectangle; the brush fills inside.
    const int w = std::max(1, dc->state.pen->width);
    if (HasBrush(*dc)) {
        FillDeviceRect(*dc, RECT{r.left + w, r.top + w, r.right - w, r.bottom - w},
                       BrushColor(*dc, *dc->state.brush), rop2);
    }
    const COLORREF pen = PenColor(*dc, *dc->state.pen);
    // When the frame would meet itself, the whole rectangle is painted with the pen; a rectangle 2
    // pixels wide with w = 1 is such a case. The brush rectangle above is then empty.
    if (r.right - r.left <= 2 * w || r.bottom - r.top <= 2 * w) {
        FillDeviceRect(*dc, r, pen, rop2);
    } else {
        // With a one-pixel pen on {0, 0, 10, 10}, the brush fills {1, 1, 9, 9}. The top and bottom
        // strips span the full width and the sides only rows 1 to 8, so no pixel gets the raster
        // operation twice.
        FillDeviceRect(*dc, RECT{r.left, r.top, r.right, r.top + w}, pen, rop2);
        FillDeviceRect(*dc, RECT{r.left, r.bottom - w, r.right, r.bottom}, pen, rop2);
        FillDeviceRect(*dc, RECT{r.left, r.top + w, r.left + w, r.bottom - w}, pen, rop2);
        FillDeviceRect(*dc, RECT{r.right - w, r.top + w, r.right, r.bottom - w}, pen, rop2);
    }
    EndDraw(*dc);
    return TRUE;
}

// rx and ry are corner radii. For an ellipse they are ignored and the half-sizes are used, so the
// four quarter arcs join into a full ellipse. An empty rectangle succeeds without drawing.
static BOOL RoundShape(HDC hdc, int left, int top, int right, int bottom, double rx, double ry, bool ellipse)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    const RECT r = DeviceRect(*dc, left, top, right, bottom);
    if (RectEmpty(r)) {
        return TRUE;
    }
    auto shape = [&](cairo_t* cr, double inset) {
        const double x0 = r.left + inset;
        const double y0 = r.top + inset;
        const double x1 = r.right - inset;
        const double y1 = r.bottom - inset;
        // Radii are clamped to half the inset box. A radius of zero or less falls back to a plain
        // rectangle.
        const double ax = ellipse ? (x1 - x0) / 2 : std::min(rx, (x1 - x0) / 2);
        const double ay = ellipse ? (y1 - y0) / 2 : std::min(ry, (y1 - y0) / 2);
        if (ax <= 0 || ay <= 0) {
            cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
            return;
        }
        // The quarter arcs run with increasing angle, clockwise on screen, starting from the top
        // of the top-right corner. Each is a unit-circle arc scaled to (ax, ay) inside
        // save/restore, so the scaling shapes only the path and not the later line width.
        cairo_new_sub_path(cr);
        cairo_save(cr);
        cairo_translate(cr, x1 - ax, y0 + ay);
        cairo_scale(cr, ax, ay);
        cairo_arc(cr, 0, 0, 1, -M_PI / 2, 0);
        cairo_restore(cr);
        cairo_save(cr);
        cairo_translate(cr, x1 - ax, y1 - ay);
        cairo_scale(cr, ax, ay);
        cairo_arc(cr, 0, 0, 1, 0, M_PI / 2);
        cairo_restore(cr);
        cairo_save(cr);
        cairo_translate(cr, x0 + ax, y1 - ay);
        cairo_scale(cr, ax, ay);
        cairo_arc(cr, 0, 0, 1, M_PI / 2, M_PI);
        cairo_restore(cr);
        cairo_save(cr);
        cairo_translate(cr, x0 + ax, y0 + ay);
        cairo_scale(cr, ax, ay);
        cairo_arc(cr, 0, 0, 1, M_PI, 3 * M_PI / 2);
        cairo_restore(cr);
        cairo_close_path(cr);
    };
    BeginDraw(*dc);
    // The mask box reaches one pixel past the shape on every side.
    const RECT box{r.left - 1, r.top - 1, r.right + 1, r.bottom + 1};
    if (HasBrush(*dc)) {
        Mask fill = CairoMask(box, [&](cairo_t* cr) {
            shape(cr, 0);
            cairo_fill(cr);
        });
        PaintMask(*dc, fill, BrushColor(*dc, *dc->state.brush), dc->state.rop2);
    }
    if (HasPen(*dc)) {
        const int w = std::max(1, dc->state.pen->width);
        Mask outline = CairoMask(box, [&](cairo_t* cr) {
            // The outline is inset by half the pen width so the stroke stays inside r. With w = 3
            // it is centred 1.5 pixels in and covers the outer 3 pixels.
            shape(cr, w / 2.0);
            cairo_set_line_width(cr, w);
            cairo_stroke(cr);
        });
        PaintMask(*dc, outline, PenColor(*dc, *dc->state.pen), dc->state.rop2);
    }
    EndDraw(*dc);
    return TRUE;
}

BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom)
{
    return RoundShape(hdc, left, top, right, bottom, 0, 0, true);
}

BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height)
{
    // RoundRect's width and height are the corner ellipse's diameters, so width 10 becomes rx = 5.
    return RoundShape(hdc, left, top, right, bottom, width / 2.0, height / 2.0, false);
}

int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    Dc* dc = FindDc(hDC);
    COLORREF color = 0;
    if (dc == nullptr || lprc == nullptr) {
        return 0;
    }
    // A hollow brush succeeds with nothing painted, while an unknown handle returns 0.
    if (!BrushHandleColor(*dc, hbr, color)) {
        return FindAs<Brush>(hbr, OBJ_BRUSH) != nullptr ? 1 : 0; // a hollow brush paints nothing
    }
    BeginDraw(*dc);
    // FillRect always copies, whatever the DC's binary raster operation.
    FillDeviceRect(*dc, DeviceRect(*dc, lprc->left, lprc->top, lprc->right, lprc->bottom), color);
    EndDraw(*dc);
    return 1;
}

int FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    Dc* dc = FindDc(hDC);
    COLORREF color = 0;
    // Here a hollow brush fails like an unknown one.
    if (dc == nullptr || lprc == nullptr || !BrushHandleColor(*dc, hbr, color)) {
        return 0;
    }
    const RECT r = DeviceRect(*dc, lprc->left, lprc->top, lprc->right, lprc->bottom);
    if (RectEmpty(r)) {
        return 1;
    }
    BeginDraw(*dc);
    // Top and bottom rows span the full width, and the sides skip the corner pixels those rows
    // already painted.
    FillDeviceRect(*dc, RECT{r.left, r.top, r.right, r.top + 1}, color);
    FillDeviceRect(*dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, color);
    FillDeviceRect(*dc, RECT{r.left, r.top + 1, r.left + 1, r.bottom - 1}, color);
    FillDeviceRect(*dc, RECT{r.right - 1, r.top + 1, r.right, r.bottom - 1}, color);
    EndDraw(*dc);
    return 1;
}

BOOL InvertRect(HDC hDC, const RECT* lprc)
{
    Dc* dc = FindDc(hDC);
    if (dc == nullptr || lprc == nullptr) {
        return FALSE;
    }
    BeginDraw(*dc);
    // R2_NOT inverts the 24 colour bits of each pixel, whatever colour is passed.
    FillDeviceRect(*dc, DeviceRect(*dc, lprc->left, lprc->top, lprc->right, lprc->bottom), 0, R2_NOT);
    EndDraw(*dc);
    return TRUE;
}

BOOL FillRgn(HDC hdc, HRGN hrgn, HBRUSH hbr)
{
    Dc* dc = FindDc(hdc);
    auto* region = FindAs<RegionObject>(hrgn, OBJ_REGION);
    COLORREF color = 0;
    if (dc == nullptr || region == nullptr || !BrushHandleColor(*dc, hbr, color)) {
        return FALSE;
    }
    BeginDraw(*dc);
    // The region is in logical coordinates.
    const POINT zero = dc->ToDevice(0, 0);
    for (const RECT& r : region->region.Rects()) {
        FillDeviceRect(*dc, RECT{r.left + zero.x, r.top + zero.y, r.right + zero.x, r.bottom + zero.y},
                       color);
    }
    EndDraw(*dc);
    return TRUE;
}
