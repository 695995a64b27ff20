// Placeholder until the drawing library is merged: no pixels yet.
#include "Platform/User/WindowSurface.h"
#include "Platform/User/UserInternal.h"

namespace User {

void SyncSurface(Sim::Window&) {}
HDC CreateWindowDc(HWND, const RECT*, bool)
{
    return nullptr;
}
bool ReleaseWindowDc(HDC)
{
    return true;
}
bool SaveWindowPng(HWND, const std::string&)
{
    return false;
}
bool SaveScreenPng(const std::string&)
{
    return false;
}
bool WindowPixel(HWND, int, int, COLORREF*)
{
    return false;
}
void DrawNonClient(HWND) {}

} // namespace User
