// The Edit class (single-line, and multi-line text without scrolling): typing with the
// selection, Backspace, Delete and the caret keys; ES_READONLY, ES_NUMBER, ES_UPPERCASE,
// ES_LOWERCASE, ES_PASSWORD, alignment; the clipboard (WM_CUT, WM_COPY, WM_PASTE and WM_CLEAR,
// and the keys Ctrl+X/C/V, Shift+Delete, Ctrl+Insert and Shift+Insert); the text limit (32767
// characters until EM_LIMITTEXT, which limits what the user types or pastes, not WM_SETTEXT: its
// page); EN_UPDATE and EN_CHANGE after each change, EN_MAXTEXT when typing meets the limit,
// EN_SETFOCUS and EN_KILLFOCUS. A read-only or disabled edit asks its parent for colours with
// WM_CTLCOLORSTATIC, else WM_CTLCOLOREDIT.
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/WinUserClipboard.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>

using namespace User;
using Sim::NotifyParent;
using Sim::UpperCase;

namespace {

struct EditState : Sim::ControlState
{
    size_t selStart = 0;
    size_t selEnd = 0;
    size_t limit = 32767;
    bool modified = false;
    bool focused = false;
};

template <class F> auto WithEdit(HWND hwnd, F f)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    static EditState none;
    static std::u16string noText;
    EditState* state = window ? dynamic_cast<EditState*>(window->control.get()) : nullptr;
    return f(state ? *state : none, window ? window->text : noText);
}

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
}

void Changed(HWND hwnd)
{
    NotifyParent(hwnd, EN_UPDATE);
    InvalidateRect(hwnd, nullptr, TRUE);
    NotifyParent(hwnd, EN_CHANGE);
}

// Replaces the selection with `text` as typing does (limit and filters applied when `user`).
bool Replace(HWND hwnd, std::u16string text, bool user)
{
    DWORD style = StyleOf(hwnd);
    if (user) {
        for (auto& c : text) {
            if ((style & ES_UPPERCASE) && c >= u'a' && c <= u'z') {
                c = static_cast<char16_t>(c - u'a' + u'A');
            }
            if ((style & ES_LOWERCASE) && c >= u'A' && c <= u'Z') {
                c = static_cast<char16_t>(c - u'A' + u'a');
            }
        }
    }
    bool full = false;
    bool changed = WithEdit(hwnd, [&](EditState& s, std::u16string& current) {
        size_t a = std::min(s.selStart, s.selEnd);
        size_t b = std::max(s.selStart, s.selEnd);
        a = std::min(a, current.size());
        b = std::min(b, current.size());
        if (user) {
            size_t room = s.limit > current.size() - (b - a) ? s.limit - (current.size() - (b - a)) : 0;
            if (text.size() > room) {
                text.resize(room);
                full = true;
            }
        }
        if (text.empty() && a == b) {
            return false;
        }
        current.replace(a, b - a, text);
        s.selStart = s.selEnd = a + text.size();
        s.modified = true;
        return true;
    });
    if (changed) {
        Changed(hwnd);
    }
    if (full) {
        NotifyParent(hwnd, EN_MAXTEXT);
    }
    return changed;
}

// The selected text, empty without a selection.
std::u16string Selection(HWND hwnd)
{
    return WithEdit(hwnd, [](EditState& s, std::u16string& text) {
        size_t a = std::min({s.selStart, s.selEnd, text.size()});
        size_t b = std::min(std::max(s.selStart, s.selEnd), text.size());
        return text.substr(a, b - a);
    });
}

// WM_COPY: the selection as CF_UNICODETEXT; a password edit copies nothing.
void Copy(HWND hwnd)
{
    std::u16string text = Selection(hwnd);
    if (text.empty() || (StyleOf(hwnd) & ES_PASSWORD) || !OpenClipboard(hwnd)) {
        return;
    }
    HANDLE block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    auto* data = block != nullptr ? static_cast<char16_t*>(GlobalLock(block)) : nullptr;
    if (data != nullptr) {
        std::copy(text.begin(), text.end(), data);
        data[text.size()] = 0;
        GlobalUnlock(block);
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, block);
    } else if (block != nullptr) {
        GlobalFree(block);
    }
    CloseClipboard();
}

// WM_CLEAR: deletes the selection.
void Clear(HWND hwnd)
{
    if (!(StyleOf(hwnd) & ES_READONLY)) {
        Replace(hwnd, u"", true);
    }
}

// WM_PASTE: the clipboard's text replaces the selection as typed text would (the limit and the
// case styles apply); a single-line edit takes it up to its first line break.
void Paste(HWND hwnd)
{
    DWORD style = StyleOf(hwnd);
    if ((style & ES_READONLY) || !IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(hwnd)) {
        return;
    }
    std::u16string text;
    HANDLE block = GetClipboardData(CF_UNICODETEXT);
    auto* data = block != nullptr ? static_cast<const char16_t*>(GlobalLock(block)) : nullptr;
    if (data != nullptr) {
        size_t room = GlobalSize(block) / sizeof(char16_t);
        text.assign(data, std::find(data, data + room, u'\0'));
        GlobalUnlock(block);
    }
    CloseClipboard();
    if (!(style & ES_MULTILINE)) {
        text = text.substr(0, text.find_first_of(u"\r\n"));
    }
    if (!text.empty()) {
        Replace(hwnd, text, true);
    }
}

void Char(HWND hwnd, char16_t c)
{
    // Ctrl+C, Ctrl+X and Ctrl+V.
    if (c == 3 || c == 0x18 || c == 0x16) {
        SendMessageW(hwnd, c == 3 ? WM_COPY : c == 0x18 ? WM_CUT : WM_PASTE, 0, 0);
        return;
    }
    DWORD style = StyleOf(hwnd);
    if (style & ES_READONLY) {
        return;
    }
    if (c == 8) {
        bool selection = WithEdit(hwnd, [](EditState& s, std::u16string&) {
            if (s.selStart == s.selEnd && s.selStart > 0) {
                s.selStart -= 1;
                return true;
            }
            return s.selStart != s.selEnd;
        });
        if (selection) {
            Replace(hwnd, u"", true);
        }
        return;
    }
    if (c == u'\r') {
        if (style & ES_MULTILINE) {
            Replace(hwnd, u"\r\n", true);
        }
        return;
    }
    if (c < 0x20) {
        return;
    }
    // ES_NUMBER takes digits only (the Edit Control Styles page).
    if ((style & ES_NUMBER) && !(c >= u'0' && c <= u'9')) {
        MessageBeep(0);
        return;
    }
    Replace(hwnd, std::u16string(1, c), true);
}

void Key(HWND hwnd, WPARAM vk)
{
    bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    // Shift+Insert pastes, Ctrl+Insert copies, Shift+Delete cuts.
    if (vk == VK_INSERT && (shift || ctrl)) {
        SendMessageW(hwnd, shift ? WM_PASTE : WM_COPY, 0, 0);
        return;
    }
    if (vk == VK_DELETE && shift) {
        SendMessageW(hwnd, WM_CUT, 0, 0);
        return;
    }
    if (vk == VK_DELETE) {
        if (StyleOf(hwnd) & ES_READONLY) {
            return;
        }
        bool any = WithEdit(hwnd, [](EditState& s, std::u16string& text) {
            if (s.selStart == s.selEnd && s.selEnd < text.size()) {
                s.selEnd += 1;
            }
            return s.selStart != s.selEnd;
        });
        if (any) {
            Replace(hwnd, u"", true);
        }
        return;
    }
    WithEdit(hwnd, [&](EditState& s, std::u16string& text) {
        size_t caret = s.selEnd;
        if (vk == VK_LEFT && caret > 0) {
            --caret;
        } else if (vk == VK_RIGHT && caret < text.size()) {
            ++caret;
        } else if (vk == VK_HOME) {
            caret = 0;
        } else if (vk == VK_END) {
            caret = text.size();
        } else {
            return 0;
        }
        s.selEnd = caret;
        if (!shift) {
            s.selStart = caret;
        }
        return 0;
    });
    InvalidateRect(hwnd, nullptr, FALSE);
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
    DWORD style = StyleOf(hwnd);
    bool enabled = IsWindowEnabled(hwnd) != FALSE;
    bool readOnly = (style & ES_READONLY) != 0;
    SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    HBRUSH brush = ControlColours(hwnd, dc, readOnly || !enabled ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
    FillRect(dc, &client, brush);
    std::u16string text = WithEdit(hwnd, [](EditState&, std::u16string& t) { return t; });
    if (style & ES_PASSWORD) {
        text.assign(text.size(), u'*');
    }
    RECT area = client;
    InflateRect(&area, -1, 0);
    UINT format = (style & ES_CENTER) ? DT_CENTER : (style & ES_RIGHT) ? DT_RIGHT : DT_LEFT;
    format |= (style & ES_MULTILINE) ? DT_WORDBREAK : (DT_SINGLELINE | DT_VCENTER);
    DrawControlText(dc, hwnd, text, area, format | DT_NOPREFIX);
    EndPaint(hwnd, &ps);
}

} // namespace

namespace Sim {

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE:
        InstallControlState<EditState>(hwnd);
        return TRUE;
    case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        if (StyleOf(hwnd) & ES_MULTILINE) {
            code |= DLGC_WANTALLKEYS;
        }
        return code;
    }
    case WM_CHAR:
        Char(hwnd, static_cast<char16_t>(wParam));
        return 0;
    case WM_KEYDOWN:
        Key(hwnd, wParam);
        return 0;
    case WM_LBUTTONDOWN:
        if (GetFocus() != hwnd) {
            SetFocus(hwnd);
        }
        WithEdit(hwnd,
                 [](EditState& s, std::u16string& text) { return s.selStart = s.selEnd = text.size(); });
        return 0;
    case WM_LBUTTONDBLCLK:
        WithEdit(hwnd, [](EditState& s, std::u16string& text) {
            s.selStart = 0;
            return s.selEnd = text.size();
        });
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        WithEdit(hwnd, [&](EditState& s, std::u16string&) { return s.focused = msg == WM_SETFOCUS; });
        InvalidateRect(hwnd, nullptr, FALSE);
        NotifyParent(hwnd, msg == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
        return 0;
    case WM_SETTEXT: {
        DefWindowProcW(hwnd, msg, wParam, lParam);
        WithEdit(hwnd, [](EditState& s, std::u16string&) {
            s.selStart = s.selEnd = 0;
            return s.modified = false;
        });
        // A single-line edit reports the change (the EN_CHANGE page: not for multi-line ones).
        if (StyleOf(hwnd) & ES_MULTILINE) {
            InvalidateRect(hwnd, nullptr, TRUE);
        } else {
            Changed(hwnd);
        }
        return TRUE;
    }
    case EM_GETSEL: {
        auto sel = WithEdit(hwnd, [](EditState& s, std::u16string&) {
            return std::make_pair(std::min(s.selStart, s.selEnd), std::max(s.selStart, s.selEnd));
        });
        if (wParam) {
            *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(sel.first);
        }
        if (lParam) {
            *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(sel.second);
        }
        return MAKELONG(std::min<size_t>(sel.first, 0xFFFF), std::min<size_t>(sel.second, 0xFFFF));
    }
    case EM_SETSEL:
        WithEdit(hwnd, [&](EditState& s, std::u16string& text) {
            auto clamp = [&](LONG_PTR v) {
                return v < 0 ? text.size() : std::min<size_t>(static_cast<size_t>(v), text.size());
            };
            if (static_cast<int>(wParam) == -1) {
                s.selStart = s.selEnd;
                return 0;
            }
            s.selStart = clamp(static_cast<int>(wParam));
            s.selEnd = clamp(static_cast<int>(lParam));
            return 0;
        });
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case EM_REPLACESEL:
        Replace(hwnd, Sim::FromWide(reinterpret_cast<LPCWSTR>(lParam)), false);
        return 0;
    case WM_COPY:
        Copy(hwnd);
        return 0;
    case WM_CUT:
        Copy(hwnd);
        Clear(hwnd);
        return 0;
    case WM_PASTE:
        Paste(hwnd);
        return 0;
    case WM_CLEAR:
        Clear(hwnd);
        return 0;
    case EM_GETMODIFY:
        return WithEdit(hwnd, [](EditState& s, std::u16string&) { return s.modified; });
    case EM_SETMODIFY:
        WithEdit(hwnd, [&](EditState& s, std::u16string&) { return s.modified = wParam != 0; });
        return 0;
    case EM_SETREADONLY: {
        LONG style = GetWindowLongW(hwnd, GWL_STYLE);
        SetWindowLongW(hwnd, GWL_STYLE, wParam ? (style | ES_READONLY) : (style & ~ES_READONLY));
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
    }
    case EM_LIMITTEXT:
        // Zero sets the largest limit (the EM_LIMITTEXT page).
        WithEdit(hwnd, [&](EditState& s, std::u16string&) { return s.limit = wParam ? wParam : 0x7FFFFFFE; });
        return 0;
    case EM_GETLIMITTEXT:
        return static_cast<LRESULT>(WithEdit(hwnd, [](EditState& s, std::u16string&) { return s.limit; }));
    case EM_GETLINECOUNT:
        return WithEdit(hwnd, [](EditState&, std::u16string& text) {
            return static_cast<LRESULT>(std::count(text.begin(), text.end(), u'\n') + 1);
        });
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_SETFONT: {
        SetControlFont(hwnd, reinterpret_cast<HFONT>(wParam));
        if (lParam) {
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(ControlFont(hwnd));
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        Paint(hwnd);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace Sim
