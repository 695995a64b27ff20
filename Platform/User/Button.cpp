// The Button class: push, default, check (plain, auto, three-state), radio (plain, auto),
// group box and owner-drawn buttons. A press takes the focus and the capture; the release
// inside the button clicks it: automatic check boxes toggle, an automatic radio button checks
// itself and unchecks the others of its group, and the parent gets BN_CLICKED. A double click
// on a radio, owner-drawn or BS_NOTIFY button sends BN_DOUBLECLICKED (its page) and no click.
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Windows/Controls.h"

using namespace User;
using Sim::NotifyParent;
using Sim::UpperCase;

namespace {

struct ButtonState : Sim::ControlState
{
    UINT check = BST_UNCHECKED;
    bool pushed = false;
    bool focused = false;
    bool tracking = false; // pressed with the mouse, capture held
};

UINT TypeOf(HWND hwnd)
{
    return static_cast<UINT>(GetWindowLongW(hwnd, GWL_STYLE)) & BS_TYPEMASK;
}

template <class F> auto WithState(HWND hwnd, F f)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    static ButtonState none;
    ButtonState* state = window ? dynamic_cast<ButtonState*>(window->control.get()) : nullptr;
    return f(state ? *state : none);
}

void Redraw(HWND hwnd)
{
    InvalidateRect(hwnd, nullptr, TRUE);
}

bool IsRadio(UINT type)
{
    return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

bool IsCheck(UINT type)
{
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
}

void UncheckGroup(HWND hwnd)
{
    HWND parent = GetParent(hwnd);
    if (!parent) {
        return;
    }
    for (HWND other = GetNextDlgGroupItem(parent, hwnd, FALSE); other && other != hwnd;
         other = GetNextDlgGroupItem(parent, other, FALSE)) {
        if (TypeOf(other) == BS_AUTORADIOBUTTON &&
            Sim::UpperCase(Platform::HostClassName(other)) == u"BUTTON") {
            SendMessageW(other, BM_SETCHECK, BST_UNCHECKED, 0);
        }
    }
}

void Click(HWND hwnd)
{
    UINT type = TypeOf(hwnd);
    if (type == BS_AUTOCHECKBOX) {
        UINT check = WithState(hwnd, [](ButtonState& s) { return s.check; });
        SendMessageW(hwnd, BM_SETCHECK, check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
    } else if (type == BS_AUTO3STATE) {
        UINT check = WithState(hwnd, [](ButtonState& s) { return s.check; });
        SendMessageW(hwnd, BM_SETCHECK, (check + 1) % 3, 0);
    } else if (type == BS_AUTORADIOBUTTON) {
        SendMessageW(hwnd, BM_SETCHECK, BST_CHECKED, 0);
        UncheckGroup(hwnd);
    }
    NotifyParent(hwnd, BN_CLICKED);
}

void Paint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) {
        EndPaint(hwnd, &ps);
        return;
    }
    RECT client;
    GetClientRect(hwnd, &client);
    UINT type = TypeOf(hwnd);
    DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    bool enabled = IsWindowEnabled(hwnd) != FALSE;
    ButtonState state = WithState(hwnd, [](ButtonState& s) { return s; });
    std::u16string text = Platform::HostWindowText(hwnd);
    if (type == BS_OWNERDRAW) {
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
        item.itemAction = ODA_DRAWENTIRE;
        item.itemState = (state.pushed ? ODS_SELECTED : 0) | (state.focused ? ODS_FOCUS : 0) |
                         (enabled ? 0 : ODS_DISABLED);
        item.hwndItem = hwnd;
        item.hDC = dc;
        item.rcItem = client;
        SendMessageW(GetParent(hwnd), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
        EndPaint(hwnd, &ps);
        return;
    }
    bool push = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
    HBRUSH brush = ControlColours(hwnd, dc, push ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC);
    SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    if (push) {
        DrawButtonFace(dc, client, state.pushed, type == BS_DEFPUSHBUTTON);
        RECT textRect = client;
        if (state.pushed) {
            OffsetRect(&textRect, 1, 1);
        }
        DrawControlText(dc, hwnd, text, textRect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    } else if (type == BS_GROUPBOX) {
        RECT frame = client;
        frame.top += 6;
        DrawEtchedFrame(dc, frame);
        if (!text.empty()) {
            RECT label{client.left + 8, client.top, client.right - 8, client.top + 13};
            SIZE extent{};
            GetTextExtentPoint32W(dc, reinterpret_cast<LPCWSTR>(text.c_str()), static_cast<int>(text.size()),
                                  &extent);
            RECT back{label.left - 2, label.top, label.left + extent.cx + 2, label.bottom};
            FillRect(dc, &back, brush);
            DrawControlText(dc, hwnd, text, label, DT_LEFT | DT_TOP | DT_SINGLELINE);
        }
    } else {
        FillRect(dc, &client, brush);
        LONG size = 13;
        LONG top = client.top + (client.bottom - client.top - size) / 2;
        bool leftText = (style & BS_LEFTTEXT) != 0;
        RECT box = leftText ? RECT{client.right - size, top, client.right, top + size}
                            : RECT{client.left, top, client.left + size, top + size};
        COLORREF mark = GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT);
        if (IsRadio(type)) {
            DrawRadioBox(dc, box, state.check == BST_CHECKED, state.pushed || !enabled, mark);
        } else {
            FillSolid(dc, box, GetSysColor(state.pushed || !enabled ? COLOR_BTNFACE : COLOR_WINDOW));
            DrawSunkenEdge(dc, box);
        }
        if (state.check == BST_CHECKED && IsCheck(type)) {
            DrawCheckMark(dc, box, mark);
        } else if (state.check == BST_INDETERMINATE && IsCheck(type)) {
            RECT mid{box.left + 3, box.top + 3, box.right - 3, box.bottom - 3};
            FillSolid(dc, mid, GetSysColor(COLOR_BTNSHADOW));
        }
        RECT label = leftText ? RECT{client.left, client.top, box.left - 4, client.bottom}
                              : RECT{box.right + 4, client.top, client.right, client.bottom};
        UINT format = (style & BS_MULTILINE) ? DT_WORDBREAK | DT_VCENTER : DT_SINGLELINE | DT_VCENTER;
        DrawControlText(dc, hwnd, text, label, format | DT_LEFT);
    }
    EndPaint(hwnd, &ps);
}

} // namespace

namespace Sim {

void NotifyParent(HWND control, UINT code)
{
    HWND parent = GetParent(control);
    if (parent) {
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code),
                     reinterpret_cast<LPARAM>(control));
    }
}

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE: {
        InstallControlState<ButtonState>(hwnd);
        // A group box is transparent: it paints after the controls beneath it that it frames, so
        // a control overlapping its edge does not cut the frame.
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        if ((static_cast<UINT>(cs->style) & BS_TYPEMASK) == BS_GROUPBOX) {
            Sim::WindowManager& wm = Manager();
            Lock lock(wm.lock);
            if (Sim::Window* window = wm.Find(hwnd)) {
                window->exStyle |= WS_EX_TRANSPARENT;
            }
        }
        return TRUE;
    }
    case WM_GETDLGCODE: {
        UINT type = TypeOf(hwnd);
        if (type == BS_DEFPUSHBUTTON) {
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        }
        if (type == BS_PUSHBUTTON) {
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        }
        if (IsRadio(type)) {
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        }
        if (type == BS_GROUPBOX) {
            return DLGC_STATIC;
        }
        return DLGC_BUTTON;
    }
    case WM_LBUTTONDBLCLK: {
        UINT type = TypeOf(hwnd);
        bool notify = (GetWindowLongW(hwnd, GWL_STYLE) & BS_NOTIFY) != 0;
        if (IsRadio(type) || type == BS_OWNERDRAW || notify) {
            NotifyParent(hwnd, BN_DOUBLECLICKED);
            return 0;
        }
        [[fallthrough]];
    }
    case WM_LBUTTONDOWN:
        if (TypeOf(hwnd) == BS_GROUPBOX) {
            return 0;
        }
        if (GetFocus() != hwnd) {
            SetFocus(hwnd);
        }
        SetCapture(hwnd);
        WithState(hwnd, [](ButtonState& s) {
            s.tracking = true;
            s.pushed = true;
            return 0;
        });
        Redraw(hwnd);
        return 0;
    case WM_MOUSEMOVE: {
        RECT client;
        GetClientRect(hwnd, &client);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        bool inside = PtInRect(&client, p) != FALSE;
        bool changed = WithState(hwnd, [&](ButtonState& s) {
            if (!s.tracking || s.pushed == inside) {
                return false;
            }
            s.pushed = inside;
            return true;
        });
        if (changed) {
            Redraw(hwnd);
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        RECT client;
        GetClientRect(hwnd, &client);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        bool click = WithState(hwnd,
                               [&](ButtonState& s) {
                                   bool was = s.tracking;
                                   s.tracking = false;
                                   s.pushed = false;
                                   return was;
                               }) &&
                     PtInRect(&client, p);
        if (GetCapture() == hwnd) {
            ReleaseCapture();
        }
        Redraw(hwnd);
        if (click) {
            Click(hwnd);
        }
        return 0;
    }
    case WM_CAPTURECHANGED:
        if (WithState(hwnd, [](ButtonState& s) {
                bool was = s.tracking;
                s.tracking = false;
                s.pushed = false;
                return was;
            })) {
            Redraw(hwnd);
        }
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_SPACE) {
            WithState(hwnd, [](ButtonState& s) { return s.pushed = true; });
            Redraw(hwnd);
        }
        return 0;
    case WM_KEYUP:
        if (wParam == VK_SPACE && WithState(hwnd, [](ButtonState& s) {
                bool was = s.pushed;
                s.pushed = false;
                return was;
            })) {
            Redraw(hwnd);
            Click(hwnd);
        }
        return 0;
    case BM_CLICK:
        if (IsWindowEnabled(hwnd)) {
            Click(hwnd);
        }
        return 0;
    case BM_GETCHECK:
        return WithState(hwnd, [](ButtonState& s) { return s.check; });
    case BM_SETCHECK: {
        UINT type = TypeOf(hwnd);
        if (!IsCheck(type) && !IsRadio(type)) {
            return 0;
        }
        UINT value = static_cast<UINT>(wParam);
        if (value == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) {
            value = BST_CHECKED;
        }
        WithState(hwnd, [&](ButtonState& s) { return s.check = value; });
        // An automatic radio button that is checked takes Tab (the BM_SETCHECK page).
        if (type == BS_AUTORADIOBUTTON) {
            LONG style = GetWindowLongW(hwnd, GWL_STYLE);
            SetWindowLongW(hwnd, GWL_STYLE,
                           value == BST_CHECKED ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
        }
        Redraw(hwnd);
        return 0;
    }
    case BM_GETSTATE:
        return WithState(hwnd, [](ButtonState& s) {
            return s.check | (s.pushed ? BST_PUSHED : 0) | (s.focused ? BST_FOCUS : 0);
        });
    case BM_SETSTATE:
        WithState(hwnd, [&](ButtonState& s) { return s.pushed = wParam != 0; });
        Redraw(hwnd);
        return 0;
    case BM_SETSTYLE: {
        LONG style = GetWindowLongW(hwnd, GWL_STYLE);
        SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>((style & ~0xFFFF) | (wParam & 0xFFFF)));
        if (lParam) {
            Redraw(hwnd);
        }
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        WithState(hwnd, [&](ButtonState& s) { return s.focused = msg == WM_SETFOCUS; });
        Redraw(hwnd);
        if (GetWindowLongW(hwnd, GWL_STYLE) & BS_NOTIFY) {
            NotifyParent(hwnd, msg == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
        }
        return 0;
    case WM_ENABLE:
        Redraw(hwnd);
        return 0;
    case WM_SETTEXT: {
        LRESULT result = DefWindowProcW(hwnd, msg, wParam, lParam);
        Redraw(hwnd);
        return result;
    }
    case WM_SETFONT: {
        SetControlFont(hwnd, reinterpret_cast<HFONT>(wParam));
        if (lParam) {
            Redraw(hwnd);
        }
        return 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(ControlFont(hwnd));
    case WM_ERASEBKGND:
        return 1; // painted whole in WM_PAINT
    case WM_PAINT:
        Paint(hwnd);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace Sim
