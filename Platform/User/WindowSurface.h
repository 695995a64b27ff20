// The pixels behind windows: every top-level window owns a surface of its size; a window's DC
// draws on its top-level window's surface at the window's offset, clipped to its client area
// (or whole window) and the update rectangle.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <string>

namespace User {

// A DC on the window's client area (or, with `whole`, its whole window), clipped further to
// `clip` (client coordinates) when given. Null when the window is gone or has no surface.
HDC CreateWindowDc(HWND hwnd, const RECT* clip, bool whole);
bool ReleaseWindowDc(HDC dc);

// PNG of a window (its rectangle on its top-level surface) or of the screen (every monitor,
// desktop colour under the visible top-level windows, bottom to top).
bool SaveWindowPng(HWND hwnd, const std::string& path);
bool SaveScreenPng(const std::string& path, const RECT* area = nullptr);
// One pixel of a window as 0x00RRGGBB (client coordinates); false outside it.
bool WindowPixel(HWND hwnd, int x, int y, COLORREF* colour);
// The caption's buttons for a window with a system menu (close; minimize and maximize when the
// style asks), drawn at the caption's right; answers the left edge of the leftmost one.
LONG DrawCaptionButtons(HDC dc, const RECT& caption, DWORD style, DWORD exStyle);

} // namespace User
