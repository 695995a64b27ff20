// System metrics of the classic look at 96 DPI, the system colours, the two monitors and the
// rectangle helpers.
#include "Platform/User/UserInternal.h"

#include <algorithm>

using namespace User;

// Returns fixed values for a 1920x1080 primary screen with a 1280-wide monitor to its left. They
// are constants and are not read from Manager().monitors; any index not listed returns 0.
int GetSystemMetrics(int nIndex)
{
    switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    case SM_CYFULLSCREEN:
        // Evaluates to 1021.
        return 1040 - 19;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return 17;
    case SM_CYCAPTION:
    case SM_CYMENU:
        return 19;
    case SM_CYSMCAPTION:
        return 16;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return 3;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return 4;
    case SM_CXEDGE:
    case SM_CYEDGE:
        return 2;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CXMIN:
        return 112;
    case SM_CYMIN:
        return 27;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
        return 4;
    case SM_CMONITORS:
        return 2;
    case SM_XVIRTUALSCREEN:
        // The virtual screen spans x from -1280 to 1920 (width 3200, below) and y from 0 to 1080.
        return -1280;
    case SM_YVIRTUALSCREEN:
        return 0;
    case SM_CXVIRTUALSCREEN:
        return 1920 + 1280;
    case SM_CYVIRTUALSCREEN:
        return 1080;
    default:
        return 0;
    }
}

// Any index not listed falls to the default and gets the same grey as COLOR_BTNFACE, so no index
// returns 0.
DWORD GetSysColor(int nIndex)
{
    switch (nIndex) {
    case COLOR_BACKGROUND:
        return RGB(0, 128, 128);
    case COLOR_ACTIVECAPTION:
        return RGB(0, 0, 128);
    case COLOR_CAPTIONTEXT:
    case COLOR_WINDOW:
    case COLOR_BTNHIGHLIGHT:
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_MENUTEXT:
    case COLOR_BTNTEXT:
    case COLOR_WINDOWFRAME:
    case COLOR_3DDKSHADOW:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 0, 128);
    case COLOR_BTNSHADOW:
    case COLOR_GRAYTEXT:
        return RGB(128, 128, 128);
    case COLOR_3DLIGHT:
        return RGB(223, 223, 223);
    case COLOR_MENU:
    case COLOR_BTNFACE:
    case COLOR_SCROLLBAR:
    default:
        return RGB(212, 208, 200);
    }
}

// ---- Monitors ----------------------------------------------------------------------------

namespace {

// Handles are numbers, not pointers: 0x40010 plus four per monitor index, so index 1 gives
// 0x40014. MonitorIndex turns them back into indexes.
HMONITOR MonitorHandle(size_t index)
{
    return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x40010 + index * 4));
}

// Rejects null and anything below the base, values not on a 4-step from the base, and indexes past
// the current monitor count. For example, 0x40014 gives 1 only while at least two monitors exist.
int MonitorIndex(HMONITOR monitor)
{
    auto value = reinterpret_cast<uintptr_t>(monitor);
    if (value < 0x40010 || (value - 0x40010) % 4 != 0) {
        return -1;
    }
    size_t index = (value - 0x40010) / 4;
    return index < Manager().monitors.size() ? static_cast<int>(index) : -1;
}

// The subtraction is done in 64 bits so that far-apart int edges cannot overflow. Touching or
// disjoint rectangles give 0. For example, {0,0,10,10} and {5,5,20,20} give 5*5 = 25.
int64_t Overlap(const RECT& a, const RECT& b)
{
    int64_t w = int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
    int64_t h = int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
    return (w > 0 && h > 0) ? w * h : 0;
}

// In 64 bits and as a double: a point anywhere in the int range may be 2^32 away.
double DistanceSquared(const RECT& r, int64_t x, int64_t y)
{
    // Right and bottom edges are exclusive, so the last column inside is right-1. With left 0,
    // right 10 and x 12, dx = 12-10+1 = 3, which is the distance to column 9. A point inside gives
    // 0 on both axes.
    int64_t dx = x < r.left ? r.left - x : (x >= r.right ? x - r.right + 1 : 0);
    int64_t dy = y < r.top ? r.top - y : (y >= r.bottom ? y - r.bottom + 1 : 0);
    return static_cast<double>(dx) * static_cast<double>(dx) +
           static_cast<double>(dy) * static_cast<double>(dy);
}

// Applies the dwFlags of the MonitorFrom* calls when no monitor holds the input. Index 0 is taken
// as the primary. With MONITOR_DEFAULTTONEAREST the strict < keeps the lower index on a tie. Any
// other flag value, such as MONITOR_DEFAULTTONULL, gives null.
HMONITOR Fallback(DWORD flags, int64_t x, int64_t y)
{
    auto& monitors = Manager().monitors;
    if (flags == MONITOR_DEFAULTTOPRIMARY) {
        return MonitorHandle(0);
    }
    if (flags == MONITOR_DEFAULTTONEAREST) {
        size_t best = 0;
        for (size_t i = 1; i < monitors.size(); ++i) {
            if (DistanceSquared(monitors[i].rect, x, y) < DistanceSquared(monitors[best].rect, x, y)) {
                best = i;
            }
        }
        return MonitorHandle(best);
    }
    return nullptr;
}

} // namespace

// A null rectangle returns null whatever the flags are.
HMONITOR MonitorFromRect(LPCRECT lprc, DWORD dwFlags)
{
    if (!lprc) {
        return nullptr;
    }
    auto& monitors = Manager().monitors;
    // The monitor with the largest part of the rectangle.
    int64_t best = 0;
    int index = -1;
    for (size_t i = 0; i < monitors.size(); ++i) {
        int64_t area = Overlap(monitors[i].rect, *lprc);
        // The strict > keeps the earlier monitor when two overlaps are equal. A rectangle that
        // overlaps nothing leaves index at -1.
        if (area > best) {
            best = area;
            index = static_cast<int>(i);
        }
    }
    if (index >= 0) {
        return MonitorHandle(static_cast<size_t>(index));
    }
    // Falls back at the rectangle's centre, summed in 64 bits. For example, {2000,0,2100,100}
    // gives the point (2050,50).
    return Fallback(dwFlags, (int64_t{lprc->left} + lprc->right) / 2,
                    (int64_t{lprc->top} + lprc->bottom) / 2);
}

HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags)
{
    auto& monitors = Manager().monitors;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const RECT& r = monitors[i].rect;
        // Same half-open test as PtInRect, so x = 1920 is outside a monitor whose right edge is
        // 1920.
        if (pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom) {
            return MonitorHandle(i);
        }
    }
    return Fallback(dwFlags, pt.x, pt.y);
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags)
{
    RECT rect;
    if (!GetWindowRect(hwnd, &rect)) {
        // With no window rectangle there is no point to measure from. MONITOR_DEFAULTTONEAREST is
        // therefore turned into the primary, and the (0,0) point is never used.
        return Fallback(dwFlags == MONITOR_DEFAULTTONULL ? MONITOR_DEFAULTTONULL : MONITOR_DEFAULTTOPRIMARY,
                        0, 0);
    }
    return MonitorFromRect(&rect, dwFlags);
}

BOOL GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi)
{
    int index = MonitorIndex(hMonitor);
    // The struct may be larger than MONITORINFO. Only the MONITORINFO fields are written, and any
    // extra fields are left as they were.
    if (index < 0 || !lpmi || lpmi->cbSize < sizeof(MONITORINFO)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const Sim::Monitor& monitor = Manager().monitors[static_cast<size_t>(index)];
    lpmi->rcMonitor = monitor.rect;
    lpmi->rcWork = monitor.work;
    lpmi->dwFlags = monitor.primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

BOOL EnumDisplayMonitors(HDC, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData)
{
    // auto copies the vector, so the loop walks a snapshot even if the callback changes the
    // monitor list.
    auto monitors = Manager().monitors;
    for (size_t i = 0; i < monitors.size(); ++i) {
        RECT rect = monitors[i].rect;
        // Relies on IntersectRect accepting its destination as a source. Monitors outside the clip
        // are skipped, and the callback gets only the clipped part in screen coordinates.
        if (lprcClip && !IntersectRect(&rect, &rect, lprcClip)) {
            continue;
        }
        // The HDC argument is ignored and the callback always gets a null DC. A callback returning
        // FALSE stops the walk, and the call returns FALSE.
        if (!lpfnEnum(MonitorHandle(i), nullptr, &rect, dwData)) {
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Rectangles ---------------------------------------------------------------------------

BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    if (!lprc) {
        return FALSE;
    }
    *lprc = {xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT lprc)
{
    return SetRect(lprc, 0, 0, 0, 0);
}

BOOL CopyRect(LPRECT lprcDst, const RECT* lprcSrc)
{
    if (!lprcDst || !lprcSrc) {
        return FALSE;
    }
    *lprcDst = *lprcSrc;
    return TRUE;
}

// A null pointer and an inverted rectangle, such as right < left, both count as empty.
BOOL IsRectEmpty(const RECT* lprc)
{
    return !lprc || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

BOOL PtInRect(const RECT* lprc, POINT pt)
{
    // Right and bottom edges are outside (PtInRect's remarks).
    return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

BOOL OffsetRect(LPRECT lprc, int dx, int dy)
{
    if (!lprc) {
        return FALSE;
    }
    // No overflow check: edges near the int limits wrap like any int addition.
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL InflateRect(LPRECT lprc, int dx, int dy)
{
    if (!lprc) {
        return FALSE;
    }
    // Positive values grow the rectangle on both sides and negative ones shrink it. For example,
    // {0,0,10,10} with dx 2 and dy 1 becomes {-2,-1,12,11}.
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2)
{
    if (!lprcDst || !lprcSrc1 || !lprcSrc2) {
        return FALSE;
    }
    // The result is built in a local before anything is written, so lprcDst may be one of the
    // sources.
    RECT r{std::max(lprcSrc1->left, lprcSrc2->left), std::max(lprcSrc1->top, lprcSrc2->top),
           std::min(lprcSrc1->right, lprcSrc2->right), std::min(lprcSrc1->bottom, lprcSrc2->bottom)};
    // An empty or disjoint intersection writes all zeros rather than leaving the destination
    // unchanged.
    if (IsRectEmpty(&r)) {
        *lprcDst = {0, 0, 0, 0};
        return FALSE;
    }
    *lprcDst = r;
    return TRUE;
}

BOOL UnionRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2)
{
    if (!lprcDst || !lprcSrc1 || !lprcSrc2) {
        return FALSE;
    }
    // An empty source does not widen the union. For example, {0,0,0,0} and {5,5,10,10} give
    // {5,5,10,10}, not {0,0,10,10}. All source values are read before the destination is assigned,
    // so it may alias a source.
    if (IsRectEmpty(lprcSrc1)) {
        *lprcDst = *lprcSrc2;
    } else if (IsRectEmpty(lprcSrc2)) {
        *lprcDst = *lprcSrc1;
    } else {
        *lprcDst = {std::min(lprcSrc1->left, lprcSrc2->left), std::min(lprcSrc1->top, lprcSrc2->top),
                    std::max(lprcSrc1->right, lprcSrc2->right), std::max(lprcSrc1->bottom, lprcSrc2->bottom)};
    }
    // Returns FALSE only when both sources are empty.
    return !IsRectEmpty(lprcDst);
}

BOOL EqualRect(const RECT* lprc1, const RECT* lprc2)
{
    // Two null pointers compare unequal.
    return lprc1 && lprc2 && lprc1->left == lprc2->left && lprc1->top == lprc2->top &&
           lprc1->right == lprc2->right && lprc1->bottom == lprc2->bottom;
}

HBRUSH GetSysColorBrush(int nIndex)
{
    // Brushes come from the window manager, which holds the objects for each index.
    return Manager().SysColorBrush(nIndex);
}
