// The trackbar (msctls_trackbar32), horizontal: range, position and tick marks, drawn as a
// channel with a thumb. The channel runs from 8 pixels after the left edge to 8 pixels before
// the right edge (the thumb's half width and margin); TBM_GETTICPOS answers a tick's x there. A
// click on the channel moves the thumb to the nearest position; the arrow keys and each notch of
// the wheel move it by one; each change reaches the parent as WM_HSCROLL, then TB_ENDTRACK.
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/CommCtrl.h"
#include "Sim/Windows/Controls.h"

#include <algorithm>
#include <climits>
#include <tuple>

using namespace User;

namespace {

constexpr LONG kInset = 8;

struct TrackbarState : Sim::ControlState
{
    LONG min = 0;
    LONG max = 100;
    LONG pos = 0;
    std::vector<LONG> tics; // positions between the ends
};

template <class F> auto WithTrackbar(HWND hwnd, F f)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    static TrackbarState none;
    TrackbarState* state = window ? dynamic_cast<TrackbarState*>(window->control.get()) : nullptr;
    return f(state ? *state : none);
}

LONG Width(HWND hwnd)
{
    RECT client;
    GetClientRect(hwnd, &client);
    return client.right;
}

LONG XOf(HWND hwnd, LONG value)
{
    auto [min, max] = WithTrackbar(hwnd, [](TrackbarState& s) { return std::make_pair(s.min, s.max); });
    LONG span = std::max<LONG>(Width(hwnd) - 2 * kInset - 1, 1);
    if (max <= min) {
        return kInset;
    }
    return kInset +
           static_cast<LONG>((static_cast<int64_t>(value - min) * span + (max - min) / 2) / (max - min));
}

void Notify(HWND hwnd, WORD code)
{
    LONG pos = WithTrackbar(hwnd, [](TrackbarState& s) { return s.pos; });
    HWND parent = GetParent(hwnd);
    if (parent) {
        SendMessageW(parent, WM_HSCROLL, MAKEWPARAM(code, code == TB_THUMBPOSITION ? pos : 0),
                     reinterpret_cast<LPARAM>(hwnd));
    }
}

bool Move(HWND hwnd, LONG value)
{
    bool changed = WithTrackbar(hwnd, [&](TrackbarState& s) {
        LONG next = std::clamp(value, s.min, s.max);
        bool moved = next != s.pos;
        s.pos = next;
        return moved;
    });
    InvalidateRect(hwnd, nullptr, TRUE);
    return changed;
}

void Paint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc) {
        RECT client;
        GetClientRect(hwnd, &client);
        HBRUSH brush = ControlColours(hwnd, dc, WM_CTLCOLORSTATIC);
        FillRect(dc, &client, brush);
        RECT channel{kInset - 2, 6, client.right - kInset + 2, 10};
        DrawSunkenEdge(dc, channel);
        auto [min, max, pos, tics] =
            WithTrackbar(hwnd, [](TrackbarState& s) { return std::make_tuple(s.min, s.max, s.pos, s.tics); });
        std::vector<LONG> marks = tics;
        marks.push_back(min);
        marks.push_back(max);
        for (LONG value : marks) {
            LONG x = XOf(hwnd, value);
            FillSolid(dc, RECT{x, client.bottom - 4, x + 1, client.bottom - 1},
                      GetSysColor(COLOR_WINDOWTEXT));
        }
        LONG x = XOf(hwnd, pos);
        DrawButtonFace(dc, RECT{x - 5, 1, x + 6, client.bottom - 5}, false, false);
    }
    EndPaint(hwnd, &ps);
}

} // namespace

namespace Sim {

LRESULT CALLBACK TrackbarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE:
        InstallControlState<TrackbarState>(hwnd);
        return TRUE;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN: {
        SetFocus(hwnd);
        auto [min, max] = WithTrackbar(hwnd, [](TrackbarState& s) { return std::make_pair(s.min, s.max); });
        LONG best = min;
        for (LONG v = min; v <= max; ++v) {
            if (std::abs(XOf(hwnd, v) - GET_X_LPARAM(lParam)) <
                std::abs(XOf(hwnd, best) - GET_X_LPARAM(lParam))) {
                best = v;
            }
        }
        Move(hwnd, best);
        Notify(hwnd, TB_THUMBPOSITION);
        Notify(hwnd, TB_ENDTRACK);
        return 0;
    }
    case WM_KEYDOWN: {
        if (wParam != VK_LEFT && wParam != VK_RIGHT && wParam != VK_UP && wParam != VK_DOWN) {
            return 0;
        }
        bool down = wParam == VK_RIGHT || wParam == VK_DOWN;
        LONG pos = WithTrackbar(hwnd, [](TrackbarState& s) { return s.pos; });
        Move(hwnd, pos + (down ? 1 : -1));
        Notify(hwnd, down ? TB_LINEDOWN : TB_LINEUP);
        Notify(hwnd, TB_ENDTRACK);
        return 0;
    }
    case WM_MOUSEWHEEL: {
        // Each whole notch moves the thumb one line: towards the minimum when the wheel turns
        // away from the user, as TB_LINEUP, towards the maximum when it turns back.
        int notches = static_cast<short>(HIWORD(wParam)) / WHEEL_DELTA;
        for (int i = 0; i < (notches < 0 ? -notches : notches); ++i) {
            LONG pos = WithTrackbar(hwnd, [](TrackbarState& s) { return s.pos; });
            Move(hwnd, pos + (notches > 0 ? -1 : 1));
            Notify(hwnd, notches > 0 ? TB_LINEUP : TB_LINEDOWN);
        }
        if (notches != 0) {
            Notify(hwnd, TB_ENDTRACK);
        }
        return 0;
    }
    case TBM_GETPOS:
        return WithTrackbar(hwnd, [](TrackbarState& s) { return static_cast<LRESULT>(s.pos); });
    case TBM_GETRANGEMIN:
        return WithTrackbar(hwnd, [](TrackbarState& s) { return static_cast<LRESULT>(s.min); });
    case TBM_GETRANGEMAX:
        return WithTrackbar(hwnd, [](TrackbarState& s) { return static_cast<LRESULT>(s.max); });
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
        WithTrackbar(hwnd, [&](TrackbarState& s) {
            if (msg == TBM_SETRANGE) {
                s.min = static_cast<short>(LOWORD(lParam));
                s.max = static_cast<short>(HIWORD(lParam));
            } else if (msg == TBM_SETRANGEMIN) {
                s.min = static_cast<LONG>(lParam);
            } else {
                s.max = static_cast<LONG>(lParam);
            }
            s.pos = std::clamp(s.pos, s.min, std::max(s.min, s.max));
            return 0;
        });
        if (wParam) {
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return 0;
    case TBM_SETPOS:
        Move(hwnd, static_cast<LONG>(lParam));
        return 0;
    case TBM_SETTIC:
        return WithTrackbar(hwnd, [&](TrackbarState& s) -> LRESULT {
            LONG value = static_cast<LONG>(lParam);
            if (value < s.min || value > s.max) {
                return FALSE;
            }
            s.tics.push_back(value);
            std::sort(s.tics.begin(), s.tics.end());
            return TRUE;
        });
    case TBM_CLEARTICS:
        WithTrackbar(hwnd, [](TrackbarState& s) {
            s.tics.clear();
            return 0;
        });
        return 0;
    case TBM_GETNUMTICS:
        // The tick marks set plus the two at the ends.
        return WithTrackbar(hwnd, [](TrackbarState& s) { return static_cast<LRESULT>(s.tics.size() + 2); });
    case TBM_GETTIC:
    case TBM_GETTICPOS: {
        // LONG is 32 bits here as on Windows, so no LONG value can mark "no such tick": ask first.
        bool exists = false;
        LONG value = WithTrackbar(hwnd, [&](TrackbarState& s) -> LONG {
            exists = wParam < s.tics.size();
            return exists ? s.tics[wParam] : 0;
        });
        if (!exists) {
            return -1;
        }
        return msg == TBM_GETTIC ? value : XOf(hwnd, value);
    }
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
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

} // namespace Sim
