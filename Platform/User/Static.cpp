// The Static class: text (left, centred, right), pictures (SS_BITMAP, SS_ICON: the image set by
// STM_SETIMAGE, or the resource the template names by number), etched frames and lines, and
// filled rectangles. Statics without SS_NOTIFY let the mouse through to their parent.
#include "Platform/Resources/IconHost.h"
#include "Platform/User/ClassicDraw.h"
#include "Platform/User/UserInternal.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Windows/Controls.h"

using namespace User;
using Sim::NotifyParent;
using Sim::UpperCase;

namespace {

struct StaticState : Sim::ControlState
{
    HANDLE image = nullptr;
    UINT imageType = IMAGE_BITMAP;
    WORD resource = 0; // the ordinal the template gave, if any
};

template <class F> auto WithState(HWND hwnd, F f)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    static StaticState none;
    StaticState* state = window ? dynamic_cast<StaticState*>(window->control.get()) : nullptr;
    return f(state ? *state : none);
}

void DrawBitmap(HDC dc, HBITMAP bitmap, const RECT& client, bool centre)
{
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info)) {
        return;
    }
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, bitmap);
    int x = centre ? (client.right - info.bmWidth) / 2 : 0;
    int y = centre ? (client.bottom - info.bmHeight) / 2 : 0;
    BitBlt(dc, x, y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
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
    DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    UINT type = style & SS_TYPEMASK;
    switch (type) {
    case SS_ETCHEDHORZ:
        DrawEtchedLine(dc, client, true);
        break;
    case SS_ETCHEDVERT:
        DrawEtchedLine(dc, client, false);
        break;
    case SS_ETCHEDFRAME:
        DrawEtchedFrame(dc, client);
        break;
    case SS_BLACKRECT:
    case SS_BLACKFRAME:
        FillSolid(dc, client, GetSysColor(COLOR_WINDOWFRAME));
        break;
    case SS_GRAYRECT:
        FillSolid(dc, client, GetSysColor(COLOR_BTNSHADOW));
        break;
    case SS_WHITERECT:
        FillSolid(dc, client, GetSysColor(COLOR_WINDOW));
        break;
    case SS_BITMAP: {
        HBRUSH brush = ControlColours(hwnd, dc, WM_CTLCOLORSTATIC);
        FillRect(dc, &client, brush);
        HANDLE image = WithState(hwnd, [](StaticState& s) { return s.image; });
        DrawBitmap(dc, static_cast<HBITMAP>(image), client, (style & SS_CENTERIMAGE) != 0);
        break;
    }
    case SS_ICON: {
        HBRUSH brush = ControlColours(hwnd, dc, WM_CTLCOLORSTATIC);
        FillRect(dc, &client, brush);
        HANDLE image = WithState(hwnd, [](StaticState& s) { return s.image; });
        if (const Platform::IconPixels* icon = Platform::FindIcon(static_cast<HICON>(image))) {
            bool centre = (style & SS_CENTERIMAGE) != 0;
            DrawIconPixels(dc, *icon, centre ? (client.right - icon->width) / 2 : 0,
                           centre ? (client.bottom - icon->height) / 2 : 0);
        }
        break;
    }
    default: {
        HBRUSH brush = ControlColours(hwnd, dc, WM_CTLCOLORSTATIC);
        FillRect(dc, &client, brush);
        if (!IsWindowEnabled(hwnd)) {
            SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        }
        UINT format = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
        format |= (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) ? DT_SINGLELINE : DT_WORDBREAK;
        format |= (style & SS_NOPREFIX) ? DT_NOPREFIX : 0;
        if (style & SS_CENTERIMAGE) {
            format = (format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
        }
        DrawControlText(dc, hwnd, Platform::HostWindowText(hwnd), client, format);
        break;
    }
    }
    EndPaint(hwnd, &ps);
}

} // namespace

namespace Sim {

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto state = std::make_unique<StaticState>();
        if (cs->lpszName && cs->lpszName[0] == 0xFFFF) {
            state->resource = static_cast<WORD>(cs->lpszName[1]);
        }
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        if (Sim::Window* window = wm.Find(hwnd)) {
            window->control = std::move(state);
            if (cs->lpszName && cs->lpszName[0] == 0xFFFF) {
                window->text.clear();
            }
        }
        return TRUE;
    }
    case WM_CREATE: {
        // A picture named by number in the template is loaded from the module's resources.
        DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
        WORD resource = WithState(hwnd, [](StaticState& s) { return s.resource; });
        if (resource && (style & SS_TYPEMASK) == SS_ICON) {
            // The icon at the system's icon size, shared as LoadIcon's are; the control takes the
            // icon's size unless SS_CENTERIMAGE or SS_REALSIZECONTROL keep the template's (the
            // SS_ICON description).
            auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE));
            HANDLE image = LoadImageW(instance, MAKEINTRESOURCEW(resource), IMAGE_ICON, 0, 0, LR_SHARED);
            WithState(hwnd, [&](StaticState& s) {
                s.imageType = IMAGE_ICON;
                return s.image = image;
            });
            const Platform::IconPixels* icon = Platform::FindIcon(static_cast<HICON>(image));
            if (icon && !(style & (SS_CENTERIMAGE | SS_REALSIZECONTROL))) {
                SetWindowPos(hwnd, nullptr, 0, 0, icon->width, icon->height,
                             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
        if (resource && (style & SS_TYPEMASK) == SS_BITMAP) {
            auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd, GWLP_HINSTANCE));
            HANDLE image =
                LoadImageW(instance, MAKEINTRESOURCEW(resource), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
            WithState(hwnd, [&](StaticState& s) { return s.image = image; });
            BITMAP info{};
            if (image && GetObjectW(image, sizeof(info), &info) && !(style & SS_REALSIZEIMAGE) &&
                !(style & SS_CENTERIMAGE)) {
                // The control takes the bitmap's size (the SS_BITMAP description).
                SetWindowPos(hwnd, nullptr, 0, 0, info.bmWidth, info.bmHeight,
                             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
        return 0;
    }
    case STM_SETIMAGE: {
        HANDLE old = WithState(hwnd, [&](StaticState& s) {
            HANDLE previous = s.image;
            s.image = reinterpret_cast<HANDLE>(lParam);
            s.imageType = static_cast<UINT>(wParam);
            return previous;
        });
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETIMAGE:
        return reinterpret_cast<LRESULT>(WithState(hwnd, [](StaticState& s) { return s.image; }));
    case STM_SETICON:
        return SendMessageW(hwnd, STM_SETIMAGE, IMAGE_ICON, static_cast<LPARAM>(wParam));
    case STM_GETICON:
        return SendMessageW(hwnd, STM_GETIMAGE, IMAGE_ICON, 0);
    case WM_NCHITTEST:
        return (GetWindowLongW(hwnd, GWL_STYLE) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_LBUTTONDOWN:
        if (GetWindowLongW(hwnd, GWL_STYLE) & SS_NOTIFY) {
            NotifyParent(hwnd, STN_CLICKED);
        }
        return 0;
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_SETTEXT: {
        LRESULT result = DefWindowProcW(hwnd, msg, wParam, lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return result;
    }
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
