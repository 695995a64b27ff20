// Showing, moving, sizing and z-order (ShowWindow, SetWindowPos and what they share), activation,
// enabling, coordinates and the 44-byte window placement.
//
// SetWindowPos sends WM_WINDOWPOSCHANGING before the change and WM_WINDOWPOSCHANGED after it,
// whose default handling sends WM_SIZE and WM_MOVE (the WM_WINDOWPOSCHANGED page); ShowWindow
// sends WM_SHOWWINDOW first (its page). Activation sends WM_NCACTIVATE and WM_ACTIVATE to the
// window losing activation, then to the one gaining it (the WM_ACTIVATE page), with
// WM_ACTIVATEAPP when no window of the process was active; WM_ACTIVATE's default handling sets the
// focus to the activated window.
#include "Platform/User/UserInternal.h"

#include <algorithm>

using namespace User;

namespace {

bool IsTopLevel(Sim::Window& window)
{
    return !(window.style & WS_CHILD);
}

// Callers hold wm.lock. The window is first removed from its sibling list, where the front is the
// top, and then reinserted; topmost windows fill the front of the list as one band above the
// others.
void PlaceInZOrder(Sim::WindowManager& wm, Sim::Window& window, HWND after)
{
    auto& siblings = wm.SiblingsOf(window);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window.handle), siblings.end());
    bool topLevel = IsTopLevel(window);
    // Finds the top of the non-topmost band: for siblings [T1, T2, N1] it points at N1, so an
    // insert there lands below every topmost window. An unknown handle also ends the band.
    auto firstNonTopmost = [&] {
        return std::find_if(siblings.begin(), siblings.end(), [&](HWND h) {
            Sim::Window* w = wm.Find(h);
            return !w || !(w->exStyle & WS_EX_TOPMOST);
        });
    };
    if (after == HWND_TOPMOST && topLevel) {
        window.exStyle |= WS_EX_TOPMOST;
        siblings.insert(siblings.begin(), window.handle);
    } else if (after == HWND_NOTOPMOST && topLevel) {
        window.exStyle &= ~WS_EX_TOPMOST;
        siblings.insert(firstNonTopmost(), window.handle);
    } else if (after == HWND_TOP || after == HWND_NOTOPMOST || after == HWND_TOPMOST) {
        if (topLevel && !(window.exStyle & WS_EX_TOPMOST)) {
            siblings.insert(firstNonTopmost(), window.handle);
        } else {
            siblings.insert(siblings.begin(), window.handle);
        }
    } else if (after == HWND_BOTTOM) {
        // A topmost window sent to the bottom stops being topmost (SetWindowPos's remarks).
        window.exStyle &= ~WS_EX_TOPMOST;
        siblings.push_back(window.handle);
    } else {
        // The window is inserted just below insertAfter; a handle not in the list sends it to the
        // bottom.
        auto it = std::find(siblings.begin(), siblings.end(), after);
        siblings.insert(it == siblings.end() ? siblings.end() : it + 1, window.handle);
    }
}

// A size from an edge: never negative (an inverted rectangle is empty), and cut so that the far
// edge is still an int.
LONG Fit(LONG from, int64_t size)
{
    // For example, from 100 and size 50 give 50, size -20 gives 0, and from INT32_MAX - 10 with
    // size 100 gives 10; a negative from leaves the full range.
    return static_cast<LONG>(std::clamp<int64_t>(size, 0, int64_t{INT32_MAX} - std::max<LONG>(from, 0)));
}

// The normal rectangle that SetWindowPlacement gives the window. One wholly off every monitor is
// moved, with its size, into the work area of the nearest monitor (as far as it fits, from the
// work area's top-left corner), so the window is visible (the function's remarks).
RECT PlacedRect(const RECT& given)
{
    // The differences are taken in 64 bits so extreme edges cannot overflow.
    LONG cx = Fit(given.left, int64_t{given.right} - given.left);
    LONG cy = Fit(given.top, int64_t{given.bottom} - given.top);
    RECT placed{given.left, given.top, given.left + cx, given.top + cy};
    // An empty rectangle is on a monitor when its corner is.
    HMONITOR on = cx > 0 && cy > 0 ? MonitorFromRect(&placed, MONITOR_DEFAULTTONULL)
                                   : MonitorFromPoint(POINT{placed.left, placed.top}, MONITOR_DEFAULTTONULL);
    if (on != nullptr) {
        return placed;
    }
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // If the nearest monitor's information can't be read, the rectangle is returned unmoved.
    if (!GetMonitorInfoW(MonitorFromRect(&placed, MONITOR_DEFAULTTONEAREST), &info)) {
        return placed;
    }
    const RECT& work = info.rcWork;
    // Puts a start between low and high - size: in a work area 0..1920, a window at 3000 with
    // width 800 moves to 1120; with width 2500, last is -580, so it is pinned to 0 and overhangs
    // the right edge.
    auto into = [](LONG at, LONG size, LONG low, LONG high) {
        int64_t last = int64_t{high} - size;
        return static_cast<LONG>(last <= low ? low : std::clamp<int64_t>(at, low, last));
    };
    placed.left = into(placed.left, cx, work.left, work.right);
    placed.top = into(placed.top, cy, work.top, work.bottom);
    // Right and bottom are cut again so the moved far edges stay ints.
    placed.right = placed.left + Fit(placed.left, cx);
    placed.bottom = placed.top + Fit(placed.top, cy);
    return placed;
}

} // namespace

namespace User {

// Works in two locked phases with WM_WINDOWPOSCHANGING sent between them without the lock, so the
// handler can edit pos and call back in. The second phase looks the window up again with Find and
// quietly fails if the handler destroyed it. Activation and WM_WINDOWPOSCHANGED follow after the
// lock is released.
BOOL SetWindowPosInternal(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    Sim::WindowManager& wm = Manager();
    WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hwnd, "SetWindowPos");
        if (!window) {
            return FALSE;
        }
        // Ignored coordinates are filled from the stored rectangle, so the handler sees the real
        // values.
        if (flags & SWP_NOMOVE) {
            pos.x = window->rect.left;
            pos.y = window->rect.top;
        }
        if (flags & SWP_NOSIZE) {
            pos.cx = window->rect.right - window->rect.left;
            pos.cy = window->rect.bottom - window->rect.top;
        }
        // A show request for an already visible window, or a hide for a hidden one, is dropped
        // here, so it counts as no change and cannot trigger activation below.
        if ((flags & SWP_SHOWWINDOW) && (window->style & WS_VISIBLE)) {
            pos.flags &= ~SWP_SHOWWINDOW;
        }
        if ((flags & SWP_HIDEWINDOW) && !(window->style & WS_VISIBLE)) {
            pos.flags &= ~SWP_HIDEWINDOW;
        }
    }
    if (!(flags & SWP_NOSENDCHANGING)) {
        SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    }
    bool activate = false;
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Find(hwnd);
        if (!window) {
            return FALSE;
        }
        RECT old = window->rect;
        // A negative width or height becomes an empty rectangle.
        RECT moved{pos.x, pos.y, pos.x + std::max(pos.cx, 0), pos.y + std::max(pos.cy, 0)};
        bool sizeChanged = (moved.right - moved.left) != (old.right - old.left) ||
                           (moved.bottom - moved.top) != (old.bottom - old.top);
        bool posChanged = moved.left != old.left || moved.top != old.top;
        window->rect = moved;
        RECT client = wm.ClientRectOf(*window);
        // A frame change (a menu bar set or removed) that changes the client area is a resize
        // for the window's client.
        bool clientChanged = client.right != window->clientSize.cx || client.bottom != window->clientSize.cy;
        window->clientSize = {client.right, client.bottom};
        // The flags passed to WM_WINDOWPOSCHANGED are rewritten to report what really changed in
        // size and position.
        if (sizeChanged || ((flags & SWP_FRAMECHANGED) && clientChanged)) {
            pos.flags &= ~SWP_NOSIZE;
        } else {
            pos.flags |= SWP_NOSIZE;
        }
        if (!posChanged) {
            pos.flags |= SWP_NOMOVE;
        }
        window->rect = moved;
        // The normal rectangle follows the window only while it is neither maximized nor
        // minimized, keeping it ready for a restore.
        if (!window->maximized && !window->minimized) {
            window->normalRect = moved;
        }
        if (!(flags & SWP_NOZORDER)) {
            PlaceInZOrder(wm, *window, insertAfter);
        }
        if (pos.flags & SWP_SHOWWINDOW) {
            window->style |= WS_VISIBLE;
        }
        if (pos.flags & SWP_HIDEWINDOW) {
            window->style &= ~WS_VISIBLE;
        }
        bool visible = (window->style & WS_VISIBLE) != 0;
        // Any z-order request counts as a change, even one that leaves the order as it was.
        bool changed = sizeChanged || posChanged || (pos.flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) ||
                       !(flags & SWP_NOZORDER) || (flags & SWP_FRAMECHANGED);
        if (changed && !(flags & SWP_NOREDRAW)) {
            Sim::Window& top = wm.TopLevelOf(*window);
            SyncSurface(top);
            // The whole top-level window is repainted: its surface holds every child's pixels.
            InvalidateTree(top);
            // The owner's event is taken under the lock but signalled only after the lock is
            // released.
            wake = WakeOwnerLocked(top);
        }
        // Activation happens only when this call made a top-level window visible, the caller
        // allowed it and the window isn't active already; it runs before WM_WINDOWPOSCHANGED is
        // sent.
        activate = IsTopLevel(*window) && visible && !(flags & SWP_NOACTIVATE) &&
                   (pos.flags & SWP_SHOWWINDOW) && wm.active != hwnd;
    }
    Sim::WindowManager::Wake(wake);
    if (activate) {
        ActivateWindow(hwnd, false);
    }
    SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    return TRUE;
}

// The active window is swapped and raised under the lock, and then the messages are sent without
// it: first to the window losing activation, then to the one gaining it. A null hwnd only
// deactivates, and a window that is already active gets nothing.
void ActivateWindow(HWND hwnd, bool byClick)
{
    Sim::WindowManager& wm = Manager();
    HWND previous = nullptr;
    bool sameProcess = false;
    {
        Lock lock(wm.lock);
        if (wm.active == hwnd) {
            return;
        }
        previous = wm.active;
        Sim::Window* prior = wm.Find(previous);
        Sim::Window* next = wm.Find(hwnd);
        // When either window is missing, the pair counts as two processes, so WM_ACTIVATEAPP is
        // sent.
        sameProcess = prior && next && prior->process == next->process;
        wm.active = hwnd;
        if (next) {
            // The activated window comes to the top of its band.
            PlaceInZOrder(wm, *next, HWND_TOP);
        }
    }
    // The previous window may have been destroyed since it was active, so it is checked again.
    if (previous && IsWindow(previous)) {
        SendMessageW(previous, WM_NCACTIVATE, FALSE, 0);
        SendMessageW(previous, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(hwnd));
        if (!sameProcess) {
            SendMessageW(previous, WM_ACTIVATEAPP, FALSE, 0);
        }
    }
    if (hwnd) {
        if (!sameProcess) {
            SendMessageW(hwnd, WM_ACTIVATEAPP, TRUE, 0);
        }
        SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
        SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(byClick ? WA_CLICKACTIVE : WA_ACTIVE, 0),
                     reinterpret_cast<LPARAM>(previous));
    }
}

} // namespace User

// Both flags together are rejected. WM_SHOWWINDOW is sent, without the lock, only when the call
// changes visibility, and always before SetWindowPosInternal.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    if ((uFlags & SWP_SHOWWINDOW) && (uFlags & SWP_HIDEWINDOW)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    bool hiding = false;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "SetWindowPos");
        if (!window) {
            return FALSE;
        }
        // Hiding is decided under the lock, but its message is sent after the lock's scope ends.
        hiding = (uFlags & SWP_HIDEWINDOW) && (window->style & WS_VISIBLE);
        if ((uFlags & SWP_SHOWWINDOW) && !(window->style & WS_VISIBLE)) {
            lock.unlock();
            SendMessageW(hWnd, WM_SHOWWINDOW, TRUE, 0);
        }
    }
    if (hiding) {
        SendMessageW(hWnd, WM_SHOWWINDOW, FALSE, 0);
    }
    return SetWindowPosInternal(hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags);
}

// Never reorders or activates; a FALSE bRepaint skips the repaint.
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    return SetWindowPosInternal(hWnd, nullptr, X, Y, nWidth, nHeight,
                                SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0 : SWP_NOREDRAW));
}

// Only reorders: with no SWP_SHOWWINDOW, SetWindowPosInternal never activates.
BOOL BringWindowToTop(HWND hWnd)
{
    return SetWindowPosInternal(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// The first phase records the maximized and minimized state and showCmd under the lock and picks
// the target rectangle; the messages and moves follow without the lock. The result is the earlier
// visibility.
BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    Sim::WindowManager& wm = Manager();
    bool wasVisible = false;
    bool child = false;
    RECT target{};
    bool restore = false;
    bool maximize = false;
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "ShowWindow");
        if (!window) {
            return FALSE;
        }
        wasVisible = (window->style & WS_VISIBLE) != 0;
        child = (window->style & WS_CHILD) != 0;
        // A restore happens only from a maximized or minimized window; otherwise these commands
        // show the window where it is.
        restore = (nCmdShow == SW_SHOWNORMAL || nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWDEFAULT) &&
                  (window->maximized || window->minimized);
        maximize = (nCmdShow == SW_SHOWMAXIMIZED) && !window->maximized;
        if (restore) {
            window->maximized = window->minimized = false;
            target = window->normalRect;
        }
        if (maximize) {
            window->normalRect = window->rect;
            window->maximized = true;
            window->minimized = false;
            // Maximizing always uses the work area of the first monitor in the list, wherever the
            // window is.
            target = wm.monitors.front().work;
        }
        // Minimizing only records the state; the rectangle is left as it is.
        if (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE) {
            // A repeated minimize keeps the normal rectangle saved earlier.
            if (!window->minimized) {
                window->normalRect = window->rect;
            }
            window->minimized = true;
        }
        window->showCmd = static_cast<UINT>(nCmdShow);
    }
    // Hiding a hidden window returns FALSE and sends nothing.
    if (nCmdShow == SW_HIDE) {
        if (!wasVisible) {
            return FALSE;
        }
        SendMessageW(hWnd, WM_SHOWWINDOW, FALSE, 0);
        SetWindowPosInternal(hWnd, nullptr, 0, 0, 0, 0,
                             SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return TRUE;
    }
    if (!wasVisible) {
        SendMessageW(hWnd, WM_SHOWWINDOW, TRUE, 0);
    }
    // Child windows are never activated.
    bool noActivate =
        child || nCmdShow == SW_SHOWNA || nCmdShow == SW_SHOWNOACTIVATE || nCmdShow == SW_SHOWMINNOACTIVE;
    UINT flags = SWP_SHOWWINDOW | (noActivate ? SWP_NOACTIVATE : 0);
    if (restore || maximize) {
        flags |= SWP_NOZORDER | SWP_FRAMECHANGED;
        SetWindowPosInternal(hWnd, nullptr, target.left, target.top, target.right - target.left,
                             target.bottom - target.top, flags);
    } else {
        SetWindowPosInternal(hWnd, nullptr, 0, 0, 0, 0, flags | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    }
    // If SetWindowPosInternal already activated the window, ActivateWindow returns at once because
    // it is active.
    if (!noActivate) {
        ActivateWindow(hWnd, false);
    }
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    // Visibility is answered through IsVisibleChain, not only the window's own WS_VISIBLE bit.
    return window && wm.IsVisibleChain(*window);
}

BOOL IsIconic(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    return window && window->minimized;
}

BOOL IsZoomed(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    return window && window->maximized;
}

// On a change the window is repainted and its owner woken. The focus is dropped before WM_ENABLE
// is sent, and the result is the earlier disabled state.
BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    Sim::WindowManager& wm = Manager();
    bool wasDisabled = false;
    bool changed = false;
    bool loseFocus = false;
    PKEVENT wake = nullptr;
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "EnableWindow");
        if (!window) {
            return FALSE;
        }
        wasDisabled = (window->style & WS_DISABLED) != 0;
        // Changed when the current state differs from the request: a disabled window with any
        // nonzero bEnable changes.
        changed = wasDisabled == static_cast<bool>(bEnable);
        if (changed) {
            window->style = bEnable ? (window->style & ~WS_DISABLED) : (window->style | WS_DISABLED);
            InvalidateLocked(*window, nullptr, true, true, false);
            wake = WakeOwnerLocked(*window);
        }
        // Checked even without a change, so disabling an already disabled window that has the
        // focus still clears it.
        loseFocus = !bEnable && wm.focus == hWnd;
    }
    Sim::WindowManager::Wake(wake);
    if (loseFocus) {
        // A window that is disabled loses the keyboard focus (EnableWindow's remarks).
        SetFocus(nullptr);
    }
    if (changed) {
        SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    }
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    return window && !(window->style & WS_DISABLED);
}

HWND SetActiveWindow(HWND hWnd)
{
    // The previous window is read before the check, and a null hWnd is allowed, leaving no window
    // active.
    HWND previous = GetActiveWindow();
    if (hWnd && !IsWindow(hWnd)) {
        SetLastError(1400);
        return nullptr;
    }
    ActivateWindow(hWnd, false);
    return previous;
}

HWND GetActiveWindow()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return wm.active;
}

BOOL SetForegroundWindow(HWND hWnd)
{
    if (!IsWindow(hWnd)) {
        return FALSE;
    }
    // The root ancestor is activated; the foreground window is the active window itself.
    ActivateWindow(GetAncestor(hWnd, GA_ROOT), false);
    return TRUE;
}

HWND GetForegroundWindow()
{
    return GetActiveWindow();
}

// ---- Rectangles and coordinates ----------------------------------------------------------

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetWindowRect");
    if (!window || !lpRect) {
        return FALSE;
    }
    // The stored rectangle gives only the size; its position comes from WindowOrigin.
    POINT origin = wm.WindowOrigin(*window);
    *lpRect = {origin.x, origin.y, origin.x + window->rect.right - window->rect.left,
               origin.y + window->rect.bottom - window->rect.top};
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetClientRect");
    if (!window || !lpRect) {
        return FALSE;
    }
    *lpRect = wm.ClientRectOf(*window);
    return TRUE;
}

BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle)
{
    if (!lpRect) {
        return FALSE;
    }
    // The probe exists only to ask NonClient for the frame edges; the menu value 1 just marks that
    // a menu bar is present. If NonClient gave edges of 8, 31, 8 and 8, the rectangle
    // {0,0,100,100} would become {-8,-31,108,108}.
    Sim::Window probe;
    probe.style = dwStyle;
    probe.exStyle = dwExStyle;
    probe.menu = bMenu ? reinterpret_cast<HMENU>(1) : nullptr;
    RECT edges = Manager().NonClient(probe);
    lpRect->left -= edges.left;
    lpRect->top -= edges.top;
    lpRect->right += edges.right;
    lpRect->bottom += edges.bottom;
    return TRUE;
}

BOOL AdjustWindowRect(LPRECT lpRect, DWORD dwStyle, BOOL bMenu)
{
    return AdjustWindowRectEx(lpRect, dwStyle, bMenu, 0);
}

namespace {

// A null handle or the desktop gives the screen origin (0,0); an invalid handle fails.
bool ClientOriginOf(HWND hwnd, POINT* origin)
{
    if (!hwnd || hwnd == GetDesktopWindow()) {
        *origin = {0, 0};
        return true;
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hwnd, "coordinates");
    if (!window) {
        return false;
    }
    *origin = wm.ClientOrigin(*window);
    return true;
}

} // namespace

BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    POINT origin;
    // A null hWnd is rejected here, even though ClientOriginOf would accept it.
    if (!lpPoint || !hWnd || !ClientOriginOf(hWnd, &origin)) {
        return FALSE;
    }
    lpPoint->x -= origin.x;
    lpPoint->y -= origin.y;
    return TRUE;
}

BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    POINT origin;
    if (!lpPoint || !hWnd || !ClientOriginOf(hWnd, &origin)) {
        return FALSE;
    }
    lpPoint->x += origin.x;
    lpPoint->y += origin.y;
    return TRUE;
}

int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    POINT from;
    POINT to;
    if (!ClientOriginOf(hWndFrom, &from) || !ClientOriginOf(hWndTo, &to)) {
        return 0;
    }
    // With a source client origin of (100,50) and a target origin of (10,10), each point moves by
    // (90,40), and the result packs 90 in the low word and 40 in the high word.
    LONG dx = from.x - to.x;
    LONG dy = from.y - to.y;
    for (UINT i = 0; i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    // Cleared so that a zero result, meaning no offset, can be told apart from a failure.
    SetLastError(0);
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

HWND WindowFromPoint(POINT Point)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    bool inClient = false;
    HWND hit = wm.HitTest(Point, &inClient);
    // Disabled windows are not answered: their parent is (WindowFromPoint's remarks).
    Sim::Window* window = wm.Find(hit);
    // The walk climbs past disabled child windows only, stopping at the first enabled window, a
    // top-level window or one with no parent.
    while (window && (window->style & WS_DISABLED) && (window->style & WS_CHILD) && window->parent) {
        window = wm.Find(window->parent);
    }
    return window ? window->handle : nullptr;
}

// pt is in the parent's client coordinates and is compared directly with each child's stored
// rectangle. The first child in list order that holds the point wins; the parent itself is
// returned when none does, and null when pt is outside the client area.
HWND ChildWindowFromPointEx(HWND hwnd, POINT pt, UINT flags)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* parent = wm.Require(hwnd, "ChildWindowFromPointEx");
    if (!parent) {
        return nullptr;
    }
    RECT client = wm.ClientRectOf(*parent);
    if (pt.x < client.left || pt.x >= client.right || pt.y < client.top || pt.y >= client.bottom) {
        return nullptr;
    }
    for (HWND child : parent->children) {
        Sim::Window* window = wm.Find(child);
        if (!window) {
            continue;
        }
        if ((flags & CWP_SKIPINVISIBLE) && !(window->style & WS_VISIBLE)) {
            continue;
        }
        if ((flags & CWP_SKIPDISABLED) && (window->style & WS_DISABLED)) {
            continue;
        }
        if ((flags & CWP_SKIPTRANSPARENT) && (window->exStyle & WS_EX_TRANSPARENT)) {
            continue;
        }
        const RECT& r = window->rect;
        if (pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom) {
            return child;
        }
    }
    return hwnd;
}

HWND ChildWindowFromPoint(HWND hWndParent, POINT Point)
{
    return ChildWindowFromPointEx(hWndParent, Point, CWP_ALL);
}

BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* lpwndpl)
{
    if (!lpwndpl || lpwndpl->length != sizeof(WINDOWPLACEMENT)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetWindowPlacement");
    if (!window) {
        return FALSE;
    }
    lpwndpl->flags = 0;
    // showCmd comes from the current state, not from the last command given to ShowWindow.
    lpwndpl->showCmd = window->minimized   ? SW_SHOWMINIMIZED
                       : window->maximized ? SW_SHOWMAXIMIZED
                                           : SW_SHOWNORMAL;
    // The minimized and maximized positions are not tracked and are reported as (-1,-1).
    lpwndpl->ptMinPosition = {-1, -1};
    lpwndpl->ptMaxPosition = {-1, -1};
    // Workspace coordinates: the primary monitor's work area starts at (0,0), so they are the
    // screen coordinates for top-level windows.
    lpwndpl->rcNormalPosition = (window->maximized || window->minimized) ? window->normalRect : window->rect;
    return TRUE;
}

BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl)
{
    if (!lpwndpl || lpwndpl->length != sizeof(WINDOWPLACEMENT)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The rectangle is fitted onto a monitor before the lock is taken.
    RECT normal = PlacedRect(lpwndpl->rcNormalPosition);
    bool visible = false;
    bool restored = true;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "SetWindowPlacement");
        if (!window) {
            return FALSE;
        }
        window->normalRect = normal;
        visible = (window->style & WS_VISIBLE) != 0;
        restored = !window->maximized && !window->minimized;
    }
    // For example, a maximized window given SW_RESTORE keeps its size until ShowWindow restores it
    // to the new normal rectangle.
    if (!restored) {
        // The normal rectangle is kept for the restore that showCmd may ask for.
        ShowWindow(hWnd, static_cast<int>(lpwndpl->showCmd));
        return TRUE;
    }
    // A restored window moves at once; ShowWindow is skipped only when the window is hidden and
    // showCmd asks for it to stay hidden.
    SetWindowPosInternal(hWnd, nullptr, normal.left, normal.top, normal.right - normal.left,
                         normal.bottom - normal.top, SWP_NOZORDER | SWP_NOACTIVATE);
    if (lpwndpl->showCmd != SW_HIDE || visible) {
        ShowWindow(hWnd, static_cast<int>(lpwndpl->showCmd));
    }
    return TRUE;
}
