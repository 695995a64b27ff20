// The ComboBox class as a drop-down list: items with their data, the current selection, and a
// list that drops down as a popup window of its own (class ComboLBox) holding the mouse capture,
// so a click on an item picks it and a click anywhere else closes it. Notifications:
// CBN_DROPDOWN when it opens; on closing CBN_SELENDOK (or CBN_SELENDCANCEL), CBN_CLOSEUP, and
// CBN_SELCHANGE when the choice changed (the CBN_CLOSEUP page leaves that order open). The
// arrow keys and the wheel change the selection of a closed list with CBN_SELCHANGE; F4 opens it. The window
// keeps the height of its selection field.
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>

using namespace User;
using Sim::NotifyParent;
using Sim::UpperCase;

namespace {

constexpr LONG kFieldHeight = 21;
constexpr LONG kItemHeight = 13;
constexpr LONG kMinVisible = 30;

struct ComboState : Sim::ControlState
{
    std::vector<std::pair<std::u16string, ULONG_PTR>> items;
    int selection = CB_ERR;
    int dropSelection = CB_ERR;
    HWND list = nullptr;
    bool focused = false;
};

template <class F> auto WithCombo(HWND hwnd, F f)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    static ComboState none;
    ComboState* state = window ? dynamic_cast<ComboState*>(window->control.get()) : nullptr;
    return f(state ? *state : none);
}

void SyncText(HWND hwnd)
{
    std::u16string text = WithCombo(hwnd, [](ComboState& s) {
        return s.selection >= 0 ? s.items[static_cast<size_t>(s.selection)].first : std::u16string();
    });
    Sim::WindowManager& wm = Manager();
    {
        Lock lock(wm.lock);
        if (Sim::Window* window = wm.Find(hwnd)) {
            window->text = text;
        }
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

void CloseList(HWND combo, bool accept)
{
    HWND list = nullptr;
    int before = CB_ERR;
    int after = CB_ERR;
    WithCombo(combo, [&](ComboState& s) {
        list = s.list;
        s.list = nullptr;
        before = s.selection;
        if (accept && s.dropSelection != CB_ERR) {
            s.selection = s.dropSelection;
        }
        after = s.selection;
        return 0;
    });
    if (!list) {
        return;
    }
    if (GetCapture() == list) {
        ReleaseCapture();
    }
    DestroyWindow(list);
    SyncText(combo);
    NotifyParent(combo, accept ? CBN_SELENDOK : CBN_SELENDCANCEL);
    NotifyParent(combo, CBN_CLOSEUP);
    if (after != before) {
        NotifyParent(combo, CBN_SELCHANGE);
    }
}

void OpenList(HWND combo)
{
    if (WithCombo(combo, [](ComboState& s) { return s.list != nullptr; })) {
        return;
    }
    NotifyParent(combo, CBN_DROPDOWN);
    RECT rect;
    GetWindowRect(combo, &rect);
    LONG count = WithCombo(combo, [](ComboState& s) {
        s.dropSelection = s.selection;
        return static_cast<LONG>(s.items.size());
    });
    // With version 6 of the common controls (the panel's manifest asks for it) the list shows up
    // to 30 items whatever the template's height (the CB_SETMINVISIBLE page).
    LONG height = std::clamp<LONG>(count, 1, kMinVisible) * kItemHeight + 2;
    HWND list = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"ComboLBox", L"",
                                WS_POPUP | WS_BORDER, rect.left, rect.bottom, rect.right - rect.left, height,
                                combo, nullptr, nullptr, nullptr);
    if (!list) {
        return;
    }
    SetWindowLongPtrW(list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(combo));
    WithCombo(combo, [&](ComboState& s) { return s.list = list; });
    ShowWindow(list, SW_SHOWNA);
    SetCapture(list);
}

void Select(HWND hwnd, int delta)
{
    bool changed = WithCombo(hwnd, [&](ComboState& s) {
        if (s.items.empty()) {
            return false;
        }
        int next = s.selection == CB_ERR
                       ? 0
                       : std::clamp(s.selection + delta, 0, static_cast<int>(s.items.size()) - 1);
        if (next == s.selection) {
            return false;
        }
        s.selection = next;
        return true;
    });
    if (changed) {
        SyncText(hwnd);
        NotifyParent(hwnd, CBN_SELCHANGE);
    }
}

void PaintCombo(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) {
        EndPaint(hwnd, &ps);
        return;
    }
    RECT client;
    GetClientRect(hwnd, &client);
    bool enabled = IsWindowEnabled(hwnd) != FALSE;
    FillSolid(dc, client, GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    DrawSunkenEdge(dc, client);
    RECT button{client.right - 2 - 16, client.top + 2, client.right - 2, client.bottom - 2};
    DrawButtonFace(dc, button, false, false);
    DrawArrow(dc, button, false, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    RECT field{client.left + 4, client.top + 2, button.left - 2, client.bottom - 2};
    SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    DrawControlText(dc, hwnd, Platform::HostWindowText(hwnd), field,
                    DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    EndPaint(hwnd, &ps);
}

LRESULT ComboListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto combo = reinterpret_cast<HWND>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP: {
        RECT client;
        GetClientRect(hwnd, &client);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (!PtInRect(&client, p)) {
            // The release of the click that opened the list is not a choice.
            if (msg == WM_LBUTTONUP && GetPropW(hwnd, L"Pressed")) {
                CloseList(combo, false);
            }
            return 0;
        }
        int index = static_cast<int>(p.y / kItemHeight);
        bool valid = WithCombo(combo, [&](ComboState& s) {
            if (index < 0 || index >= static_cast<int>(s.items.size())) {
                return false;
            }
            s.dropSelection = index;
            return true;
        });
        InvalidateRect(hwnd, nullptr, FALSE);
        if (msg == WM_LBUTTONUP && valid) {
            CloseList(combo, true);
        }
        return 0;
    }
    case WM_LBUTTONDOWN: {
        RECT client;
        GetClientRect(hwnd, &client);
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (!PtInRect(&client, p)) {
            CloseList(combo, false);
        } else {
            SetPropW(hwnd, L"Pressed", reinterpret_cast<HANDLE>(1));
        }
        return 0;
    }
    case WM_CAPTURECHANGED:
        if (reinterpret_cast<HWND>(lParam) != hwnd && IsWindow(combo)) {
            CloseList(combo, false);
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (dc) {
            RECT client;
            GetClientRect(hwnd, &client);
            FillSolid(dc, client, GetSysColor(COLOR_WINDOW));
            auto [items, highlighted] =
                WithCombo(combo, [](ComboState& s) { return std::make_pair(s.items, s.dropSelection); });
            for (size_t i = 0; i < items.size(); ++i) {
                RECT row{0, static_cast<LONG>(i) * kItemHeight, client.right,
                         static_cast<LONG>(i + 1) * kItemHeight};
                bool selected = static_cast<int>(i) == highlighted;
                if (selected) {
                    FillSolid(dc, row, GetSysColor(COLOR_HIGHLIGHT));
                }
                SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
                row.left += 2;
                DrawControlText(dc, combo, items[i].first, row,
                                DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            }
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND:
        return 1;
    case WM_MOUSEACTIVATE:
        return 3; // MA_NOACTIVATE
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

namespace Sim {

LRESULT CALLBACK ComboLBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    return ComboListProc(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE: {
        auto state = std::make_unique<ComboState>();
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        if (Sim::Window* window = wm.Find(hwnd)) {
            window->control = std::move(state);
            window->text.clear();
        }
        return TRUE;
    }
    case WM_CREATE: {
        RECT rect;
        GetWindowRect(hwnd, &rect);
        SetWindowPos(hwnd, nullptr, 0, 0, rect.right - rect.left, kFieldHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DESTROY:
        CloseList(hwnd, false);
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (GetFocus() != hwnd) {
            SetFocus(hwnd);
        }
        if (WithCombo(hwnd, [](ComboState& s) { return s.list != nullptr; })) {
            CloseList(hwnd, false);
        } else {
            OpenList(hwnd);
        }
        return 0;
    case WM_MOUSEWHEEL: {
        // A closed list takes the wheel as the arrow keys: one item a notch, away from the user
        // to the previous one, with CBN_SELCHANGE.
        bool open = WithCombo(hwnd, [](ComboState& s) { return s.list != nullptr; });
        int notches = static_cast<short>(HIWORD(wParam)) / WHEEL_DELTA;
        if (!open && notches != 0) {
            Select(hwnd, -notches);
        }
        return 0;
    }
    case WM_KEYDOWN: {
        bool open = WithCombo(hwnd, [](ComboState& s) { return s.list != nullptr; });
        if (open && (wParam == VK_RETURN || wParam == VK_ESCAPE || wParam == VK_F4)) {
            CloseList(hwnd, wParam != VK_ESCAPE);
        } else if (open && (wParam == VK_DOWN || wParam == VK_UP)) {
            WithCombo(hwnd, [&](ComboState& s) {
                int count = static_cast<int>(s.items.size());
                if (count) {
                    s.dropSelection =
                        std::clamp(s.dropSelection + (wParam == VK_DOWN ? 1 : -1), 0, count - 1);
                }
                return 0;
            });
        } else if (wParam == VK_F4) {
            OpenList(hwnd);
        } else if (wParam == VK_DOWN || wParam == VK_RIGHT) {
            Select(hwnd, 1);
        } else if (wParam == VK_UP || wParam == VK_LEFT) {
            Select(hwnd, -1);
        }
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        WithCombo(hwnd, [&](ComboState& s) { return s.focused = msg == WM_SETFOCUS; });
        if (msg == WM_KILLFOCUS) {
            CloseList(hwnd, false);
        }
        InvalidateRect(hwnd, nullptr, FALSE);
        NotifyParent(hwnd, msg == WM_SETFOCUS ? CBN_SETFOCUS : CBN_KILLFOCUS);
        return 0;
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
        std::u16string text = Sim::FromWide(reinterpret_cast<LPCWSTR>(lParam));
        bool sorted = (GetWindowLongW(hwnd, GWL_STYLE) & CBS_SORT) != 0;
        return WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            size_t at = s.items.size();
            if (msg == CB_INSERTSTRING && static_cast<int>(wParam) >= 0) {
                if (wParam > s.items.size()) {
                    return CB_ERR;
                }
                at = wParam;
            } else if (msg == CB_ADDSTRING && sorted) {
                at = 0;
                while (at < s.items.size() && UpperCase(s.items[at].first) <= UpperCase(text)) {
                    ++at;
                }
            }
            s.items.insert(s.items.begin() + static_cast<ptrdiff_t>(at), {text, 0});
            if (s.selection >= static_cast<int>(at)) {
                ++s.selection;
            }
            return static_cast<LRESULT>(at);
        });
    }
    case CB_DELETESTRING: {
        LRESULT result = WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            if (wParam >= s.items.size()) {
                return CB_ERR;
            }
            s.items.erase(s.items.begin() + static_cast<ptrdiff_t>(wParam));
            if (s.selection == static_cast<int>(wParam)) {
                s.selection = CB_ERR;
            } else if (s.selection > static_cast<int>(wParam)) {
                --s.selection;
            }
            return static_cast<LRESULT>(s.items.size());
        });
        SyncText(hwnd);
        return result;
    }
    case CB_RESETCONTENT:
        WithCombo(hwnd, [](ComboState& s) {
            s.items.clear();
            return s.selection = CB_ERR;
        });
        SyncText(hwnd);
        return CB_OKAY;
    case CB_GETCOUNT:
        return WithCombo(hwnd, [](ComboState& s) { return static_cast<LRESULT>(s.items.size()); });
    case CB_GETCURSEL:
        return WithCombo(hwnd, [](ComboState& s) { return static_cast<LRESULT>(s.selection); });
    case CB_SETCURSEL: {
        // No notification: the selection set by the program (the CB_SETCURSEL page).
        LRESULT result = WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            int index = static_cast<int>(wParam);
            if (index < 0 || index >= static_cast<int>(s.items.size())) {
                s.selection = CB_ERR;
                return CB_ERR;
            }
            s.selection = index;
            return index;
        });
        SyncText(hwnd);
        return result;
    }
    case CB_GETLBTEXT:
        return WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            if (wParam >= s.items.size() || !lParam) {
                return CB_ERR;
            }
            const std::u16string& text = s.items[wParam].first;
            auto* out = reinterpret_cast<LPWSTR>(lParam);
            for (size_t i = 0; i < text.size(); ++i) {
                out[i] = static_cast<WCHAR>(text[i]);
            }
            out[text.size()] = 0;
            return static_cast<LRESULT>(text.size());
        });
    case CB_GETLBTEXTLEN:
        return WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            return wParam < s.items.size() ? static_cast<LRESULT>(s.items[wParam].first.size()) : CB_ERR;
        });
    case CB_SETITEMDATA:
        return WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            if (wParam >= s.items.size()) {
                return CB_ERR;
            }
            s.items[wParam].second = static_cast<ULONG_PTR>(lParam);
            return 0;
        });
    case CB_GETITEMDATA:
        return WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            return wParam < s.items.size() ? static_cast<LRESULT>(s.items[wParam].second) : CB_ERR;
        });
    case CB_FINDSTRINGEXACT: {
        std::u16string text = UpperCase(Sim::FromWide(reinterpret_cast<LPCWSTR>(lParam)));
        return WithCombo(hwnd, [&](ComboState& s) -> LRESULT {
            size_t n = s.items.size();
            size_t start = static_cast<int>(wParam) < 0 ? 0 : (wParam + 1) % std::max<size_t>(n, 1);
            for (size_t k = 0; k < n; ++k) {
                size_t i = (start + k) % n;
                if (UpperCase(s.items[i].first) == text) {
                    return static_cast<LRESULT>(i);
                }
            }
            return CB_ERR;
        });
    }
    case CB_SHOWDROPDOWN:
        if (wParam) {
            OpenList(hwnd);
        } else {
            CloseList(hwnd, false);
        }
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return WithCombo(hwnd, [](ComboState& s) { return s.list != nullptr; });
    case WM_SETTEXT:
        return CB_ERR; // a drop-down list's text is its selection
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_SETFONT:
        SetControlFont(hwnd, reinterpret_cast<HFONT>(wParam));
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(ControlFont(hwnd));
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        PaintCombo(hwnd);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace Sim
