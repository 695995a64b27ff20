// Classic-look drawing: flat fills and one-pixel lines in the system colours.
#include "Platform/User/ClassicDraw.h"

#include "Platform/Gdi/SurfaceHost.h"

#include <algorithm>

namespace User {

void FillSolid(HDC dc, const RECT& rect, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

namespace {

void HLine(HDC dc, LONG x0, LONG x1, LONG y, COLORREF colour)
{
    FillSolid(dc, RECT{x0, y, x1, y + 1}, colour);
}

void VLine(HDC dc, LONG x, LONG y0, LONG y1, COLORREF colour)
{
    FillSolid(dc, RECT{x, y0, x + 1, y1}, colour);
}

// Top-left lines in one colour and bottom-right lines in another, inset by `inset`.
void Bevel(HDC dc, RECT r, int inset, COLORREF topLeft, COLORREF bottomRight)
{
    InflateRect(&r, -inset, -inset);
    if (r.right - r.left < 2 || r.bottom - r.top < 2) {
        return;
    }
    HLine(dc, r.left, r.right - 1, r.top, topLeft);
    VLine(dc, r.left, r.top, r.bottom - 1, topLeft);
    HLine(dc, r.left, r.right, r.bottom - 1, bottomRight);
    VLine(dc, r.right - 1, r.top, r.bottom, bottomRight);
}

} // namespace

void DrawButtonFace(HDC dc, const RECT& rect, bool pushed, bool isDefault)
{
    FillSolid(dc, rect, GetSysColor(COLOR_BTNFACE));
    RECT r = rect;
    if (isDefault) {
        Bevel(dc, r, 0, GetSysColor(COLOR_WINDOWFRAME), GetSysColor(COLOR_WINDOWFRAME));
        InflateRect(&r, -1, -1);
    }
    if (pushed) {
        Bevel(dc, r, 0, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNSHADOW));
        return;
    }
    Bevel(dc, r, 0, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_3DDKSHADOW));
    Bevel(dc, r, 1, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_BTNSHADOW));
}

void DrawSunkenEdge(HDC dc, const RECT& rect)
{
    Bevel(dc, rect, 0, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    Bevel(dc, rect, 1, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
}

void DrawEtchedFrame(HDC dc, const RECT& rect)
{
    // DrawEdge's EDGE_ETCHED: a sunken outer edge (shadow top and left, highlight bottom and right,
    // the latter reaching the corners) around a raised inner one (highlight top and left, shadow
    // bottom and right).
    Bevel(dc, rect, 0, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    Bevel(dc, rect, 1, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
}

void DrawEtchedLine(HDC dc, const RECT& rect, bool horizontal)
{
    if (horizontal) {
        HLine(dc, rect.left, rect.right, rect.top, GetSysColor(COLOR_BTNSHADOW));
        HLine(dc, rect.left, rect.right, rect.top + 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    } else {
        VLine(dc, rect.left, rect.top, rect.bottom, GetSysColor(COLOR_BTNSHADOW));
        VLine(dc, rect.left + 1, rect.top, rect.bottom, GetSysColor(COLOR_BTNHIGHLIGHT));
    }
}

void DrawCheckMark(HDC dc, const RECT& box, COLORREF colour)
{
    // A seven-pixel tick, three pixels thick, in the middle of the box.
    LONG x = box.left + (box.right - box.left - 7) / 2;
    LONG y = box.top + (box.bottom - box.top - 7) / 2;
    static const int rise[7] = {2, 3, 4, 3, 2, 1, 0};
    for (int i = 0; i < 7; ++i) {
        FillSolid(dc, RECT{x + i, y + rise[i], x + i + 1, y + rise[i] + 3}, colour);
    }
}

void DrawArrow(HDC dc, const RECT& rect, bool up, COLORREF colour)
{
    LONG cx = (rect.left + rect.right) / 2;
    LONG cy = (rect.top + rect.bottom) / 2;
    for (int row = 0; row < 3; ++row) {
        LONG y = up ? cy - 1 + row : cy + 1 - row;
        FillSolid(dc, RECT{cx - row, y, cx + row + 1, y + 1}, colour);
    }
}

void DrawRadioBox(HDC dc, const RECT& box, bool checked, bool faceInside, COLORREF dotColour)
{
    // The classic 12 x 12 radio button, one character a pixel: two rings, each shadowed on its
    // upper-left half and lit on its lower-right half (the split runs along the anti-diagonal;
    // S shadow, H highlight, D dark shadow, L light), around a round field (f) with the dot (*).
    static const char* const rows[12] = {
        "    SSSS    ", "  SSDDDDSS  ", " SDDffffDLH ", " SDffffffLH ", "SDfff**fffLH", "SDff****ffLH",
        "SDff****ffLH", "SDfff**fffLH", " SDffffffLH ", " SLLffffLLH ", "  HHLLLLHH  ", "    HHHH    ",
    };
    const COLORREF field = GetSysColor(faceInside ? COLOR_BTNFACE : COLOR_WINDOW);
    const LONG x = box.left;
    const LONG y = box.top + (box.bottom - box.top - 12) / 2;
    for (int row = 0; row < 12; ++row) {
        for (int column = 0; column < 12; ++column) {
            COLORREF colour;
            switch (rows[row][column]) {
            case 'S':
                colour = GetSysColor(COLOR_BTNSHADOW);
                break;
            case 'H':
                colour = GetSysColor(COLOR_BTNHIGHLIGHT);
                break;
            case 'D':
                colour = GetSysColor(COLOR_3DDKSHADOW);
                break;
            case 'L':
                colour = GetSysColor(COLOR_3DLIGHT);
                break;
            case 'f':
                colour = field;
                break;
            case '*':
                colour = checked ? dotColour : field;
                break;
            default:
                continue;
            }
            FillSolid(dc, RECT{x + column, y + row, x + column + 1, y + row + 1}, colour);
        }
    }
}

void DrawIconPixels(HDC dc, const Platform::IconPixels& icon, int x, int y)
{
    if (icon.width <= 0 || icon.height <= 0) {
        return;
    }
    Platform::Surface pixels(icon.width, icon.height);
    for (int row = 0; row < icon.height; ++row) {
        std::copy_n(icon.bgra.data() + static_cast<size_t>(row) * icon.width, icon.width, pixels.Row(row));
    }
    HBITMAP bitmap = Platform::CreateBitmapFromSurface(pixels);
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, x, y, icon.width, icon.height, memory, 0, 0, icon.width, icon.height, blend);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(bitmap);
}

void DrawControlText(HDC dc, HWND hwnd, const std::u16string& text, RECT rect, UINT format)
{
    auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    int mode = SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, reinterpret_cast<LPCWSTR>(text.c_str()), static_cast<int>(text.size()), &rect, format);
    SetBkMode(dc, mode);
    if (old) {
        SelectObject(dc, old);
    }
}

HBRUSH ControlColours(HWND hwnd, HDC dc, UINT message)
{
    HWND parent = GetParent(hwnd);
    HBRUSH brush = nullptr;
    if (parent) {
        brush = reinterpret_cast<HBRUSH>(
            SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd)));
    }
    if (!brush) {
        brush = reinterpret_cast<HBRUSH>(
            DefWindowProcW(hwnd, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd)));
    }
    return brush;
}

} // namespace User
