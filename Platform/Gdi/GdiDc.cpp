// Device contexts: window DCs on surfaces, memory DCs, information DCs; selection, saved states,
// modes, colours and coordinate origins.
#include "Platform/Gdi/GdiObjects.h"

#include <algorithm>
#include <utility>

namespace Platform::Gdi {
namespace {

// Holds the three kinds of DC and their state. Target picks where pixels go: the window surface
// for a surface DC, the selected bitmap's surface for a memory DC, and nothing for an information
// DC. DeviceBounds and Visible derive the drawable area from that target, and BeginDraw and
// EndDraw wrap pixel access on memory DCs with the bitmap's Pull and Push. Each DC has a current
// DcState and a stack of saved ones, whose objects are counted with Retain and Release. A selected
// bitmap points back at its DC through selectedIn, which SelectObject, RestoreDC and DeleteDC keep
// in step.
DcState DefaultState()
{
    DcState state;
    state.pen = static_cast<Pen*>(Stock(BLACK_PEN));
    state.brush = static_cast<Brush*>(Stock(WHITE_BRUSH));
    state.font = static_cast<Font*>(Stock(SYSTEM_FONT));
    return state;
}

// This display size is what GetDeviceCaps reports until SetDisplaySize changes it.
int g_screenWidth = 1920;
int g_screenHeight = 1080;

} // namespace

Platform::Surface* Dc::Target() const
{
    switch (kind) {
    case DcKind::Surface:
        return windowSurface;
    case DcKind::Memory:
        // A memory DC with no bitmap has no target, so drawing on it and reading from it do
        // nothing.
        return state.bitmap != nullptr ? &state.bitmap->surface : nullptr;
    default:
        return nullptr;
    }
}

RECT Dc::DeviceBounds() const
{
    const Platform::Surface* surface = Target();
    if (surface == nullptr) {
        return RECT{0, 0, 0, 0};
    }
    if (kind == DcKind::Surface) {
        // A surface DC may draw only where its system clip meets the surface, expressed relative
        // to its origin. A clip of (100,50)-(300,250) with origin (100,50) gives (0,0)-(200,200).
        RECT clip = IntersectRects(systemClip, RECT{0, 0, surface->width, surface->height});
        return RECT{clip.left - origin.x, clip.top - origin.y, clip.right - origin.x, clip.bottom - origin.y};
    }
    return RECT{0, 0, surface->width, surface->height};
}

Region Dc::Visible() const
{
    Region bounds(DeviceBounds());
    if (!state.clip) {
        return bounds;
    }
    // The clip is intersected on every call, so it may be larger than the bounds; only the overlap
    // counts.
    return Region::Combine(bounds, *state.clip, RGN_AND);
}

void BeginDraw(Dc& dc)
{
    // Only a memory DC's bitmap can hold bits apart from its surface; surface DCs draw in place.
    if (dc.kind == DcKind::Memory && dc.state.bitmap != nullptr) {
        dc.state.bitmap->Pull();
    }
}

void EndDraw(Dc& dc)
{
    if (dc.kind == DcKind::Memory && dc.state.bitmap != nullptr) {
        dc.state.bitmap->Push();
    }
}

} // namespace Platform::Gdi

using namespace Platform::Gdi;

namespace Platform {

HDC CreateSurfaceDc(Surface* surface, POINT origin, RECT clip)
{
    if (surface == nullptr) {
        return nullptr;
    }
    auto dc = std::make_unique<Dc>(DcKind::Surface);
    dc->windowSurface = surface;
    dc->origin = origin;
    dc->systemClip = clip;
    dc->state = DefaultState();
    // The default stock objects are retained so that the Release in DeleteDC balances.
    Retain(dc->state);
    return static_cast<HDC>(Register(std::move(dc)));
}

bool SetSurfaceDcPlacement(HDC hdc, POINT origin, RECT clip)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || dc->kind != DcKind::Surface) {
        return false;
    }
    // Only the placement changes; the DC's state and clip region stay as they were.
    dc->origin = origin;
    dc->systemClip = clip;
    return true;
}

Surface* SurfaceOfDc(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    return dc != nullptr ? dc->Target() : nullptr;
}

void SetDisplaySize(int width, int height)
{
    g_screenWidth = width;
    g_screenHeight = height;
}

} // namespace Platform

HDC CreateCompatibleDC(HDC hdc)
{
    // A null hdc is allowed. A non-null one must be a known DC, though nothing else is taken from
    // it.
    if (hdc != nullptr && FindDc(hdc) == nullptr) {
        return nullptr;
    }
    auto dc = std::make_unique<Dc>(DcKind::Memory);
    dc->state = DefaultState();
    // A new memory DC holds a 1 x 1 monochrome bitmap until the caller selects its own.
    dc->state.bitmap = StockBitmap();
    Retain(dc->state);
    return static_cast<HDC>(Register(std::move(dc)));
}

static bool IsDisplay(LPCWSTR name)
{
    // Compares with "DISPLAY" while ignoring ASCII case. The loop ends at the first mismatch, or
    // when both strings end together, so "display" matches and "DISPLAY2" does not.
    static const WCHAR display[] = {'D', 'I', 'S', 'P', 'L', 'A', 'Y', 0};
    if (name == nullptr) {
        return false;
    }
    for (int i = 0;; ++i) {
        WCHAR c = name[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<WCHAR>(c - 'a' + 'A');
        }
        if (c != display[i]) {
            return false;
        }
        if (c == 0) {
            return true;
        }
    }
}

HDC CreateICW(LPCWSTR pszDriver, LPCWSTR, LPCWSTR, const DEVMODEW*)
{
    if (!IsDisplay(pszDriver)) {
        return nullptr;
    }
    auto dc = std::make_unique<Dc>(DcKind::Information);
    dc->state = DefaultState();
    Retain(dc->state);
    return static_cast<HDC>(Register(std::move(dc)));
}

HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const DEVMODEW* pdm)
{
    // The screen's pixels belong to the window system; a DC made here measures and draws nothing.
    return CreateICW(pwszDriver, pwszDevice, pszPort, pdm);
}

BOOL DeleteDC(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    // Releases the current and every saved state and frees the current bitmap for selection
    // elsewhere, before the handle is destroyed.
    Release(dc->state);
    if (dc->state.bitmap != nullptr) {
        dc->state.bitmap->selectedIn = nullptr;
    }
    for (const DcState& saved : dc->saved) {
        Release(saved);
    }
    return Destroy(hdc) ? TRUE : FALSE;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h)
{
    Dc* dc = FindDc(hdc);
    Object* object = Find(h);
    if (dc == nullptr || object == nullptr) {
        return nullptr;
    }
    DcState& state = dc->state;
    Object* previous = nullptr;
    switch (object->type) {
    case OBJ_PEN:
        previous = std::exchange(state.pen, static_cast<Pen*>(object));
        break;
    case OBJ_BRUSH:
        previous = std::exchange(state.brush, static_cast<Brush*>(object));
        break;
    case OBJ_FONT:
        previous = std::exchange(state.font, static_cast<Font*>(object));
        break;
    case OBJ_BITMAP: {
        // Only a memory DC holds a bitmap, and a bitmap is in one DC at a time.
        auto* bitmap = static_cast<Bitmap*>(object);
        if (dc->kind != DcKind::Memory) {
            return nullptr;
        }
        // A stock bitmap may sit in many DCs at once. Any other bitmap already in another DC
        // blocks the selection, while reselecting into the same DC is allowed.
        if (bitmap->selectedIn != nullptr && bitmap->selectedIn != dc && !bitmap->stock) {
            return nullptr;
        }
        // The outgoing bitmap is unlinked so that another DC may take it.
        if (state.bitmap != nullptr && state.bitmap != bitmap) {
            state.bitmap->selectedIn = nullptr;
        }
        bitmap->selectedIn = dc;
        previous = std::exchange(state.bitmap, bitmap);
        break;
    }
    case OBJ_REGION: {
        // Selecting a region sets the clip region to a copy of it; the answer is its complexity.
        const int result = SelectClipRgn(hdc, static_cast<HRGN>(h));
        // The region case returns at once. Selection counts are untouched, and ERROR becomes -1 in
        // the returned handle.
        return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(result == ERROR ? -1 : result));
    }
    default:
        return nullptr;
    }
    // The new object gains a selection and the previous one loses one, so reselecting the same
    // object nets zero.
    ++object->selections;
    if (previous != nullptr) {
        --previous->selections;
    }
    return previous;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return nullptr;
    }
    switch (type) {
    case OBJ_PEN:
        return dc->state.pen;
    case OBJ_BRUSH:
        return dc->state.brush;
    case OBJ_FONT:
        return dc->state.font;
    case OBJ_BITMAP:
        return dc->state.bitmap;
    default:
        return nullptr;
    }
}

int SaveDC(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return 0;
    }
    // The saved copy shares the same objects, so it is retained separately. The return value is
    // the new depth, 1 for the first save.
    dc->saved.push_back(dc->state);
    Retain(dc->state);
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC hdc, int nSavedDC)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    const int depth = static_cast<int>(dc->saved.size());
    // Negative: relative to the current state (-1 is the last saved one).
    const int target = nSavedDC < 0 ? depth + nSavedDC + 1 : nSavedDC;
    if (target < 1 || target > depth) {
        return FALSE;
    }
    DcState restored = dc->saved[static_cast<size_t>(target - 1)];
    // The restored bitmap must not have been selected into another DC meanwhile.
    if (restored.bitmap != nullptr && restored.bitmap != dc->state.bitmap &&
        restored.bitmap->selectedIn != nullptr && !restored.bitmap->stock) {
        return FALSE;
    }
    // States above the target are released and dropped, newest first.
    for (int i = depth; i > target; --i) {
        Release(dc->saved.back());
        dc->saved.pop_back();
    }
    // The saved copy at `target` becomes the current state: its selections move over.
    Release(dc->state);
    if (dc->state.bitmap != nullptr && dc->state.bitmap != restored.bitmap) {
        dc->state.bitmap->selectedIn = nullptr;
    }
    // The saved entry's references pass to the current state, so it is popped without a Release.
    dc->state = restored;
    dc->saved.pop_back();
    if (dc->state.bitmap != nullptr) {
        dc->state.bitmap->selectedIn = dc;
    }
    return TRUE;
}

BOOL GdiFlush()
{
    return TRUE;
}

int GetDeviceCaps(HDC hdc, int index)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return 0;
    }
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return 96; // the panel is not DPI-aware: 96 dots per inch
    case HORZRES:
        return dc->kind == DcKind::Memory ? g_screenWidth : g_screenWidth;
    case VERTRES:
        return g_screenHeight;
    case HORZSIZE:
        // Millimetres at 96 dpi are width*25.4/96, so 1920 gives 508.
        return g_screenWidth * 254 / 960;
    case VERTSIZE:
        return g_screenHeight * 254 / 960;
    case BITSPIXEL:
        // A memory DC reports its bitmap's depth, for example 1 for a fresh CreateCompatibleDC.
        if (dc->kind == DcKind::Memory && dc->state.bitmap != nullptr) {
            return dc->state.bitmap->bitsPerPixel;
        }
        return 32;
    case PLANES:
        return 1;
    case NUMCOLORS:
        return -1;
    case SIZEPALETTE:
        return 0;
    case SHADEBLENDCAPS:
        return 0x1 | 0x10; // SB_CONST_ALPHA | SB_PIXEL_ALPHA
    default:
        return 0;
    }
}

// ---- Modes and colours ------------------------------------------------------------------

#define PLATFORM_DC_SETTER(Name, field, Type, failValue)                                                     \
    Type Set##Name(HDC hdc, Type value)                                                                      \
    {                                                                                                        \
        Dc* dc = FindDc(hdc);                                                                                \
        if (dc == nullptr) {                                                                                 \
            return failValue;                                                                                \
        }                                                                                                    \
        return std::exchange(dc->state.field, value);                                                        \
    }                                                                                                        \
    Type Get##Name(HDC hdc)                                                                                  \
    {                                                                                                        \
        Dc* dc = FindDc(hdc);                                                                                \
        return dc == nullptr ? failValue : dc->state.field;                                                  \
    }

// Each expansion defines a Set function that stores any value unchecked and returns the previous
// one, and a matching Get. Both answer the fail value for an unknown DC.
PLATFORM_DC_SETTER(TextColor, textColor, COLORREF, CLR_INVALID)
PLATFORM_DC_SETTER(BkColor, bkColor, COLORREF, CLR_INVALID)
PLATFORM_DC_SETTER(TextAlign, textAlign, UINT, GDI_ERROR)

int SetBkMode(HDC hdc, int mode)
{
    Dc* dc = FindDc(hdc);
    // Anything other than TRANSPARENT or OPAQUE fails with 0 and leaves the mode as it was.
    if (dc == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) {
        return 0;
    }
    return std::exchange(dc->state.bkMode, mode);
}

int GetBkMode(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    return dc == nullptr ? 0 : dc->state.bkMode;
}

int SetROP2(HDC hdc, int rop2)
{
    Dc* dc = FindDc(hdc);
    // Modes outside R2_BLACK to R2_WHITE fail with 0 and leave the mode as it was.
    if (dc == nullptr || rop2 < R2_BLACK || rop2 > R2_WHITE) {
        return 0;
    }
    return std::exchange(dc->state.rop2, rop2);
}

int GetROP2(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    return dc == nullptr ? 0 : dc->state.rop2;
}

int SetStretchBltMode(HDC hdc, int mode)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || mode < BLACKONWHITE || mode > HALFTONE) {
        return 0;
    }
    return std::exchange(dc->state.stretchMode, mode);
}

int GetStretchBltMode(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    return dc == nullptr ? 0 : dc->state.stretchMode;
}

int SetPolyFillMode(HDC hdc, int mode)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || (mode != ALTERNATE && mode != WINDING)) {
        return 0;
    }
    return std::exchange(dc->state.polyFillMode, mode);
}

int GetPolyFillMode(HDC hdc)
{
    Dc* dc = FindDc(hdc);
    return dc == nullptr ? 0 : dc->state.polyFillMode;
}

COLORREF SetDCBrushColor(HDC hdc, COLORREF color)
{
    Dc* dc = FindDc(hdc);
    // The colour is stored unchecked, and the return value is the previous one.
    return dc == nullptr ? CLR_INVALID : std::exchange(dc->state.dcBrushColor, color);
}

COLORREF SetDCPenColor(HDC hdc, COLORREF color)
{
    Dc* dc = FindDc(hdc);
    return dc == nullptr ? CLR_INVALID : std::exchange(dc->state.dcPenColor, color);
}

// ---- Origins ----------------------------------------------------------------------------

static BOOL ExchangePoint(HDC hdc, POINT DcState::*field, int x, int y, bool relative, LPPOINT old)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return FALSE;
    }
    // field picks viewportOrg or windowOrg by pointer to member. The old value is reported before
    // it is replaced, and relative mode adds to it.
    POINT& point = dc->state.*field;
    if (old != nullptr) {
        *old = point;
    }
    point = relative ? POINT{point.x + x, point.y + y} : POINT{x, y};
    return TRUE;
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    return ExchangePoint(hdc, &DcState::viewportOrg, x, y, false, lppt);
}

BOOL OffsetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    return ExchangePoint(hdc, &DcState::viewportOrg, x, y, true, lppt);
}

BOOL GetViewportOrgEx(HDC hdc, LPPOINT lppt)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || lppt == nullptr) {
        return FALSE;
    }
    *lppt = dc->state.viewportOrg;
    return TRUE;
}

BOOL SetWindowOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    return ExchangePoint(hdc, &DcState::windowOrg, x, y, false, lppt);
}

BOOL GetWindowOrgEx(HDC hdc, LPPOINT lppt)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || lppt == nullptr) {
        return FALSE;
    }
    *lppt = dc->state.windowOrg;
    return TRUE;
}

BOOL LPtoDP(HDC hdc, LPPOINT lppt, int c)
{
    Dc* dc = FindDc(hdc);
    // A null array is accepted when c is zero or negative, and nothing is converted then.
    if (dc == nullptr || (lppt == nullptr && c > 0)) {
        return FALSE;
    }
    for (int i = 0; i < c; ++i) {
        lppt[i] = dc->ToDevice(lppt[i].x, lppt[i].y);
    }
    return TRUE;
}

BOOL DPtoLP(HDC hdc, LPPOINT lppt, int c)
{
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || (lppt == nullptr && c > 0)) {
        return FALSE;
    }
    // Each point is moved back by the device position of logical (0,0). If that position is
    // (10,5), device (15,5) becomes (5,0).
    const POINT zero = dc->ToDevice(0, 0);
    for (int i = 0; i < c; ++i) {
        lppt[i] = POINT{lppt[i].x - zero.x, lppt[i].y - zero.y};
    }
    return TRUE;
}
