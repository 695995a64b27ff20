// Region objects and the DC's clip region. A DC's clip region is kept in device coordinates;
// drawing touches its intersection with what the DC may draw on (its surface and, for a window
// DC, the system clip the window system gave it).
#include "Platform/Gdi/GdiObjects.h"

#include <algorithm>

using namespace Platform::Gdi;

namespace {

// Implements region handles and the per-DC clip region on top of Region. Each region function
// looks its handle up through RegionOf and answers ERROR or FALSE for an unknown handle; most
// answer with the resulting region's complexity. A DC's clip is an optional Region in device
// coordinates, where no value means the whole drawing area. CurrentClip supplies that area when a
// combine needs a starting region. The complexity these functions return is that of Visible, the
// clip intersected with the DC's bounds.
Region* RegionOf(HRGN hrgn)
{
    auto* object = FindAs<RegionObject>(hrgn, OBJ_REGION);
    return object != nullptr ? &object->region : nullptr;
}

RECT Normalised(int x1, int y1, int x2, int y2)
{
    // Swapped corners are put in order, so (10,0,0,5) gives (0,0,10,5).
    return RECT{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

// The region a DC clips to now: its clip region, else its whole drawing area.
Region CurrentClip(const Dc& dc)
{
    return dc.state.clip ? *dc.state.clip : Region(dc.DeviceBounds());
}

int ClipComplexity(const Dc& dc)
{
    // This is the complexity of what the DC can draw, not of the stored clip, so a clip larger
    // than the surface reports the bounds' complexity.
    return dc.Visible().Complexity();
}

RECT DeviceRect(const Dc& dc, int left, int top, int right, int bottom)
{
    const POINT a = dc.ToDevice(left, top);
    const POINT b = dc.ToDevice(right, bottom);
    // Both corners pass through the DC's mapping first and are reordered afterwards, so a mapping
    // that swaps them still gives an ordered rectangle.
    return Normalised(a.x, a.y, b.x, b.y);
}

} // namespace

HRGN CreateRectRgn(int x1, int y1, int x2, int y2)
{
    auto region = std::make_unique<RegionObject>();
    region->region = Region(Normalised(x1, y1, x2, y2));
    return static_cast<HRGN>(Register(std::move(region)));
}

HRGN CreateRectRgnIndirect(const RECT* lprect)
{
    if (lprect == nullptr) {
        return nullptr;
    }
    return CreateRectRgn(lprect->left, lprect->top, lprect->right, lprect->bottom);
}

BOOL SetRectRgn(HRGN hrgn, int left, int top, int right, int bottom)
{
    Region* region = RegionOf(hrgn);
    if (region == nullptr) {
        return FALSE;
    }
    *region = Region(Normalised(left, top, right, bottom));
    return TRUE;
}

int CombineRgn(HRGN hrgnDst, HRGN hrgnSrc1, HRGN hrgnSrc2, int iMode)
{
    Region* dst = RegionOf(hrgnDst);
    Region* a = RegionOf(hrgnSrc1);
    // RGN_COPY reads only the first source, so hrgnSrc2 may be null or unknown for it.
    Region* b = iMode == RGN_COPY ? a : RegionOf(hrgnSrc2);
    if (dst == nullptr || a == nullptr || b == nullptr || iMode < RGN_AND || iMode > RGN_COPY) {
        return ERROR;
    }
    *dst = iMode == RGN_COPY ? *a : Region::Combine(*a, *b, iMode);
    return dst->Complexity();
}

int OffsetRgn(HRGN hrgn, int x, int y)
{
    Region* region = RegionOf(hrgn);
    if (region == nullptr) {
        return ERROR;
    }
    region->Offset(x, y);
    return region->Complexity();
}

int GetRgnBox(HRGN hrgn, LPRECT lprc)
{
    Region* region = RegionOf(hrgn);
    if (region == nullptr || lprc == nullptr) {
        return ERROR;
    }
    *lprc = region->Box();
    return region->Complexity();
}

BOOL PtInRegion(HRGN hrgn, int x, int y)
{
    Region* region = RegionOf(hrgn);
    return region != nullptr && region->Contains(x, y) ? TRUE : FALSE;
}

BOOL RectInRegion(HRGN hrgn, const RECT* lprect)
{
    Region* region = RegionOf(hrgn);
    if (region == nullptr || lprect == nullptr) {
        return FALSE;
    }
    return region->Intersects(Normalised(lprect->left, lprect->top, lprect->right, lprect->bottom)) ? TRUE
                                                                                                    : FALSE;
}

BOOL EqualRgn(HRGN hrgn1, HRGN hrgn2)
{
    Region* a = RegionOf(hrgn1);
    Region* b = RegionOf(hrgn2);
    if (a == nullptr || b == nullptr) {
        // An unknown handle answers ERROR cast to BOOL, which is distinct from FALSE.
        return static_cast<BOOL>(ERROR);
    }
    return *a == *b ? TRUE : FALSE;
}

int ExtSelectClipRgn(HDC hdc, HRGN hrgn, int mode)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || mode < RGN_AND || mode > RGN_COPY) {
        return ERROR;
    }
    if (hrgn == nullptr) {
        // Only RGN_COPY may pass no region: it removes the clip region.
        if (mode != RGN_COPY) {
            return ERROR;
        }
        // With no clip, drawing is limited only by DeviceBounds.
        dc->state.clip.reset();
        return ClipComplexity(*dc);
    }
    Region* region = RegionOf(hrgn);
    if (region == nullptr) {
        return ERROR;
    }
    // The region's coordinates are device coordinates (the DC's origins do not move it).
    dc->state.clip = mode == RGN_COPY ? *region : Region::Combine(CurrentClip(*dc), *region, mode);
    // The DC keeps its own Region value, so later changes to hrgn do not alter the clip.
    return ClipComplexity(*dc);
}

int SelectClipRgn(HDC hdc, HRGN hrgn)
{
    return ExtSelectClipRgn(hdc, hrgn, RGN_COPY);
}

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return ERROR;
    }
    // The logical rectangle is mapped to device coordinates first, unlike a region given to
    // ExtSelectClipRgn. A DC with no clip starts from its whole drawing area.
    dc->state.clip =
        Region::Combine(CurrentClip(*dc), Region(DeviceRect(*dc, left, top, right, bottom)), RGN_AND);
    return ClipComplexity(*dc);
}

int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return ERROR;
    }
    // Excluding from a DC with no clip cuts the rectangle out of the full drawing area, and the DC
    // holds a stored clip from then on.
    dc->state.clip =
        Region::Combine(CurrentClip(*dc), Region(DeviceRect(*dc, left, top, right, bottom)), RGN_DIFF);
    return ClipComplexity(*dc);
}

int GetClipBox(HDC hdc, LPRECT lprect)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || lprect == nullptr) {
        return ERROR;
    }
    // The box is that of the visible region, so it never reaches past the DC's bounds.
    const Region visible = dc->Visible();
    RECT box = visible.Box();
    // Answered in logical coordinates.
    const POINT zero = dc->ToDevice(0, 0);
    *lprect = RECT{box.left - zero.x, box.top - zero.y, box.right - zero.x, box.bottom - zero.y};
    return visible.Complexity();
}

int GetClipRgn(HDC hdc, HRGN hrgn)
{
    Dc* dc = FindDc(hdc);
    Region* region = RegionOf(hrgn);
    if (dc == nullptr || region == nullptr) {
        return -1;
    }
    // 0 means no clip region is set and hrgn is left unchanged; 1 means the clip was copied into
    // hrgn.
    if (!dc->state.clip) {
        return 0;
    }
    *region = *dc->state.clip;
    return 1;
}

BOOL PtVisible(HDC hdc, int x, int y)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        // -1 flags an unknown DC, which is distinct from FALSE.
        return static_cast<BOOL>(-1);
    }
    const POINT p = dc->ToDevice(x, y);
    return dc->Visible().Contains(p.x, p.y) ? TRUE : FALSE;
}

BOOL RectVisible(HDC hdc, const RECT* lprect)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || lprect == nullptr) {
        return FALSE;
    }
    return dc->Visible().Intersects(DeviceRect(*dc, lprect->left, lprect->top, lprect->right, lprect->bottom))
               ? TRUE
               : FALSE;
}
