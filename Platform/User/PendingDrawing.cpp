// Stand-ins, as weak definitions, for the text and resource-image routines that the drawing and
// resource libraries provide once merged; their definitions take precedence at link time. Text
// is then simply not drawn and a resource image is not found.
#include "Platform/Win32/Windows.h"

__attribute__((weak)) int DrawTextW(HDC, LPCWSTR, int, LPRECT, UINT)
{
    return 0;
}

__attribute__((weak)) BOOL GetTextExtentPoint32W(HDC, LPCWSTR, int c, LPSIZE psizl)
{
    if (psizl) {
        *psizl = {c * 6, 13};
    }
    return TRUE;
}

__attribute__((weak)) HANDLE LoadImageW(HINSTANCE, LPCWSTR, UINT, int, int, UINT)
{
    return nullptr;
}
