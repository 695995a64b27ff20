// The control panel's program until its own sources land: a window that shows the no-device panel
// from the program's resources (PNG 282 through GDI+, string 32913 in its box, menu 170, the
// accelerators and icon 128) and opens the Device Settings dialog from its template beside it.
// With "--check <file>" it writes what it loaded to the file (UTF-8) and closes itself after a
// few seconds, so that a script can run it under Wine and take a screenshot.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <gdiplus.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "DrvProp3/resource.h"

namespace {

// Timer id and delay; the timer runs only when a report file is open.
constexpr UINT_PTR CloseTimer = 1;
constexpr UINT CloseAfterMs = 4000;

// Shared between wWinMain and the window procedures; background and knob live until the message
// loop ends.
HINSTANCE instance;
Gdiplus::Bitmap* background;
HBITMAP knob; // the knob filmstrip as a 32-bpp bitmap with premultiplied alpha
std::wstring message;
// Null unless --check opened its file; Report then writes nothing.
FILE* report;

void Report(const std::wstring& line)
{
    if (!report) {
        return;
    }
    // The first call measures the UTF-8 bytes including the terminator, so "closed" gives 7 and a
    // string of 6.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes > 0 ? bytes - 1 : 0, '\0');
    // An empty line needs no conversion and writes just a newline.
    if (bytes > 1) {
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
    }
    std::fprintf(report, "%s\n", utf8.c_str());
    // Flushed after each line, so the file holds every line written so far while the window is
    // still open.
    std::fflush(report);
}

std::wstring LoadText(UINT id)
{
    const wchar_t* text = nullptr;
    // A buffer length of 0 makes LoadStringW answer a read-only pointer into the resource, which
    // need not end in a null, and return the length; hence the counted copy.
    int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? std::wstring(text, length) : std::wstring();
}

// A PNG resource decoded by GDI+ from a stream over a copy of its bytes, as the panel does.
Gdiplus::Bitmap* LoadPng(UINT id)
{
    // Each step is skipped once one fails, ending in null with nothing to free.
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(id), L"PNG_0420");
    DWORD size = found ? SizeofResource(instance, found) : 0;
    HGLOBAL loaded = found ? LoadResource(instance, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes || size == 0) {
        return nullptr;
    }
    // The stream needs an HGLOBAL it may own, and the locked resource bytes are not one.
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!copy) {
        return nullptr;
    }
    void* target = GlobalLock(copy);
    CopyMemory(target, bytes, size);
    GlobalUnlock(copy);
    IStream* stream = nullptr;
    // TRUE hands the copy to the stream, which frees it on its last release; only a failed
    // creation frees it here.
    if (FAILED(CreateStreamOnHGlobal(copy, TRUE, &stream))) {
        GlobalFree(copy);
        return nullptr;
    }
    Gdiplus::Bitmap* bitmap = Gdiplus::Bitmap::FromStream(stream);
    stream->Release();
    // A bitmap whose decoding failed is deleted and null is returned.
    if (bitmap && bitmap->GetLastStatus() != Gdiplus::Ok) {
        delete bitmap;
        bitmap = nullptr;
    }
    return bitmap;
}

void Paint(HWND window)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    {
        // The Graphics object lives in its own block so that it is gone before plain GDI draws on
        // the same DC.
        Gdiplus::Graphics graphics(dc);
        if (background) {
            graphics.DrawImage(background, 0, 0, background->GetWidth(), background->GetHeight());
        }
    }
    if (knob) {
        // One cell of the filmstrip (the middle position), blended with its per-pixel alpha.
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(memory, knob);
        // AC_SRC_ALPHA with constant alpha 255 blends each pixel by its own alpha, which expects
        // premultiplied pixels as the knob holds.
        BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        // The source starts at x = 32 * 32 = 1024, the 33rd cell of 32-pixel cells.
        AlphaBlend(dc, 274, 250, 32, 32, memory, 32 * 32, 0, 32, 32, blend);
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    // The same box and grey as the no-device panel's text.
    RECT box = {71, 166, 509, 234};
    HBRUSH grey = CreateSolidBrush(RGB(0x98, 0x98, 0x98));
    FillRect(dc, &box, grey);
    DeleteObject(grey);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    DrawTextW(dc, message.c_str(), -1, &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    EndPaint(window, &ps);
}

// The dialog is modeless, so it is closed with DestroyWindow, not EndDialog.
INT_PTR CALLBACK DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG) {
        SetWindowTextW(dialog, LoadText(IDS_DEVICE_SETTINGS).c_str());
        SetDlgItemTextW(dialog, IDC_LABEL_MARGIN, LoadText(IDS_MARGIN).c_str());
        SetDlgItemTextW(dialog, IDC_GROUP_VERSION, LoadText(IDS_VERSION).c_str());
        SetDlgItemTextW(dialog, IDC_MARGIN_EDIT, L"  6");
        // Each call checks the first button of the id range and clears the others.
        CheckRadioButton(dialog, IDC_DIGITAL_IN_AUTO, IDC_DIGITAL_IN_OFF, IDC_DIGITAL_IN_AUTO);
        CheckRadioButton(dialog, IDC_AUTO_SENS_AUTO, IDC_AUTO_SENS_MANUAL, IDC_AUTO_SENS_AUTO);
        // The template's list items (DLGINIT) are MFC's to add; add them here as it would.
        const wchar_t* items[] = {L"DIRECT MIX", L"WAVE OUT 1-2", L"WAVE OUT 3-4"};
        for (const wchar_t* item : items) {
            SendDlgItemMessageW(dialog, IDC_DIGITAL_OUT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        }
        SendDlgItemMessageW(dialog, IDC_DIGITAL_OUT, CB_SETCURSEL, 0, 0);
        return TRUE;
    }
    // OK and Cancel both just close the dialog; nothing is kept.
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        DestroyWindow(dialog);
        return TRUE;
    }
    // FALSE lets the dialog manager handle every other message.
    return FALSE;
}

LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_PAINT:
        Paint(window);
        return 0;
    case WM_TIMER:
        // Closing the window ends the message loop through WM_DESTROY, so the report gets its
        // "closed" line.
        if (wParam == CloseTimer) {
            DestroyWindow(window);
        }
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == ID_APP_EXIT) {
            DestroyWindow(window);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, msg, wParam, lParam);
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR, int showCommand)
{
    instance = hInstance;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // argv[1] must be --check and argv[2] the report file; otherwise nothing is written and no
    // timer closes the window.
    if (argv && argc >= 3 && lstrcmpW(argv[1], L"--check") == 0) {
        report = _wfopen(argv[2], L"w");
    }
    if (argv) {
        // The array from CommandLineToArgvW is one LocalFree block.
        LocalFree(argv);
    }

    INITCOMMONCONTROLSEX controls = {sizeof(controls),
                                     ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    Gdiplus::GdiplusStartupInput startup;
    ULONG_PTR token = 0;
    // GDI+ must be running before LoadPng and stays so until the background bitmap is deleted.
    Gdiplus::GdiplusStartup(&token, &startup, nullptr);

    wchar_t appName[128];
    std::wstring format = LoadText(IDS_APP_NAME);
    // The name string is a format with the model name put in; a missing string leaves the bare
    // model name.
    wsprintfW(appName, format.empty() ? L"%s" : format.c_str(), L"TALO-STATION");
    message = LoadText(IDS_NO_DEVICE);
    background = LoadPng(IDP_PANEL_NODEV);
    if (Gdiplus::Bitmap* filmstrip = LoadPng(IDP_KNOB)) {
        // The knob is copied out as a GDI bitmap over transparent black; the GDI+ bitmap is then
        // freed, and the copy is deleted at the end.
        filmstrip->GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &knob);
        delete filmstrip;
    }
    HMENU menu = LoadMenuW(hInstance, MAKEINTRESOURCEW(IDR_MENU_NODEV));
    HACCEL accelerators = LoadAcceleratorsW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    HICON icon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    // The signal-flow bitmap is loaded only for its size and depth and freed at once.
    HBITMAP flow = static_cast<HBITMAP>(
        LoadImageW(hInstance, MAKEINTRESOURCEW(IDB_SIGNAL_FLOW), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    // Zeroed, so a failed load reports 0x0x0.
    BITMAP flowInfo = {};
    if (flow) {
        GetObjectW(flow, sizeof(flowInfo), &flowInfo);
        DeleteObject(flow);
    }

    Report(L"ui-language " + std::to_wstring(GetUserDefaultUILanguage()));
    Report(L"string 33139 " + std::wstring(appName));
    Report(L"string 32913 " + message);
    Report(L"png 282 " + (background ? std::to_wstring(background->GetWidth()) + L"x" +
                                           std::to_wstring(background->GetHeight())
                                     : std::wstring(L"failed")));
    Report(std::wstring(L"png 276 ") + (knob ? L"loaded" : L"failed"));
    Report(L"bitmap 246 " + std::to_wstring(flowInfo.bmWidth) + L"x" + std::to_wstring(flowInfo.bmHeight) +
           L"x" + std::to_wstring(flowInfo.bmBitsPixel));
    // Counts the items of the menu's first popup; -1 when the menu did not load.
    Report(L"menu 170 " + std::to_wstring(menu ? GetMenuItemCount(GetSubMenu(menu, 0)) : -1) + L" items");
    Report(std::wstring(L"accelerators 128 ") + (accelerators ? L"loaded" : L"failed"));
    Report(std::wstring(L"icon 128 ") + (icon ? L"loaded" : L"failed"));

    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = hInstance;
    windowClass.hIcon = icon;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = L"VXDP4420ResourceCheck";
    RegisterClassExW(&windowClass);
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame = {0, 0, 580, 400};
    // Grows the 580 by 400 client area to a window size with caption, borders and the menu bar.
    AdjustWindowRect(&frame, style, TRUE);
    HWND window =
        CreateWindowExW(0, windowClass.lpszClassName, appName, style, 20, 20, frame.right - frame.left,
                        frame.bottom - frame.top, nullptr, menu, hInstance, nullptr);
    // The dialog is owned by the window, goes with it when the window is destroyed, and sits 10
    // pixels right of its outer edge.
    HWND dialog = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(IDD_DEVICE_SETTINGS), window, DialogProc, 0);
    Report(L"dialog 284 " + std::wstring(dialog ? L"created" : L"failed"));
    if (dialog) {
        RECT placed;
        GetWindowRect(window, &placed);
        SetWindowPos(dialog, nullptr, placed.right + 10, placed.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        ShowWindow(dialog, SW_SHOW);
    }
    ShowWindow(window, showCommand);
    UpdateWindow(window);
    if (report) {
        SetTimer(window, CloseTimer, CloseAfterMs, nullptr);
    }

    MSG msg;
    // The loop ends on WM_QUIT (0) and on an error (-1).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Accelerators come first, then the dialog's keyboard handling; IsWindow is needed because
        // OK or Cancel destroy the dialog while its handle stays set.
        if (TranslateAcceleratorW(window, accelerators, &msg)) {
            continue;
        }
        if (dialog && IsWindow(dialog) && IsDialogMessageW(dialog, &msg)) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    Report(L"closed");
    // GDI+ objects are freed before GdiplusShutdown.
    delete background;
    if (knob) {
        DeleteObject(knob);
    }
    Gdiplus::GdiplusShutdown(token);
    if (report) {
        // The report closes last, after its "closed" line.
        std::fclose(report);
    }
    return 0;
}
