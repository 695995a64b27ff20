// User-mode platform probe of the Windows build. It includes Win32, COM and GDI+ as the ASIO
// driver and the control panel do and calls a few of their routines, so that compiling it
// proves their declarations and linking the images proves their imports. Built as the control
// panel program (USER_PROBE_PROGRAM) until its own sources replace it.
#include <windows.h>
#include <objbase.h>
#include <gdiplus.h>

namespace UserProbe {

// Device I/O against the driver's control device, with an event for overlapped requests.
BOOL QueryControlDevice(DWORD ioControlCode, void* output, DWORD outputSize, DWORD* returned)
{
    HANDLE device = CreateFileW(L"\\\\.\\UserProbe", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = overlapped.hEvent != nullptr &&
              DeviceIoControl(device, ioControlCode, nullptr, 0, output, outputSize, returned, &overlapped);
    if (!ok && overlapped.hEvent != nullptr && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(device, &overlapped, returned, TRUE);
    }
    if (overlapped.hEvent != nullptr) {
        CloseHandle(overlapped.hEvent);
    }
    CloseHandle(device);
    return ok;
}

// COM object creation as an ASIO host does it.
HRESULT CreateObject(REFCLSID classId, REFIID interfaceId, void** object)
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        return hr;
    }
    hr = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, interfaceId, object);
    CoUninitialize();
    return hr;
}

// GDI+ start-up and one drawing into a memory bitmap.
bool DrawWithGdiPlus()
{
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) {
        return false;
    }
    bool drawn = false;
    {
        Gdiplus::Bitmap bitmap(64, 32, PixelFormat32bppARGB);
        Gdiplus::Graphics graphics(&bitmap);
        Gdiplus::SolidBrush brush(Gdiplus::Color(255, 32, 96, 160));
        drawn = graphics.FillRectangle(&brush, 0, 0, 64, 32) == Gdiplus::Ok;
    }
    Gdiplus::GdiplusShutdown(token);
    return drawn;
}

} // namespace UserProbe

#if defined(USER_PROBE_PROGRAM)

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    DWORD returned = 0;
    ULONG version = 0;
    UserProbe::QueryControlDevice(0, &version, sizeof(version), &returned);
    void* object = nullptr;
    UserProbe::CreateObject(CLSID_NULL, IID_IUnknown, &object);
    return UserProbe::DrawWithGdiPlus() ? 0 : 1;
}

#endif
