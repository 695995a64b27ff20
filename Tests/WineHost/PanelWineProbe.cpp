// A small program that scripts/wine-check.sh runs beside the panel under Wine: it finds the
// panel's main window by its title, reports what it shows, opens and closes its About box,
// presses Ctrl+O (the open dialog) and closes the panel as a user would (WM_COMMAND from the
// menu, Alt+F4 or WM_CLOSE). The panel itself has no test switch. One step per run, so the script
// can take a screenshot between steps:
//   PanelWineProbe.exe <report file>
//       wait|menu|menu-close|about|close-about|key-open|close-open|key-exit|close
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT kAboutCommand = 57664;
constexpr int kAboutVersionLine = 1097;

FILE* report = nullptr;

void Report(const std::wstring& line)
{
    if (report != nullptr) {
        std::fwprintf(report, L"%ls\n", line.c_str());
        std::fflush(report);
    }
}

std::wstring TextOf(HWND hwnd)
{
    wchar_t text[512] = {};
    GetWindowTextW(hwnd, text, 511);
    return text;
}

// The panel's main window: a visible top-level window with the title that is no dialog (the
// About box carries the same title).
HWND WaitForPanel(const wchar_t* title, int tenths)
{
    for (int i = 0; i < tenths; ++i) {
        HWND found = nullptr;
        while ((found = FindWindowExW(nullptr, found, nullptr, title)) != nullptr) {
            wchar_t className[64] = {};
            GetClassNameW(found, className, 63);
            if (IsWindowVisible(found) && std::wstring(className) != L"#32770") {
                return found;
            }
        }
        Sleep(100);
    }
    return nullptr;
}

// The About box or the open dialog: a dialog owned by the panel's window.
HWND FindOwnedDialog(HWND panel, int tenths)
{
    for (int i = 0; i < tenths; ++i) {
        HWND dialog = nullptr;
        while ((dialog = FindWindowExW(nullptr, dialog, L"#32770", nullptr)) != nullptr) {
            if (GetWindow(dialog, GW_OWNER) == panel && IsWindowVisible(dialog)) {
                return dialog;
            }
        }
        Sleep(100);
    }
    return nullptr;
}

// Presses the modifier and the key and releases both, as the keyboard does: the input goes to
// the foreground window's thread, whose message loop translates its accelerators.
void PressKeys(HWND panel, BYTE modifier, BYTE key)
{
    SetForegroundWindow(panel);
    Sleep(300);
    INPUT inputs[4] = {};
    const BYTE keys[4] = {modifier, key, key, modifier};
    for (int i = 0; i < 4; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = keys[i];
        inputs[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(keys[i], MAPVK_VK_TO_VSC));
        inputs[i].ki.dwFlags = i >= 2 ? KEYEVENTF_KEYUP : 0;
    }
    SendInput(4, inputs, sizeof(INPUT));
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) {
        return 2;
    }
    report = _wfopen(argv[1], L"a");
    std::wstring step = argv[2];
    LocalFree(argv);

    const wchar_t* title = L"TALO-STATION Control Panel";
    HWND panel = WaitForPanel(title, step == L"wait" ? 600 : 50);
    int result = 1;
    if (panel == nullptr) {
        Report(L"panel not found");
    } else if (step == L"wait") {
        RECT client = {};
        GetClientRect(panel, &client);
        Report(L"panel " + TextOf(panel));
        Report(L"client " + std::to_wstring(client.right) + L"x" + std::to_wstring(client.bottom));
        // Wine keeps a menu's items in its own process: only the bar's presence shows here.
        Report(std::wstring(L"menu ") + (GetMenu(panel) != nullptr ? L"present" : L"missing"));
        // The view (the frame's first pane), the stage in it and the panel in the stage.
        HWND view = GetDlgItem(panel, 0xE900);
        HWND stage = view != nullptr ? GetDlgItem(view, 256) : nullptr;
        HWND shown = stage != nullptr ? GetDlgItem(stage, 512) : nullptr;
        Report(std::wstring(L"view ") + (view != nullptr ? L"present" : L"missing"));
        Report(std::wstring(L"stage ") + (stage != nullptr ? L"present" : L"missing"));
        Report(std::wstring(L"panel window ") + (shown != nullptr ? L"present" : L"missing"));
        result = 0;
    } else if (step == L"menu") {
        // Alt+D as a user types it: the Driver popup opens.
        SetForegroundWindow(panel);
        PostMessageW(panel, WM_SYSCOMMAND, SC_KEYMENU, L'd');
        result = 0;
    } else if (step == L"menu-close") {
        PostMessageW(panel, WM_CANCELMODE, 0, 0);
        keybd_event(VK_ESCAPE, 0, 0, 0);
        keybd_event(VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0);
        keybd_event(VK_ESCAPE, 0, 0, 0);
        keybd_event(VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0);
        result = 0;
    } else if (step == L"about") {
        PostMessageW(panel, WM_COMMAND, kAboutCommand, 0);
        HWND about = FindOwnedDialog(panel, 100);
        if (about != nullptr) {
            Report(L"about " + TextOf(GetDlgItem(about, kAboutVersionLine)));
            result = 0;
        } else {
            Report(L"about not found");
        }
    } else if (step == L"close-about") {
        HWND about = FindOwnedDialog(panel, 50);
        if (about != nullptr) {
            PostMessageW(about, WM_COMMAND, IDCANCEL, 0);
            result = 0;
        }
    } else if (step == L"key-open") {
        PressKeys(panel, VK_CONTROL, 'O');
        HWND open = FindOwnedDialog(panel, 100);
        if (open != nullptr) {
            Report(L"open dialog " + TextOf(open));
            result = 0;
        } else {
            Report(L"no open dialog after Ctrl+O");
        }
    } else if (step == L"close-open") {
        HWND open = FindOwnedDialog(panel, 50);
        if (open != nullptr) {
            PostMessageW(open, WM_COMMAND, IDCANCEL, 0);
            for (int i = 0; i < 100 && IsWindow(open); ++i) {
                Sleep(100);
            }
            Report(IsWindow(open) ? L"open dialog still open" : L"open dialog closed");
            result = IsWindow(open) ? 1 : 0;
        }
    } else if (step == L"key-exit") {
        PressKeys(panel, VK_MENU, VK_F4);
        for (int i = 0; i < 100 && IsWindow(panel); ++i) {
            Sleep(100);
        }
        Report(IsWindow(panel) ? L"still open after Alt+F4" : L"closed by Alt+F4");
        result = IsWindow(panel) ? 1 : 0;
        if (IsWindow(panel)) {
            // The check fails; the panel is ended anyway, so that the script does not wait.
            PostMessageW(panel, WM_CLOSE, 0, 0);
        }
    } else if (step == L"close") {
        PostMessageW(panel, WM_CLOSE, 0, 0);
        for (int i = 0; i < 100 && IsWindow(panel); ++i) {
            Sleep(100);
        }
        Report(IsWindow(panel) ? L"still open" : L"closed");
        result = IsWindow(panel) ? 1 : 0;
    }
    if (report != nullptr) {
        std::fclose(report);
    }
    return result;
}
