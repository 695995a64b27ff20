// The plain classic look the standard controls and window frames are drawn in, through GDI.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Resources/IconHost.h"
#include "Platform/Win32/Windows.h"

#include <string>

namespace User {

void FillSolid(HDC dc, const RECT& rect, COLORREF colour);
// A raised (pushed: sunken) button face with its two-pixel edge.
void DrawButtonFace(HDC dc, const RECT& rect, bool pushed, bool isDefault);
// The sunken two-pixel edge of edits, list boxes and check boxes.
void DrawSunkenEdge(HDC dc, const RECT& rect);
// An etched line frame (group boxes, SS_ETCHEDFRAME) and lines.
void DrawEtchedFrame(HDC dc, const RECT& rect);
void DrawEtchedLine(HDC dc, const RECT& rect, bool horizontal);
void DrawCheckMark(HDC dc, const RECT& box, COLORREF colour);
void DrawArrow(HDC dc, const RECT& rect, bool up, COLORREF colour);
// A round radio button at the left of `box`, centred vertically: its field white (the face colour
// while pushed or disabled) and, when checked, the dot in `dotColour`.
void DrawRadioBox(HDC dc, const RECT& box, bool checked, bool faceInside, COLORREF dotColour);
// An icon's pixels blended over what is drawn, its top-left corner at (x, y).
void DrawIconPixels(HDC dc, const Platform::IconPixels& icon, int x, int y);
// Text in the control's font, colour from the DC; flags as DrawText's.
void DrawControlText(HDC dc, HWND hwnd, const std::u16string& text, RECT rect, UINT format);
// Asks the parent for the control's colours (a WM_CTLCOLOR message) and answers its brush.
HBRUSH ControlColours(HWND hwnd, HDC dc, UINT message);

} // namespace User
