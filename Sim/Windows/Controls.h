// The window classes the system registers for every process (the standard controls and the
// dialog class), and the per-window state a control keeps.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <string>
#include <vector>

namespace Sim {

class WindowManager;

void RegisterSystemClasses(WindowManager& manager);

// The procedures of the system classes.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComboLBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK UpDownProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK TrackbarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK PopupMenuProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The window of an open popup menu (class "#32768"), drawn from the menu's items while the menu
// runs its loop; null when it cannot be made. ClosePopupMenuWindow destroys it.
HWND OpenPopupMenuWindow(HMENU menu, int x, int y, HWND owner);
void ClosePopupMenuWindow(HWND window);

// Sends a control's notification to its parent: WM_COMMAND with (id, code) and the control.
void NotifyParent(HWND control, UINT code);

} // namespace Sim
