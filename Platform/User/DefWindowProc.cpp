// The default window procedure: what DefWindowProc's page and each message's page say the
// default handling does, for the messages the panel's windows leave to it.
#include "Platform/User/UserInternal.h"
#include "Platform/User/WindowSurface.h"
#include "Platform/Win32/WinUserHost.h"

using namespace User;

namespace {

LRESULT SetText(HWND hwnd, LPCWSTR text)
{
    Sim::WindowManager& wm = Manager();
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            return FALSE;
        }
        window->text = Sim::FromWide(text);
        if ((window->style & WS_CAPTION) == WS_CAPTION) {
            window->needsFrame = true;
            window->needsPaint = true;
            wake = WakeOwnerLocked(*window);
        }
    }
    Sim::WindowManager::Wake(wake);
    return TRUE;
}

LRESULT GetText(HWND hwnd, WPARAM count, LPWSTR buffer)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    if (!window) {
        return 0;
    }
    return Sim::CopyOut(window->text, buffer, static_cast<int>(count));
}

LRESULT EraseBackground(HWND hwnd, HDC dc)
{
    HBRUSH brush = nullptr;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            return 0;
        }
        brush = window->cls->background;
    }
    if (!brush || !dc) {
        return 0;
    }
    // A class brush of COLOR_x + 1 names a system colour.
    auto value = reinterpret_cast<uintptr_t>(brush);
    if (value <= COLOR_3DLIGHT + 1) {
        brush = GetSysColorBrush(static_cast<int>(value) - 1);
    }
    RECT client;
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, brush);
    return 1;
}

} // namespace

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_NCCALCSIZE:
    case WM_NCDESTROY:
    case WM_SHOWWINDOW:
    case WM_GETMINMAXINFO:
        return 0;
    case WM_SETTEXT:
        return SetText(hWnd, reinterpret_cast<LPCWSTR>(lParam));
    case WM_GETTEXT:
        return GetText(hWnd, wParam, reinterpret_cast<LPWSTR>(lParam));
    case WM_GETTEXTLENGTH: {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hWnd);
        return window ? static_cast<LRESULT>(window->text.size()) : 0;
    }
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        return EraseBackground(hWnd, reinterpret_cast<HDC>(wParam));
    case WM_NCPAINT:
        DrawNonClient(hWnd);
        return 0;
    case WM_NCACTIVATE:
        RedrawWindow(hWnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
        return TRUE;
    case WM_NCHITTEST:
        return HTCLIENT;
    case WM_MOUSEACTIVATE:
        // A child asks its parent first (the WM_MOUSEACTIVATE page).
        if (GetWindowLongW(hWnd, GWL_STYLE) & WS_CHILD) {
            if (LRESULT answer = SendMessageW(GetParent(hWnd), Msg, wParam, lParam)) {
                return answer;
            }
        }
        return 1; // MA_ACTIVATE
    case WM_WINDOWPOSCHANGED: {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (!(pos->flags & SWP_NOSIZE)) {
            RECT client;
            GetClientRect(hWnd, &client);
            WPARAM type = IsZoomed(hWnd) ? SIZE_MAXIMIZED : IsIconic(hWnd) ? SIZE_MINIMIZED : SIZE_RESTORED;
            SendMessageW(hWnd, WM_SIZE, type, MAKELPARAM(client.right, client.bottom));
        }
        if (!(pos->flags & SWP_NOMOVE)) {
            POINT origin{0, 0};
            ClientToScreen(hWnd, &origin);
            HWND parent = GetAncestor(hWnd, GA_PARENT);
            if (parent && parent != GetDesktopWindow()) {
                ScreenToClient(parent, &origin);
            }
            SendMessageW(hWnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
        }
        return 0;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hWnd)) {
            SetFocus(hWnd);
        }
        return 0;
    case WM_MOUSEWHEEL:
    case WM_CONTEXTMENU: {
        // Passed up the chain of parents (the WM_MOUSEWHEEL page).
        if (GetWindowLongW(hWnd, GWL_STYLE) & WS_CHILD) {
            HWND parent = GetParent(hWnd);
            if (parent) {
                return SendMessageW(parent, Msg, wParam, lParam);
            }
        }
        return 0;
    }
    case WM_RBUTTONUP: {
        // The default handling of a right click asks for a context menu (the WM_CONTEXTMENU
        // page), with the point in screen coordinates.
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ClientToScreen(hWnd, &p);
        SendMessageW(hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd), MAKELPARAM(p.x, p.y));
        return 0;
    }
    case WM_SYSKEYDOWN:
        if (wParam == VK_F4 && (lParam & (1 << 29))) {
            PostMessageW(GetAncestor(hWnd, GA_ROOT), WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
        }
        return 0;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORSCROLLBAR: {
        auto dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
        auto dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    default:
        return 0;
    }
}

// ---- Reading windows from the host ----------------------------------------------------------

namespace Platform {

std::u16string HostWindowText(HWND hwnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    return window ? window->text : std::u16string();
}

std::u16string HostClassName(HWND hwnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    return window ? window->cls->name : std::u16string();
}

HostWindowState HostGetWindowState(HWND hwnd)
{
    HostWindowState state{};
    state.check = -1;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            return state;
        }
        state.exists = true;
        state.visible = wm.IsVisibleChain(*window);
        state.enabled = wm.IsEnabledChain(*window);
        state.focused = wm.focus == hwnd;
        state.active = wm.active == hwnd;
        state.topmost = (window->exStyle & WS_EX_TOPMOST) != 0;
        state.style = window->style;
        state.exStyle = window->exStyle;
        state.id = static_cast<int>(window->id);
        POINT origin = wm.WindowOrigin(*window);
        state.window = {origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
                        origin.y + window->rect.bottom - window->rect.top};
        POINT client = wm.ClientOrigin(*window);
        RECT size = wm.ClientRectOf(*window);
        state.client = {client.x, client.y, client.x + size.right, client.y + size.bottom};
        bool button = window->cls->name == u"BUTTON";
        if (!button) {
            return state;
        }
    }
    state.check = static_cast<int>(SendMessageW(hwnd, BM_GETCHECK, 0, 0));
    return state;
}

namespace {

HWND FindIn(Sim::WindowManager& wm, const std::vector<HWND>& list, const std::u16string& text,
            const std::u16string& cls)
{
    for (HWND hwnd : list) {
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            continue;
        }
        bool textMatch = text.empty() || window->text == text;
        bool classMatch = cls.empty() || window->cls->name == Sim::UpperCase(cls);
        if (textMatch && classMatch) {
            return hwnd;
        }
        if (HWND found = FindIn(wm, window->children, text, cls)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace

HWND HostFindWindow(HWND parent, const std::u16string& text, const std::u16string& className)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.ReapEndedThreads();
    if (!parent) {
        return FindIn(wm, wm.TopLevel(), text, className);
    }
    Sim::Window* window = wm.Find(parent);
    return window ? FindIn(wm, window->children, text, className) : nullptr;
}

POINT HostCentreOf(HWND hwnd)
{
    HostWindowState state = HostGetWindowState(hwnd);
    return {(state.client.left + state.client.right) / 2, (state.client.top + state.client.bottom) / 2};
}

bool HostSaveWindowPng(HWND hwnd, const std::string& path)
{
    return SaveWindowPng(hwnd, path);
}

bool HostSaveScreenPng(const std::string& path)
{
    return SaveScreenPng(path);
}

bool HostSaveScreenAreaPng(const RECT& area, const std::string& path)
{
    return SaveScreenPng(path, &area);
}

bool HostWindowPixel(HWND hwnd, int x, int y, COLORREF* colour)
{
    return WindowPixel(hwnd, x, y, colour);
}

} // namespace Platform
