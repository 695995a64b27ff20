// Window text, window longs and extra bytes, control ids and props.
#include "Platform/User/UserInternal.h"

#include <cstring>

using namespace User;

// ---- Text ---------------------------------------------------------------------------------

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    if (!IsWindow(hWnd)) {
        return Fail(1400);
    }
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    if (!lpString || nMaxCount <= 0) {
        return 0;
    }
    lpString[0] = 0;
    if (!IsWindow(hWnd)) {
        SetLastError(1400);
        return 0;
    }
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthW(HWND hWnd)
{
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

// ---- Window longs, IDs and props -----------------------------------------------------------

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "GetWindowLongPtrW");
    if (!window) {
        return 0;
    }
    switch (nIndex) {
    case GWL_STYLE:
        return static_cast<LONG>(window->style);
    case GWL_EXSTYLE:
        return static_cast<LONG>(window->exStyle);
    case GWLP_ID:
        return static_cast<LONG_PTR>(window->id);
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>((window->style & WS_CHILD) ? window->parent : window->owner);
    case GWLP_USERDATA:
        return window->userData;
    default:
        break;
    }
    if (nIndex < 0 || static_cast<size_t>(nIndex) + sizeof(LONG) > window->extra.size()) {
        SetLastError(1413); // ERROR_INVALID_INDEX
        return 0;
    }
    size_t bytes = static_cast<size_t>(nIndex) + sizeof(LONG_PTR) <= window->extra.size() ? sizeof(LONG_PTR)
                                                                                          : sizeof(LONG);
    LONG_PTR value = 0;
    std::memcpy(&value, window->extra.data() + nIndex, bytes);
    if (bytes == sizeof(LONG)) {
        value = static_cast<LONG>(value);
    }
    return value;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    Sim::WindowManager& wm = Manager();
    LONG_PTR old = 0;
    // A style change is offered to the window first and reported after (the SetWindowLong page).
    STYLESTRUCT styles{};
    bool style = nIndex == GWL_STYLE || nIndex == GWL_EXSTYLE;
    if (style) {
        if (!IsWindow(hWnd)) {
            SetLastError(1400);
            return 0;
        }
        styles.styleOld = static_cast<DWORD>(GetWindowLongW(hWnd, nIndex));
        styles.styleNew = static_cast<DWORD>(dwNewLong);
        SendMessageW(hWnd, WM_STYLECHANGING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&styles));
        dwNewLong = static_cast<LONG_PTR>(static_cast<LONG>(styles.styleNew));
    }
    {
        Lock lock(wm.lock);
        Sim::Window* window = wm.Require(hWnd, "SetWindowLongPtrW");
        if (!window) {
            return 0;
        }
        switch (nIndex) {
        case GWL_STYLE:
            old = static_cast<LONG>(window->style);
            window->style = static_cast<DWORD>(dwNewLong);
            break;
        case GWL_EXSTYLE:
            old = static_cast<LONG>(window->exStyle);
            window->exStyle = static_cast<DWORD>(dwNewLong);
            break;
        case GWLP_ID:
            old = static_cast<LONG_PTR>(window->id);
            window->id = static_cast<UINT_PTR>(dwNewLong);
            break;
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(window->proc);
            window->proc = reinterpret_cast<WNDPROC>(dwNewLong);
            break;
        case GWLP_HINSTANCE:
            old = reinterpret_cast<LONG_PTR>(window->instance);
            window->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
            break;
        case GWLP_HWNDPARENT:
            old = reinterpret_cast<LONG_PTR>(window->owner);
            window->owner = reinterpret_cast<HWND>(dwNewLong);
            break;
        case GWLP_USERDATA:
            old = window->userData;
            window->userData = dwNewLong;
            break;
        default: {
            if (nIndex < 0 || static_cast<size_t>(nIndex) + sizeof(LONG) > window->extra.size()) {
                SetLastError(1413);
                return 0;
            }
            size_t bytes = static_cast<size_t>(nIndex) + sizeof(LONG_PTR) <= window->extra.size()
                               ? sizeof(LONG_PTR)
                               : sizeof(LONG);
            std::memcpy(&old, window->extra.data() + nIndex, bytes);
            std::memcpy(window->extra.data() + nIndex, &dwNewLong, bytes);
            break;
        }
        }
    }
    if (style) {
        styles.styleNew = static_cast<DWORD>(dwNewLong);
        SendMessageW(hWnd, WM_STYLECHANGED, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&styles));
    }
    return old;
}

LONG GetWindowLongW(HWND hWnd, int nIndex)
{
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong)
{
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

int GetDlgCtrlID(HWND hWnd)
{
    return static_cast<int>(GetWindowLongPtrW(hWnd, GWLP_ID));
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* dialog = wm.Require(hDlg, "GetDlgItem");
    if (!dialog) {
        return nullptr;
    }
    for (HWND child : dialog->children) {
        Sim::Window* window = wm.Find(child);
        if (window && static_cast<int>(window->id) == nIDDlgItem) {
            return child;
        }
    }
    SetLastError(1421); // ERROR_CONTROL_ID_NOT_FOUND
    return nullptr;
}

BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Require(hWnd, "SetPropW");
    if (!window || !lpString) {
        return FALSE;
    }
    window->props[Sim::FromWide(lpString)] = hData;
    return TRUE;
}

HANDLE GetPropW(HWND hWnd, LPCWSTR lpString)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    if (!window || !lpString) {
        return nullptr;
    }
    auto it = window->props.find(Sim::FromWide(lpString));
    return it == window->props.end() ? nullptr : it->second;
}

HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hWnd);
    if (!window || !lpString) {
        return nullptr;
    }
    auto it = window->props.find(Sim::FromWide(lpString));
    if (it == window->props.end()) {
        return nullptr;
    }
    HANDLE data = it->second;
    window->props.erase(it);
    return data;
}

namespace User {

void SetControlFont(HWND hwnd, HFONT font)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    if (Sim::Window* window = wm.Find(hwnd)) {
        window->font = font;
    }
}

HFONT ControlFont(HWND hwnd)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    Sim::Window* window = wm.Find(hwnd);
    return window ? window->font : nullptr;
}

} // namespace User
