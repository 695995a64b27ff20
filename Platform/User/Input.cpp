// Keyboard focus, activation by click, mouse capture and tracking, the key state, and the
// input a test gives at screen coordinates. Mouse messages go to the capture window, else to
// the deepest visible enabled window under the cursor; the wheel goes to the focus window
// (the WM_MOUSEWHEEL page: "sent to the focus window"), whose default handling passes it to the
// parent; keys go to the focus window, or as WM_SYSKEYDOWN to the active window when no window
// has the focus (the WM_SYSKEYDOWN page).
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/WinUserHost.h"

#include <algorithm>
#include <cstdlib>

using namespace User;

namespace {

constexpr uint64_t kHoverDefault = 400 * 10000ULL; // SPI_GETMOUSEHOVERTIME's default, 400 ms
constexpr uint64_t kDoubleClickTime = 500 * 10000ULL;

bool Down(Sim::WindowManager& wm, int vk)
{
    return (wm.keys[vk] & 0x80) != 0;
}

WPARAM KeyFlags(Sim::WindowManager& wm)
{
    WPARAM flags = 0;
    flags |= Down(wm, VK_LBUTTON) ? MK_LBUTTON : 0;
    flags |= Down(wm, VK_RBUTTON) ? MK_RBUTTON : 0;
    flags |= Down(wm, VK_MBUTTON) ? MK_MBUTTON : 0;
    flags |= Down(wm, VK_SHIFT) ? MK_SHIFT : 0;
    flags |= Down(wm, VK_CONTROL) ? MK_CONTROL : 0;
    return flags;
}

// The window mouse input goes to, and whether the point is in its client area. Lock held.
HWND MouseTarget(Sim::WindowManager& wm, bool* inClient)
{
    if (wm.capture && wm.Find(wm.capture)) {
        *inClient = true;
        return wm.capture;
    }
    HWND hit = wm.HitTest(wm.cursor, inClient);
    Sim::Window* window = wm.Find(hit);
    // A disabled child passes the mouse to its parent; a disabled top-level window takes none.
    while (window && (window->style & WS_DISABLED) && (window->style & WS_CHILD) && window->parent) {
        window = wm.Find(window->parent);
        *inClient = true;
    }
    if (!window || (window->style & WS_DISABLED)) {
        return nullptr;
    }
    return window->handle;
}

void PostInput(Sim::WindowManager& wm, Lock& lock, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Sim::Window* window = wm.Find(hwnd);
    if (!window) {
        return;
    }
    MSG msg{hwnd, message, wParam, lParam, static_cast<DWORD>(KeQueryInterruptTime() / 10000), wm.cursor};
    PKEVENT wake = wm.PostLocked(window->threadId, msg, true);
    lock.unlock();
    Sim::WindowManager::Wake(wake);
    lock.lock();
}

LPARAM ClientPoint(Sim::WindowManager& wm, HWND hwnd)
{
    Sim::Window* window = wm.Find(hwnd);
    POINT origin = window ? wm.ClientOrigin(*window) : POINT{0, 0};
    return MAKELPARAM(wm.cursor.x - origin.x, wm.cursor.y - origin.y);
}

// The focus window, else the active window (keyboard and wheel input).
HWND KeyTarget(Sim::WindowManager& wm, bool* system)
{
    *system = false;
    if (wm.focus && wm.Find(wm.focus)) {
        return wm.focus;
    }
    *system = true;
    return wm.active && wm.Find(wm.active) ? wm.active : nullptr;
}

} // namespace

// ---- Focus and capture --------------------------------------------------------------------

HWND SetFocus(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    HWND old = nullptr;
    HWND root = nullptr;
    {
        Lock lock(wm.lock);
        old = wm.focus;
        if (hWnd) {
            Sim::Window* window = wm.Require(hWnd, "SetFocus");
            if (!window) {
                return nullptr;
            }
            if (window->threadId != CurrentThreadId()) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            if (!wm.IsEnabledChain(*window)) {
                return nullptr;
            }
            root = wm.TopLevelOf(*window).handle;
        }
    }
    if (root && GetActiveWindow() != root) {
        ActivateWindow(root, false);
        old = GetFocus();
    }
    if (old == hWnd) {
        return old;
    }
    {
        Lock lock(wm.lock);
        wm.focus = hWnd;
    }
    if (old && IsWindow(old)) {
        SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    }
    if (hWnd && GetFocus() == hWnd) {
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    }
    return old;
}

HWND GetFocus()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return wm.focus;
}

HWND SetCapture(HWND hWnd)
{
    Sim::WindowManager& wm = Manager();
    HWND old = nullptr;
    {
        Lock lock(wm.lock);
        if (!wm.Require(hWnd, "SetCapture")) {
            return nullptr;
        }
        old = wm.capture;
        wm.capture = hWnd;
    }
    if (old && old != hWnd && IsWindow(old)) {
        SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hWnd));
    }
    return old;
}

BOOL ReleaseCapture()
{
    Sim::WindowManager& wm = Manager();
    HWND old = nullptr;
    {
        Lock lock(wm.lock);
        old = wm.capture;
        wm.capture = nullptr;
    }
    if (old && IsWindow(old)) {
        SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
    }
    return TRUE;
}

HWND GetCapture()
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return wm.capture;
}

SHORT GetKeyState(int nVirtKey)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    int vk = nVirtKey & 0xFF;
    BYTE state = wm.keys[vk];
    return static_cast<SHORT>(((state & 0x80) ? 0x8000 : 0) | (state & 0x01));
}

SHORT GetAsyncKeyState(int vKey)
{
    return static_cast<SHORT>(GetKeyState(vKey) & 0x8000);
}

BOOL GetCursorPos(LPPOINT lpPoint)
{
    if (!lpPoint) {
        return FALSE;
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    *lpPoint = wm.cursor;
    return TRUE;
}

BOOL SetCursorPos(int X, int Y)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.cursor = {X, Y};
    return TRUE;
}

HCURSOR SetCursor(HCURSOR hCursor)
{
    return hCursor;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR lpCursorName)
{
    // System cursors only: a cursor is a value the host never draws.
    return reinterpret_cast<HCURSOR>(const_cast<LPWSTR>(lpCursorName));
}

UINT GetDoubleClickTime()
{
    return static_cast<UINT>(kDoubleClickTime / 10000);
}

BOOL TrackMouseEvent(LPTRACKMOUSEEVENT lpEventTrack)
{
    if (!lpEventTrack || lpEventTrack->cbSize != sizeof(TRACKMOUSEEVENT)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(lpEventTrack->hwndTrack, "TrackMouseEvent");
    if (lpEventTrack->dwFlags & TME_QUERY) {
        lpEventTrack->dwFlags = window ? window->trackFlags : 0;
        return TRUE;
    }
    if (!window) {
        return FALSE;
    }
    DWORD flags = lpEventTrack->dwFlags & (TME_HOVER | TME_LEAVE);
    if (lpEventTrack->dwFlags & TME_CANCEL) {
        window->trackFlags &= ~flags;
        if (flags & TME_HOVER) {
            window->hoverArmed = false;
        }
        return TRUE;
    }
    bool inClient = false;
    if (wm.HitTest(wm.cursor, &inClient) != window->handle) {
        // The cursor is not over the window: a leave request answers at once.
        if (flags & TME_LEAVE) {
            PostInput(wm, lock, window->handle, WM_MOUSELEAVE, 0, 0);
        }
        return TRUE;
    }
    window->trackFlags |= flags;
    wm.hover = window->handle;
    if (flags & TME_HOVER) {
        uint64_t hoverTime = lpEventTrack->dwHoverTime == HOVER_DEFAULT
                                 ? kHoverDefault
                                 : static_cast<uint64_t>(lpEventTrack->dwHoverTime) * 10000;
        window->hoverDue = KeQueryInterruptTime() + hoverTime;
        window->hoverArmed = true;
        Sim::WindowManager::Wake(nullptr);
    }
    return TRUE;
}

// ---- Character translation (a US keyboard) ------------------------------------------------

namespace {

struct KeyChar
{
    UINT vk;
    char16_t plain;
    char16_t shifted;
};

const KeyChar kKeyChars[] = {
    {'0', u'0', u')'},   {'1', u'1', u'!'},      {'2', u'2', u'@'},  {'3', u'3', u'#'},   {'4', u'4', u'$'},
    {'5', u'5', u'%'},   {'6', u'6', u'^'},      {'7', u'7', u'&'},  {'8', u'8', u'*'},   {'9', u'9', u'('},
    {0xBA, u';', u':'},  {0xBB, u'=', u'+'},     {0xBC, u',', u'<'}, {0xBD, u'-', u'_'},  {0xBE, u'.', u'>'},
    {0xBF, u'/', u'?'},  {0xC0, u'`', u'~'},     {0xDB, u'[', u'{'}, {0xDC, u'\\', u'|'}, {0xDD, u']', u'}'},
    {0xDE, u'\'', u'"'}, {VK_SPACE, u' ', u' '},
};

// The character a key press makes, or 0.
char16_t CharOf(UINT vk, bool shift, bool ctrl)
{
    if (vk >= 'A' && vk <= 'Z') {
        if (ctrl) {
            return static_cast<char16_t>(vk - 'A' + 1);
        }
        return static_cast<char16_t>(shift ? vk : vk - 'A' + 'a');
    }
    if (ctrl) {
        return 0;
    }
    switch (vk) {
    case VK_BACK:
        return 8;
    case VK_TAB:
        return 9;
    case VK_RETURN:
        return 13;
    case VK_ESCAPE:
        return 27;
    default:
        break;
    }
    if (vk >= 0x60 && vk <= 0x69) {
        return static_cast<char16_t>(u'0' + (vk - 0x60));
    }
    for (const KeyChar& key : kKeyChars) {
        if (key.vk == vk) {
            return shift ? key.shifted : key.plain;
        }
    }
    return 0;
}

bool KeyFor(char16_t c, UINT* vk, bool* shift)
{
    if (c >= u'a' && c <= u'z') {
        *vk = static_cast<UINT>(c - u'a' + 'A');
        *shift = false;
        return true;
    }
    if (c >= u'A' && c <= u'Z') {
        *vk = static_cast<UINT>(c);
        *shift = true;
        return true;
    }
    if (c == u'\r' || c == u'\n') {
        *vk = VK_RETURN;
        *shift = false;
        return true;
    }
    if (c == 8 || c == u'\t') {
        *vk = c == 8 ? VK_BACK : VK_TAB;
        *shift = false;
        return true;
    }
    for (const KeyChar& key : kKeyChars) {
        if (key.plain == c || key.shifted == c) {
            *vk = key.vk;
            *shift = key.plain != c;
            return true;
        }
    }
    return false;
}

} // namespace

BOOL TranslateMessage(const MSG* lpMsg)
{
    if (!lpMsg || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN)) {
        return FALSE;
    }
    Sim::WindowManager& wm = Manager();
    char16_t c = 0;
    {
        Lock lock(wm.lock);
        c = CharOf(static_cast<UINT>(lpMsg->wParam), Down(wm, VK_SHIFT), Down(wm, VK_CONTROL));
    }
    if (!c) {
        return FALSE;
    }
    // The character message is posted to the thread's queue, ahead of further input.
    UINT message = lpMsg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    PostMessageW(lpMsg->hwnd, message, c, lpMsg->lParam);
    return TRUE;
}

// ---- Input from the host ------------------------------------------------------------------
//
// Input is queued raw, as the system's input queue holds it, and routed one event at a time when
// a thread retrieves messages and no routed input is waiting: the target (capture, focus, the
// window under the point) and the key and button state are those in effect after the previous
// input was handled, as on Windows.

namespace {

void RouteMove(POINT screen)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.cursor = screen;
    bool inClient = false;
    HWND target = MouseTarget(wm, &inClient);
    if (wm.hover != target) {
        Sim::Window* left = wm.Find(wm.hover);
        if (left && (left->trackFlags & TME_LEAVE)) {
            left->trackFlags = 0;
            left->hoverArmed = false;
            PostInput(wm, lock, left->handle, WM_MOUSELEAVE, 0, 0);
        }
        wm.hover = target;
    }
    if (!target) {
        return;
    }
    Sim::Window* window = wm.Find(target);
    if (window && (window->trackFlags & TME_HOVER)) {
        window->hoverDue = KeQueryInterruptTime() + kHoverDefault;
        window->hoverArmed = true;
    }
    if (inClient) {
        PostInput(wm, lock, target, WM_MOUSEMOVE, KeyFlags(wm), ClientPoint(wm, target));
    } else {
        PostInput(wm, lock, target, WM_NCMOUSEMOVE, HTCAPTION, MAKELPARAM(screen.x, screen.y));
    }
}

void RouteButton(POINT screen, UINT button, bool down)
{
    Sim::WindowManager& wm = Manager();
    HWND target = nullptr;
    HWND activate = nullptr;
    {
        Lock lock(wm.lock);
        wm.cursor = screen;
        bool inClient = false;
        target = MouseTarget(wm, &inClient);
        if (target && down) {
            HWND root = wm.TopLevelOf(*wm.Find(target)).handle;
            if (root != wm.active) {
                activate = root;
            }
        }
    }
    if (activate) {
        // The window clicked may refuse the activation (WM_MOUSEACTIVATE's page).
        bool refuses = (GetWindowLongW(activate, GWL_EXSTYLE) & WS_EX_NOACTIVATE) != 0;
        LRESULT answer = SendMessageW(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(activate),
                                      MAKELPARAM(HTCLIENT, button == VK_RBUTTON   ? WM_RBUTTONDOWN
                                                           : button == VK_MBUTTON ? WM_MBUTTONDOWN
                                                                                  : WM_LBUTTONDOWN));
        if (!refuses && answer != 3 && answer != 4) { // MA_NOACTIVATE, MA_NOACTIVATEANDEAT
            ActivateWindow(activate, true);
        }
    }
    Lock lock(wm.lock);
    BYTE& key = wm.keys[button & 0xFF];
    key = down ? static_cast<BYTE>(0x80 | ((key & 1) ^ 1)) : static_cast<BYTE>(key & 1);
    if (!target || !wm.Find(target)) {
        return;
    }
    UINT base = button == VK_RBUTTON   ? WM_RBUTTONDOWN
                : button == VK_MBUTTON ? WM_MBUTTONDOWN
                                       : WM_LBUTTONDOWN;
    UINT message = down ? base : base + 1;
    if (down) {
        // A second press within the double-click time, on the same window, is a double click
        // when the window's class asks for them.
        uint64_t now = KeQueryInterruptTime();
        Sim::Window* window = wm.Find(target);
        bool dbl = (window->cls->style & CS_DBLCLKS) && wm.lastClickWindow == target &&
                   wm.lastClickButton == button && now - wm.lastClickTime <= kDoubleClickTime;
        if (dbl) {
            message = base + 2;
            wm.lastClickWindow = nullptr;
        } else {
            wm.lastClickWindow = target;
            wm.lastClickButton = button;
            wm.lastClickTime = now;
        }
    }
    PostInput(wm, lock, target, message, KeyFlags(wm), ClientPoint(wm, target));
}

void RouteWheel(POINT screen, int delta)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    wm.cursor = screen;
    bool system = false;
    HWND target = KeyTarget(wm, &system);
    if (!target) {
        return;
    }
    PostInput(wm, lock, target, WM_MOUSEWHEEL, MAKEWPARAM(KeyFlags(wm), static_cast<SHORT>(delta)),
              MAKELPARAM(screen.x, screen.y));
}

void RouteKey(UINT vk, bool down)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    BYTE& state = wm.keys[vk & 0xFF];
    bool wasDown = (state & 0x80) != 0;
    state = down ? static_cast<BYTE>(0x80 | ((state & 1) ^ (wasDown ? 0 : 1))) : static_cast<BYTE>(state & 1);
    // Left and right variants follow their generic key.
    if (vk == VK_SHIFT || vk == VK_CONTROL) {
        wm.keys[vk == VK_SHIFT ? VK_LSHIFT : VK_LCONTROL] = state;
    }
    bool system = false;
    HWND target = KeyTarget(wm, &system);
    if (!target) {
        return;
    }
    bool alt = Down(wm, VK_MENU);
    bool sys = system || alt || vk == VK_MENU;
    UINT message = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    LPARAM lParam = 1 | (alt ? (1 << 29) : 0) | (wasDown ? (1 << 30) : 0) | (down ? 0 : (1u << 31));
    PostInput(wm, lock, target, message, vk, lParam);
}

void Queue(const Sim::RawInput& input)
{
    Sim::WindowManager& wm = Manager();
    std::vector<PKEVENT> wake;
    {
        Lock lock(wm.lock);
        if (input.kind == Sim::RawInput::Move) {
            wm.cursor = input.point; // the cursor itself moves at once
        }
        wm.rawInput.push_back(input);
        wake = wm.AllQueueEvents();
    }
    for (PKEVENT event : wake) {
        Sim::WindowManager::Wake(event);
    }
}

} // namespace

namespace User {

bool RouteOneRawInput()
{
    Sim::WindowManager& wm = Manager();
    Sim::RawInput input;
    {
        Lock lock(wm.lock);
        if (wm.rawInput.empty() || wm.InputPending()) {
            return false;
        }
        input = wm.rawInput.front();
        wm.rawInput.pop_front();
    }
    switch (input.kind) {
    case Sim::RawInput::Move:
        RouteMove(input.point);
        break;
    case Sim::RawInput::Button:
        RouteButton(input.point, input.code, input.down);
        break;
    case Sim::RawInput::Wheel:
        RouteWheel(input.point, input.delta);
        break;
    case Sim::RawInput::Key:
        RouteKey(input.code, input.down);
        break;
    }
    return true;
}

} // namespace User

namespace Platform {

void HostMouseMove(POINT screen, UINT)
{
    Queue({Sim::RawInput::Move, screen, 0, false, 0});
}

void HostMouseButton(UINT button, bool down)
{
    POINT at;
    GetCursorPos(&at);
    Queue({Sim::RawInput::Button, at, button, down, 0});
}

void HostClick(POINT screen, UINT button)
{
    HostMouseMove(screen);
    HostMouseButton(button, true);
    HostMouseButton(button, false);
}

void HostDrag(POINT from, POINT to, int steps, UINT button)
{
    HostMouseMove(from);
    HostMouseButton(button, true);
    steps = std::max(steps, 1);
    for (int i = 1; i <= steps; ++i) {
        POINT p{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps};
        HostMouseMove(p);
    }
    HostMouseButton(button, false);
}

void HostWheel(POINT screen, int delta)
{
    HostMouseMove(screen);
    Queue({Sim::RawInput::Wheel, screen, 0, false, delta});
}

void HostKey(UINT vk, bool down)
{
    POINT at;
    GetCursorPos(&at);
    Queue({Sim::RawInput::Key, at, vk, down, 0});
}

void HostKeyCombo(UINT vk, bool ctrl, bool shift, bool alt)
{
    if (ctrl) {
        HostKey(VK_CONTROL, true);
    }
    if (shift) {
        HostKey(VK_SHIFT, true);
    }
    if (alt) {
        HostKey(VK_MENU, true);
    }
    HostKey(vk, true);
    HostKey(vk, false);
    if (alt) {
        HostKey(VK_MENU, false);
    }
    if (shift) {
        HostKey(VK_SHIFT, false);
    }
    if (ctrl) {
        HostKey(VK_CONTROL, false);
    }
}

void HostType(const std::u16string& text)
{
    for (char16_t c : text) {
        UINT vk = 0;
        bool shift = false;
        if (!KeyFor(c, &vk, &shift)) {
            continue;
        }
        HostKeyCombo(vk, false, shift, false);
    }
}

int HostPumpMessages()
{
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ++count;
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (DispatchWithDialogs(msg)) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return count;
}

void HostRunMessagesFor(unsigned milliseconds)
{
    RunMessagesFor(static_cast<uint64_t>(milliseconds) * 10000);
    // What fell due with the end is handled too.
    HostPumpMessages();
}

} // namespace Platform
