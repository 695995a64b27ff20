// Accelerator tables and TranslateAccelerator. A virtual-key entry matches a WM_KEYDOWN or
// WM_SYSKEYDOWN of its key when Shift, Ctrl and Alt are down exactly as its flags say; a
// character entry matches WM_CHAR (WM_SYSCHAR with FALT). The command goes straight to the
// window procedure as WM_COMMAND with 1 in the high word, after WM_INITMENU and
// WM_INITMENUPOPUP when the command is an item of the window's menu, and not at all when that
// item is grey or the window is disabled (the TranslateAccelerator page).
#include "Platform/User/UserInternal.h"

using namespace User;

HACCEL CreateAcceleratorTableW(LPACCEL paccel, int cAccel)
{
    if (!paccel || cAccel <= 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    HACCEL handle = wm.NewAccelHandle();
    wm.accelerators[handle].assign(paccel, paccel + cAccel);
    return handle;
}

BOOL DestroyAcceleratorTable(HACCEL hAccel)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    return wm.accelerators.erase(hAccel) ? TRUE : FALSE;
}

int CopyAcceleratorTableW(HACCEL hAccelSrc, LPACCEL lpAccelDst, int cAccelEntries)
{
    Sim::WindowManager& wm = Manager();
    Lock lock(wm.lock);
    auto it = wm.accelerators.find(hAccelSrc);
    if (it == wm.accelerators.end()) {
        return 0;
    }
    int count = static_cast<int>(it->second.size());
    if (!lpAccelDst) {
        return count;
    }
    int n = std::min(count, cAccelEntries);
    for (int i = 0; i < n; ++i) {
        lpAccelDst[i] = it->second[static_cast<size_t>(i)];
    }
    return n;
}

namespace {

bool KeyDown(int vk)
{
    return (GetKeyState(vk) & 0x8000) != 0;
}

bool Matches(const ACCEL& entry, const MSG& msg)
{
    bool shift = KeyDown(VK_SHIFT);
    bool ctrl = KeyDown(VK_CONTROL);
    bool alt = KeyDown(VK_MENU);
    if (entry.fVirt & FVIRTKEY) {
        if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) {
            return false;
        }
        return msg.wParam == entry.key && shift == ((entry.fVirt & FSHIFT) != 0) &&
               ctrl == ((entry.fVirt & FCONTROL) != 0) && alt == ((entry.fVirt & FALT) != 0);
    }
    if (msg.message == WM_CHAR) {
        return msg.wParam == entry.key && !(entry.fVirt & FALT);
    }
    if (msg.message == WM_SYSCHAR) {
        return msg.wParam == entry.key && (entry.fVirt & FALT);
    }
    return false;
}

} // namespace

int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg)
{
    if (!lpMsg || !hWnd) {
        return 0;
    }
    std::vector<ACCEL> table;
    {
        Sim::WindowManager& wm = Manager();
        Lock lock(wm.lock);
        auto it = wm.accelerators.find(hAccTable);
        if (it == wm.accelerators.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        table = it->second;
    }
    for (const ACCEL& entry : table) {
        if (!Matches(entry, *lpMsg)) {
            continue;
        }
        if (!IsWindowEnabled(hWnd)) {
            return 1;
        }
        HMENU menu = GetMenu(hWnd);
        if (menu) {
            UINT state = GetMenuState(menu, entry.cmd, MF_BYCOMMAND);
            if (state != static_cast<UINT>(-1)) {
                SendMessageW(hWnd, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
                // The popup that holds the item is prepared as if it were opened.
                int count = GetMenuItemCount(menu);
                for (int i = 0; i < count; ++i) {
                    HMENU popup = GetSubMenu(menu, i);
                    if (popup && GetMenuState(popup, entry.cmd, MF_BYCOMMAND) != static_cast<UINT>(-1)) {
                        SendMessageW(hWnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup),
                                     MAKELPARAM(i, FALSE));
                    }
                }
                state = GetMenuState(menu, entry.cmd, MF_BYCOMMAND);
                if (state != static_cast<UINT>(-1) && (state & (MF_GRAYED | MF_DISABLED))) {
                    return 1;
                }
            }
        }
        SendMessageW(hWnd, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
        return 1;
    }
    return 0;
}
