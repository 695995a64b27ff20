// The up-down control (msctls_updown32) and the system classes' registration. A click on the
// upper half moves the position one step toward the range's upper end (so with SetRange(12, 0)
// "up" lowers it), after UDN_DELTAPOS lets the parent refuse the step; the parent gets
// WM_VSCROLL (WM_HSCROLL with UDS_HORZ) with SB_THUMBPOSITION and the new position, then
// SB_ENDSCROLL on release. The default range is lower 100, upper 0 (the UDM_SETRANGE page).
// UDS_AUTOBUDDY takes the previous window in z-order as buddy; UDS_ALIGNRIGHT/LEFT place the
// control on the buddy's edge and narrow the buddy by its width. UDS_ARROWKEYS acts on the arrow
// keys the control itself receives (the buddy is not subclassed).
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/CommCtrl.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>
#include <string>

using namespace User;
using Sim::NotifyParent;
using Sim::UpperCase;

namespace {

struct UpDownState : Sim::ControlState
{
    int lower = 100;
    int upper = 0;
    int pos = 0;
    HWND buddy = nullptr;
    int pressed = 0; // +1 up half, -1 down half
};

template <class F> auto WithUpDown(HWND hwnd, F f)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    static UpDownState none;
    UpDownState* state = window ? dynamic_cast<UpDownState*>(window->control.get()) : nullptr;
    return f(state ? *state : none);
}

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

void ShowInBuddy(HWND hwnd)
{
    if (!(StyleOf(hwnd) & UDS_SETBUDDYINT)) {
        return;
    }
    auto [buddy, pos] = WithUpDown(hwnd, [](UpDownState& s) { return std::make_pair(s.buddy, s.pos); });
    if (buddy) {
        std::string digits = std::to_string(pos);
        std::u16string text(digits.begin(), digits.end());
        SetWindowTextW(buddy, reinterpret_cast<LPCWSTR>(text.c_str()));
    }
}

void Step(HWND hwnd, bool up)
{
    auto [lower, upper, pos] =
        WithUpDown(hwnd, [](UpDownState& s) { return std::make_tuple(s.lower, s.upper, s.pos); });
    int delta = (upper >= lower) == up ? 1 : -1;
    NMUPDOWN nm{};
    nm.hdr.hwndFrom = hwnd;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
    nm.hdr.code = UDN_DELTAPOS;
    nm.iPos = pos;
    nm.iDelta = delta;
    HWND parent = GetParent(hwnd);
    if (parent && SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm))) {
        return; // the parent refused the change
    }
    int low = std::min(lower, upper);
    int high = std::max(lower, upper);
    int next = pos + nm.iDelta;
    if (next < low || next > high) {
        if (!(StyleOf(hwnd) & UDS_WRAP)) {
            next = std::clamp(next, low, high);
        } else {
            next = next < low ? high : low;
        }
    }
    WithUpDown(hwnd, [&](UpDownState& s) { return s.pos = next; });
    ShowInBuddy(hwnd);
    UINT message = (StyleOf(hwnd) & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    if (parent) {
        SendMessageW(parent, message, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(next)),
                     reinterpret_cast<LPARAM>(hwnd));
    }
}

void EndScroll(HWND hwnd)
{
    HWND parent = GetParent(hwnd);
    int pos = WithUpDown(hwnd, [](UpDownState& s) { return s.pos; });
    UINT message = (StyleOf(hwnd) & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    if (parent) {
        SendMessageW(parent, message, MAKEWPARAM(SB_ENDSCROLL, static_cast<WORD>(pos)),
                     reinterpret_cast<LPARAM>(hwnd));
    }
}

void Attach(HWND hwnd, HWND buddy)
{
    WithUpDown(hwnd, [&](UpDownState& s) { return s.buddy = buddy; });
    DWORD style = StyleOf(hwnd);
    if (!buddy || !(style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT))) {
        return;
    }
    HWND parent = GetParent(hwnd);
    RECT b;
    RECT self;
    GetWindowRect(buddy, &b);
    GetWindowRect(hwnd, &self);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&b), 2);
    LONG width = self.right - self.left;
    LONG height = b.bottom - b.top;
    if (style & UDS_ALIGNRIGHT) {
        SetWindowPos(hwnd, nullptr, b.right - width, b.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(buddy, nullptr, b.left, b.top, b.right - b.left - width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
        SetWindowPos(hwnd, nullptr, b.left, b.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(buddy, nullptr, b.left + width, b.top, b.right - b.left - width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void Paint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc) {
        RECT client;
        GetClientRect(hwnd, &client);
        int pressed = WithUpDown(hwnd, [](UpDownState& s) { return s.pressed; });
        RECT top{client.left, client.top, client.right, (client.top + client.bottom) / 2};
        RECT bottom{client.left, top.bottom, client.right, client.bottom};
        COLORREF arrow = GetSysColor(IsWindowEnabled(hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
        DrawButtonFace(dc, top, pressed > 0, false);
        DrawArrow(dc, top, true, arrow);
        DrawButtonFace(dc, bottom, pressed < 0, false);
        DrawArrow(dc, bottom, false, arrow);
    }
    EndPaint(hwnd, &ps);
}

} // namespace

namespace Sim {

LRESULT CALLBACK UpDownProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE:
        InstallControlState<UpDownState>(hwnd);
        return TRUE;
    case WM_CREATE:
        if (StyleOf(hwnd) & UDS_AUTOBUDDY) {
            Attach(hwnd, GetWindow(hwnd, GW_HWNDPREV));
        }
        return 0;
    case WM_LBUTTONDOWN: {
        RECT client;
        GetClientRect(hwnd, &client);
        bool horizontal = (StyleOf(hwnd) & UDS_HORZ) != 0;
        bool up =
            horizontal ? GET_X_LPARAM(lParam) >= client.right / 2 : GET_Y_LPARAM(lParam) < client.bottom / 2;
        WithUpDown(hwnd, [&](UpDownState& s) { return s.pressed = up ? 1 : -1; });
        SetCapture(hwnd);
        InvalidateRect(hwnd, nullptr, FALSE);
        Step(hwnd, up);
        return 0;
    }
    case WM_LBUTTONUP:
        if (WithUpDown(hwnd, [](UpDownState& s) {
                int was = s.pressed;
                s.pressed = 0;
                return was;
            })) {
            if (GetCapture() == hwnd) {
                ReleaseCapture();
            }
            InvalidateRect(hwnd, nullptr, FALSE);
            EndScroll(hwnd);
        }
        return 0;
    case WM_KEYDOWN:
        if ((StyleOf(hwnd) & UDS_ARROWKEYS) && (wParam == VK_UP || wParam == VK_DOWN)) {
            Step(hwnd, wParam == VK_UP);
            EndScroll(hwnd);
        }
        return 0;
    case WM_GETDLGCODE:
        return (StyleOf(hwnd) & UDS_ARROWKEYS) ? DLGC_WANTARROWS : 0;
    case UDM_SETRANGE:
        WithUpDown(hwnd, [&](UpDownState& s) {
            s.upper = static_cast<short>(LOWORD(lParam));
            s.lower = static_cast<short>(HIWORD(lParam));
            return 0;
        });
        return 0;
    case UDM_SETRANGE32:
        WithUpDown(hwnd, [&](UpDownState& s) {
            s.lower = static_cast<int>(wParam);
            s.upper = static_cast<int>(lParam);
            return 0;
        });
        return 0;
    case UDM_GETRANGE:
        return WithUpDown(hwnd,
                          [](UpDownState& s) { return static_cast<LRESULT>(MAKELONG(s.upper, s.lower)); });
    case UDM_GETRANGE32:
        WithUpDown(hwnd, [&](UpDownState& s) {
            if (wParam) {
                *reinterpret_cast<int*>(wParam) = s.lower;
            }
            if (lParam) {
                *reinterpret_cast<int*>(lParam) = s.upper;
            }
            return 0;
        });
        return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
        int value = msg == UDM_SETPOS ? static_cast<short>(LOWORD(lParam)) : static_cast<int>(lParam);
        int old = WithUpDown(hwnd, [&](UpDownState& s) {
            int previous = s.pos;
            s.pos = std::clamp(value, std::min(s.lower, s.upper), std::max(s.lower, s.upper));
            return previous;
        });
        ShowInBuddy(hwnd);
        return old;
    }
    case UDM_GETPOS:
        return WithUpDown(hwnd,
                          [](UpDownState& s) { return static_cast<LRESULT>(static_cast<WORD>(s.pos)); });
    case UDM_GETPOS32:
        return WithUpDown(hwnd, [](UpDownState& s) { return static_cast<LRESULT>(s.pos); });
    case UDM_SETBUDDY: {
        HWND old = WithUpDown(hwnd, [](UpDownState& s) { return s.buddy; });
        Attach(hwnd, reinterpret_cast<HWND>(wParam));
        return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY:
        return reinterpret_cast<LRESULT>(WithUpDown(hwnd, [](UpDownState& s) { return s.buddy; }));
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        Paint(hwnd);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

void RegisterSystemClasses(WindowManager& manager)
{
    struct Entry
    {
        const char16_t* name;
        WNDPROC proc;
        UINT style;
        int extra;
        int background;
    };
    const Entry entries[] = {
        {u"Button", ButtonProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, 0, 0},
        {u"Static", StaticProc, CS_DBLCLKS | CS_PARENTDC, 0, 0},
        {u"Edit", EditProc, CS_DBLCLKS | CS_PARENTDC, 0, 0},
        {u"ComboBox", ComboBoxProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, 0, 0},
        {u"ComboLBox", ComboLBoxProc, CS_DBLCLKS | CS_SAVEBITS, 0, 0},
        {u"msctls_updown32", UpDownProc, CS_HREDRAW | CS_VREDRAW, 0, 0},
        {u"msctls_trackbar32", TrackbarProc, CS_HREDRAW | CS_VREDRAW, 0, 0},
        {u"#32770", DialogClassProc, CS_DBLCLKS | CS_SAVEBITS, DLGWINDOWEXTRA, 0},
        {u"#32768", PopupMenuProc, CS_DBLCLKS | CS_SAVEBITS, 0, 0},
    };
    for (const Entry& entry : entries) {
        auto cls = std::make_unique<WindowClass>();
        cls->name = entry.name;
        cls->proc = entry.proc;
        cls->style = entry.style;
        cls->windowExtra = entry.extra;
        cls->system = true;
        manager.AddClass(std::move(cls));
    }
}

} // namespace Sim

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce)
{
    // The classes are registered with the window manager: nothing to load.
    return picce && picce->dwSize == sizeof(INITCOMMONCONTROLSEX);
}

void InitCommonControls() {}
