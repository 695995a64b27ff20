// Window surfaces and DCs, the screen composed from them, and the non-client area (frame,
// caption, menu bar) drawn in the classic look.
#include "Platform/User/WindowSurface.h"

#include "Platform/Gdi/SurfaceHost.h"
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"

#include <algorithm>
#include <set>

namespace User {

namespace {

std::mutex dcLock;
std::set<HDC> windowDcs;

Platform::Surface* SurfaceOf(Sim::Window& top)
{
    return static_cast<Platform::Surface*>(top.surface.get());
}

RECT Inset(const RECT& r, const RECT& edges)
{
    return {r.left + edges.left, r.top + edges.top, r.right - edges.right, r.bottom - edges.bottom};
}

struct DcPlan
{
    Platform::Surface* surface = nullptr;
    POINT origin{};
    RECT clip{};
    std::vector<RECT> excluded; // DC coordinates
};

} // namespace

void SyncSurface(Sim::Window& window)
{
    int width = std::max<LONG>(window.rect.right - window.rect.left, 1);
    int height = std::max<LONG>(window.rect.bottom - window.rect.top, 1);
    auto* surface = SurfaceOf(window);
    if (!surface) {
        window.surface = std::make_shared<Platform::Surface>(width, height);
        SurfaceOf(window)->Fill(0xFF000000u | GetSysColor(COLOR_BTNFACE));
        return;
    }
    if (surface->width != width || surface->height != height) {
        surface->Resize(width, height);
        surface->Fill(0xFF000000u | GetSysColor(COLOR_BTNFACE));
    }
}

HDC CreateWindowDc(HWND hwnd, const RECT* clip, bool whole)
{
    if (!hwnd || hwnd == GetDesktopWindow()) {
        HDC screen = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> guard(dcLock);
        windowDcs.insert(screen);
        return screen;
    }
    DcPlan plan;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hwnd, "GetDC");
        if (!window) {
            return nullptr;
        }
        Sim::Window& top = wm.TopLevelOf(*window);
        SyncSurface(top);
        plan.surface = SurfaceOf(top);
        POINT topOrigin = wm.WindowOrigin(top);
        POINT base = whole ? wm.WindowOrigin(*window) : wm.ClientOrigin(*window);
        plan.origin = {base.x - topOrigin.x, base.y - topOrigin.y};
        RECT area =
            whole ? RECT{0, 0, window->rect.right - window->rect.left, window->rect.bottom - window->rect.top}
                  : wm.ClientRectOf(*window);
        if (clip) {
            IntersectRect(&area, &area, clip);
        }
        OffsetRect(&area, plan.origin.x, plan.origin.y);
        // A child draws inside each ancestor's client area only.
        for (Sim::Window* w = window; w->parent;) {
            Sim::Window* parent = wm.Find(w->parent);
            if (!parent) {
                break;
            }
            POINT p = wm.ClientOrigin(*parent);
            RECT parentClient = wm.ClientRectOf(*parent);
            OffsetRect(&parentClient, p.x - topOrigin.x, p.y - topOrigin.y);
            IntersectRect(&area, &area, &parentClient);
            w = parent;
        }
        plan.clip = area;
        if (!whole && (window->style & WS_CLIPCHILDREN)) {
            for (HWND child : window->children) {
                Sim::Window* c = wm.Find(child);
                if (c && (c->style & WS_VISIBLE)) {
                    plan.excluded.push_back(c->rect);
                }
            }
        }
        if ((window->style & WS_CHILD) && (window->style & WS_CLIPSIBLINGS)) {
            for (HWND sibling : wm.SiblingsOf(*window)) {
                if (sibling == hwnd) {
                    break;
                }
                Sim::Window* s = wm.Find(sibling);
                if (s && (s->style & WS_VISIBLE)) {
                    RECT r = s->rect;
                    RECT edges = wm.NonClient(*window);
                    OffsetRect(&r, -window->rect.left - (whole ? 0 : edges.left),
                               -window->rect.top - (whole ? 0 : edges.top));
                    plan.excluded.push_back(r);
                }
            }
        }
    }
    HDC dc = Platform::CreateSurfaceDc(plan.surface, plan.origin, plan.clip);
    if (!dc) {
        return nullptr;
    }
    for (const RECT& r : plan.excluded) {
        ExcludeClipRect(dc, r.left, r.top, r.right, r.bottom);
    }
    std::lock_guard<std::mutex> guard(dcLock);
    windowDcs.insert(dc);
    return dc;
}

bool ReleaseWindowDc(HDC dc)
{
    {
        std::lock_guard<std::mutex> guard(dcLock);
        if (!windowDcs.erase(dc)) {
            return false;
        }
    }
    DeleteDC(dc);
    return true;
}

namespace {

// A copy of the part of a top-level surface that a window covers, in window coordinates.
bool CopyWindowPixels(HWND hwnd, bool clientOnly, Platform::Surface& out)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    if (!window) {
        return false;
    }
    Sim::Window& top = wm.TopLevelOf(*window);
    Platform::Surface* surface = SurfaceOf(top);
    if (!surface) {
        return false;
    }
    POINT topOrigin = wm.WindowOrigin(top);
    POINT origin = clientOnly ? wm.ClientOrigin(*window) : wm.WindowOrigin(*window);
    RECT size = clientOnly ? wm.ClientRectOf(*window)
                           : RECT{0, 0, window->rect.right - window->rect.left,
                                  window->rect.bottom - window->rect.top};
    out.Resize(std::max<LONG>(size.right, 1), std::max<LONG>(size.bottom, 1));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            out.SetPixel(
                x, y, surface->Pixel(origin.x - topOrigin.x + x, origin.y - topOrigin.y + y) | 0xFF000000u);
        }
    }
    return true;
}

} // namespace

bool SaveWindowPng(HWND hwnd, const std::string& path)
{
    Platform::Surface pixels;
    return CopyWindowPixels(hwnd, false, pixels) && Platform::SavePng(pixels, path);
}

bool SaveScreenPng(const std::string& path, const RECT* area)
{
    int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    Platform::Surface screen(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    COLORREF desktop = GetSysColor(COLOR_BACKGROUND);
    uint32_t desktopPixel =
        0xFF000000u | (GetRValue(desktop) << 16) | (GetGValue(desktop) << 8) | GetBValue(desktop);
    // Outside both monitors the virtual screen is black.
    for (const Sim::Monitor& monitor : Manager().monitors) {
        for (LONG y = monitor.rect.top; y < monitor.rect.bottom; ++y) {
            for (LONG x = monitor.rect.left; x < monitor.rect.right; ++x) {
                screen.SetPixel(x - left, y - top, desktopPixel);
            }
        }
    }
    std::vector<HWND> order;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        order.assign(wm.TopLevel().rbegin(), wm.TopLevel().rend());
    }
    for (HWND hwnd : order) {
        if (!IsWindowVisible(hwnd)) {
            continue;
        }
        Platform::Surface pixels;
        RECT rect;
        if (GetWindowRect(hwnd, &rect) && CopyWindowPixels(hwnd, false, pixels)) {
            Platform::CopySurface(screen, rect.left - left, rect.top - top, pixels, true);
        }
    }
    if (area == nullptr) {
        return Platform::SavePng(screen, path);
    }
    // The part of the screen asked for, in screen coordinates; outside the screen black.
    int width = std::max<int>(0, area->right - area->left);
    int height = std::max<int>(0, area->bottom - area->top);
    Platform::Surface part(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int sx = area->left + x - left;
            int sy = area->top + y - top;
            bool inside = sx >= 0 && sy >= 0 && sx < screen.width && sy < screen.height;
            part.SetPixel(x, y, inside ? screen.Pixel(sx, sy) : 0xFF000000u);
        }
    }
    return Platform::SavePng(part, path);
}

bool WindowPixel(HWND hwnd, int x, int y, COLORREF* colour)
{
    Platform::Surface pixels;
    if (!colour || !CopyWindowPixels(hwnd, true, pixels) || x < 0 || y < 0 || x >= pixels.width ||
        y >= pixels.height) {
        return false;
    }
    uint32_t argb = pixels.Pixel(x, y);
    *colour = RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
    return true;
}

// ---- The non-client area ------------------------------------------------------------------

namespace {

// A caption button's glyph: rows of pixels, '#' drawn, from its top-left corner.
struct Glyph
{
    int width;
    int height;
    const char* rows[9];
};

const Glyph closeGlyph{
    8, 7, {"##    ##", " ##  ## ", "  ####  ", "   ##   ", "  ####  ", " ##  ## ", "##    ##"}};
const Glyph smallCloseGlyph{6, 5, {"##  ##", " #### ", "  ##  ", " #### ", "##  ##"}};
const Glyph minimizeGlyph{6, 9, {"", "", "", "", "", "", "", "######", "######"}};
const Glyph maximizeGlyph{9,
                          9,
                          {"#########", "#########", "#       #", "#       #", "#       #", "#       #",
                           "#       #", "#       #", "#########"}};

void DrawGlyph(HDC dc, const Glyph& glyph, LONG x, LONG y, COLORREF colour)
{
    for (int row = 0; row < glyph.height; ++row) {
        const char* pixels = glyph.rows[row];
        for (int column = 0; column < glyph.width && pixels[column]; ++column) {
            if (pixels[column] == '#') {
                FillSolid(dc, RECT{x + column, y + row, x + column + 1, y + row + 1}, colour);
            }
        }
    }
}

// A raised button with its glyph centred; a disabled one's glyph is etched (highlight below and
// right of the shadow), as DrawFrameControl draws an inactive caption button.
void DrawCaptionButton(HDC dc, const RECT& button, const Glyph& glyph, bool enabled)
{
    DrawButtonFace(dc, button, false, false);
    LONG x = button.left + (button.right - button.left - glyph.width) / 2;
    LONG y = button.top + (button.bottom - button.top - glyph.height) / 2;
    if (!enabled) {
        DrawGlyph(dc, glyph, x + 1, y + 1, GetSysColor(COLOR_BTNHIGHLIGHT));
        DrawGlyph(dc, glyph, x, y, GetSysColor(COLOR_BTNSHADOW));
        return;
    }
    DrawGlyph(dc, glyph, x, y, GetSysColor(COLOR_BTNTEXT));
}

} // namespace

LONG DrawCaptionButtons(HDC dc, const RECT& caption, DWORD style, DWORD exStyle)
{
    // The classic caption's buttons: two pixels in from the caption's right and top edges, two
    // pixels less high than the caption's inner height and two wider than high. A window with a
    // system menu has the close box; a minimize or maximize box brings the pair (the missing one
    // greyed); a tool window has the close box only.
    bool tool = (exStyle & WS_EX_TOOLWINDOW) != 0;
    LONG height = caption.bottom - caption.top - 4;
    LONG width = height + 2;
    RECT button{caption.right - 2 - width, caption.top + 2, caption.right - 2, caption.top + 2 + height};
    DrawCaptionButton(dc, button, tool ? smallCloseGlyph : closeGlyph, true);
    LONG left = button.left;
    if (!tool && (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX))) {
        RECT maximize{left - 2 - width, button.top, left - 2, button.bottom};
        RECT minimize{maximize.left - width, button.top, maximize.left, button.bottom};
        DrawCaptionButton(dc, maximize, maximizeGlyph, (style & WS_MAXIMIZEBOX) != 0);
        DrawCaptionButton(dc, minimize, minimizeGlyph, (style & WS_MINIMIZEBOX) != 0);
        left = minimize.left;
    }
    return left;
}

void DrawNonClient(HWND hwnd)
{
    Sim::Window snapshot;
    RECT edges{};
    bool active = false;
    HMENU menu = nullptr;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            return;
        }
        snapshot.style = window->style;
        snapshot.exStyle = window->exStyle;
        snapshot.rect = window->rect;
        snapshot.text = window->text;
        edges = wm.NonClient(*window);
        active = wm.active == hwnd;
        menu = (window->style & WS_CHILD) ? nullptr : window->menu;
    }
    if (edges.left == 0 && edges.top == 0 && edges.right == 0 && edges.bottom == 0) {
        return;
    }
    HDC dc = CreateWindowDc(hwnd, nullptr, true);
    if (!dc) {
        return;
    }
    RECT all{0, 0, snapshot.rect.right - snapshot.rect.left, snapshot.rect.bottom - snapshot.rect.top};
    RECT inner = all;
    if (snapshot.style & (WS_THICKFRAME | WS_DLGFRAME) || (snapshot.exStyle & WS_EX_DLGMODALFRAME)) {
        int frame =
            (snapshot.style & WS_THICKFRAME) ? GetSystemMetrics(SM_CXFRAME) : GetSystemMetrics(SM_CXDLGFRAME);
        FillSolid(dc, RECT{all.left, all.top, all.right, all.top + frame}, GetSysColor(COLOR_BTNFACE));
        FillSolid(dc, RECT{all.left, all.bottom - frame, all.right, all.bottom}, GetSysColor(COLOR_BTNFACE));
        FillSolid(dc, RECT{all.left, all.top, all.left + frame, all.bottom}, GetSysColor(COLOR_BTNFACE));
        FillSolid(dc, RECT{all.right - frame, all.top, all.right, all.bottom}, GetSysColor(COLOR_BTNFACE));
        DrawButtonFace(dc, all, false, false);
        FillSolid(dc, Inset(all, RECT{2, 2, 2, 2}), GetSysColor(COLOR_BTNFACE));
        inner = Inset(all, RECT{frame, frame, frame, frame});
    } else if (snapshot.style & WS_BORDER) {
        FillSolid(dc, all, GetSysColor(COLOR_WINDOWFRAME));
        inner = Inset(all, RECT{1, 1, 1, 1});
    }
    if (snapshot.exStyle & WS_EX_CLIENTEDGE) {
        DrawSunkenEdge(dc, inner);
        inner = Inset(inner, RECT{2, 2, 2, 2});
    } else if (snapshot.exStyle & WS_EX_STATICEDGE) {
        FillSolid(dc, inner, GetSysColor(COLOR_BTNSHADOW));
        inner = Inset(inner, RECT{1, 1, 1, 1});
    }
    HFONT font = CreateFontW(-11, 0, 0, 0, 700, 0, 0, 0, 1, 0, 0, 0, 0, L"MS Shell Dlg");
    if ((snapshot.style & WS_CAPTION) == WS_CAPTION) {
        int height = (snapshot.exStyle & WS_EX_TOOLWINDOW) ? GetSystemMetrics(SM_CYSMCAPTION)
                                                           : GetSystemMetrics(SM_CYCAPTION);
        RECT caption{inner.left, inner.top, inner.right, inner.top + height - 1};
        FillSolid(dc, caption, active ? GetSysColor(COLOR_ACTIVECAPTION) : GetSysColor(COLOR_BTNSHADOW));
        HGDIOBJ old = SelectObject(dc, font);
        SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
        SetBkMode(dc, TRANSPARENT);
        RECT textRect = caption;
        textRect.left += 4;
        if (snapshot.style & WS_SYSMENU) {
            textRect.right = DrawCaptionButtons(dc, caption, snapshot.style, snapshot.exStyle) - 2;
        }
        DrawTextW(dc, reinterpret_cast<LPCWSTR>(snapshot.text.c_str()),
                  static_cast<int>(snapshot.text.size()), &textRect,
                  DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        SelectObject(dc, old);
        FillSolid(dc, RECT{inner.left, caption.bottom, inner.right, caption.bottom + 1},
                  GetSysColor(COLOR_BTNFACE));
        inner.top += height;
    }
    if (menu) {
        RECT bar{inner.left, inner.top, inner.right, inner.top + GetSystemMetrics(SM_CYMENU)};
        FillSolid(dc, bar, GetSysColor(COLOR_MENU));
        HFONT normal = CreateFontW(-11, 0, 0, 0, 400, 0, 0, 0, 1, 0, 0, 0, 0, L"MS Shell Dlg");
        HGDIOBJ old = SelectObject(dc, normal);
        SetTextColor(dc, GetSysColor(COLOR_MENUTEXT));
        SetBkMode(dc, TRANSPARENT);
        LONG x = bar.left + 6;
        int count = GetMenuItemCount(menu);
        for (int i = 0; i < count; ++i) {
            WCHAR text[128];
            int length = GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
            SIZE extent{};
            GetTextExtentPoint32W(dc, text, length, &extent);
            RECT item{x, bar.top, x + extent.cx + 12, bar.bottom};
            UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            SetTextColor(dc,
                         GetSysColor((state & (MF_GRAYED | MF_DISABLED)) ? COLOR_GRAYTEXT : COLOR_MENUTEXT));
            DrawTextW(dc, text, length, &item, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            x = item.right;
        }
        SelectObject(dc, old);
        DeleteObject(normal);
    }
    DeleteObject(font);
    ReleaseWindowDc(dc);
}

} // namespace User
