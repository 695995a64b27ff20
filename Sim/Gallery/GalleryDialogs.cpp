// The gallery's dialogs: each dialog template of the .res created by the window system with the
// texts the panel sets at run time (from the string table of the language chosen), and saved as
// a PNG of its window.
#include "DrvProp3/resource.h"
#include "Platform/Win32/WinUserHost.h"
#include "Sim/Gallery/GalleryDialogs.h"

#include <cstdio>
#include <string>

namespace Gallery {
namespace {

std::u16string Text(UINT id)
{
    const WCHAR* text = nullptr;
    int length = LoadStringW(nullptr, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? std::u16string(reinterpret_cast<const char16_t*>(text), size_t(length)) : u"";
}

void Replace(std::u16string* text, const std::u16string& from, const std::u16string& to)
{
    for (size_t at = text->find(from); at != std::u16string::npos; at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

void SetText(HWND dialog, int id, std::u16string text)
{
    SetDlgItemTextW(dialog, id, reinterpret_cast<LPCWSTR>(text.c_str()));
}

// What the panel's dialogs put into their controls when they open.
void FillIn(HWND dialog, UINT id)
{
    std::u16string model = u"TALO-STATION";
    switch (id) {
    case IDD_ABOUTBOX: {
        std::u16string version = Text(IDS_ABOUT_VERSION);
        Replace(&version, u"__MODEL__", model);
        Replace(&version, u"__VERSION__", u"1.0.0");
        SetText(dialog, IDC_ABOUT_VERSION, version);
        SetText(dialog, IDC_ABOUT_COPYRIGHT, Text(IDS_ABOUT_COPYRIGHT));
        SetText(dialog, IDC_ABOUT_ASIO, Text(IDS_ASIO_CREDIT));
        SetText(dialog, IDC_ABOUT_WARNING, Text(IDS_ABOUT_WARNING));
        std::u16string title = Text(IDS_APP_NAME);
        Replace(&title, u"%s", model);
        SetWindowTextW(dialog, reinterpret_cast<LPCWSTR>(title.c_str()));
        break;
    }
    case IDD_DEVICE_SETTINGS:
        SetWindowTextW(dialog, reinterpret_cast<LPCWSTR>(Text(IDS_DEVICE_SETTINGS).c_str()));
        SetText(dialog, IDC_LABEL_MARGIN, Text(IDS_MARGIN));
        SetText(dialog, IDC_GROUP_VERSION, Text(IDS_VERSION));
        SetText(dialog, IDC_MARGIN_EDIT, u"  6");
        SetText(dialog, IDC_VERSION_MAIN, u"1.02 (0102)");
        SetText(dialog, IDC_VERSION_BIOS, u"1.00 (0100)");
        break;
    case IDD_DRIVER_SETTINGS: {
        std::u16string title = Text(IDS_DRIVER_SETTINGS);
        Replace(&title, u"__MODEL__", model);
        SetWindowTextW(dialog, reinterpret_cast<LPCWSTR>(title.c_str()));
        const struct
        {
            int control;
            UINT string;
        } texts[] = {{IDC_GROUP_BUFFER, IDS_AUDIO_BUFFER_SIZE},
                     {IDC_LABEL_MIN, IDS_MIN},
                     {IDC_LABEL_MAX, IDS_MAX},
                     {IDC_GROUP_PERFORMANCE, IDS_PERFORMANCE},
                     {IDC_LABEL_REALTIME, IDS_REAL_TIME},
                     {IDC_LABEL_STABILITY, IDS_STABILITY},
                     {IDC_GROUP_ASIO, IDS_ASIO_SETTING},
                     {IDC_LABEL_ASIO_BUFFER, IDS_ASIO_BUFFER_SIZE},
                     {IDC_BUFFER_SIZE, IDS_BUFFER_UNKNOWN},
                     {IDC_ASIO_DIRECT_MONITOR, IDS_ASIO_DIRECT_MONITOR},
                     {IDC_LOW_LATENCY, IDS_LOW_LATENCY},
                     {IDC_GROUP_WINDOWS_SOUND, IDS_WINDOWS_SOUND},
                     {IDC_MATCH_ASIO_RATE, IDS_MATCH_ASIO_RATE},
                     {IDC_DEFAULT, IDS_DEFAULT},
                     {IDCANCEL, IDS_REVERT},
                     {IDC_APPLY, IDS_APPLY},
                     {IDC_SHOW_README, IDS_SHOW_README},
                     {IDOK, IDS_CLOSE},
                     {IDC_CLOCK_STATE, IDS_CLOCK_INTERNAL}};
        for (const auto& t : texts) {
            SetText(dialog, t.control, Text(t.string));
        }
        SetText(dialog, IDC_REALTIME_ROW, u"O O O O O O O");
        SetText(dialog, IDC_STABILITY_ROW, u"O O O O");
        break;
    }
    case IDD_RATE_WARNING: {
        SetWindowTextW(dialog, reinterpret_cast<LPCWSTR>(Text(IDS_WARNING_TITLE).c_str()));
        std::u16string text = Text(IDS_WARNING_192K);
        Replace(&text, u"%d", u"2");
        SetText(dialog, IDC_WARNING_TEXT, text);
        SetText(dialog, IDC_WARNING_HIDE, Text(IDS_WARNING_HIDE));
        SetText(dialog, IDOK, Text(IDS_CLOSE));
        break;
    }
    default:
        break;
    }
}

INT_PTR CALLBACK GalleryDialogProc(HWND dialog, UINT msg, WPARAM, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        FillIn(dialog, UINT(lParam));
        return TRUE;
    }
    return FALSE;
}

} // namespace

int WriteEveryDialog(HMODULE module, const std::string& folder, const std::string& suffix)
{
    int written = 0;
    for (const Platform::ResourceRecord& record : Platform::ResourceRecords(module)) {
        if (!record.type.isId || record.type.id != 5 || !record.name.isId) {
            continue;
        }
        const UINT id = record.name.id;
        HWND dialog = CreateDialogIndirectParamW(module, reinterpret_cast<LPCDLGTEMPLATEW>(record.data),
                                                 nullptr, GalleryDialogProc, LPARAM(id));
        if (!dialog) {
            // A dialog whose control classes the window system lacks is left out, and said so.
            std::fprintf(stderr,
                         "gallery: dialog %u%s skipped: the window system could not create it (error %u)\n",
                         id, suffix.c_str(), unsigned(GetLastError()));
            continue;
        }
        ShowWindow(dialog, SW_SHOW);
        Platform::HostPumpMessages();
        const bool saved =
            Platform::HostSaveWindowPng(dialog, folder + "/dialog-" + std::to_string(id) + suffix + ".png");
        DestroyWindow(dialog);
        Platform::HostPumpMessages();
        if (!saved) {
            return -1;
        }
        ++written;
    }
    return written;
}

} // namespace Gallery
