// What a test scripts and reads: message boxes, file dialogs and ShellExecute; and the window
// state the panel keeps: text, placement (the 44-byte record), z-order with topmost windows.
#include "Platform/Win32/UserModeHost.h"
#include "WindowTestSupport.h"

#include <commdlg.h>
#include <shellapi.h>

#include <cstring>

using namespace WindowTests;

namespace {

class Shell : public WindowTest
{
};

TEST_F(Shell, AMessageBoxAnswersTheScriptAfterRunningItsLoopWithTheOwnerDisabled)
{
    HWND owner = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    int ticks = 0;
    bool disabled = false;
    SetTimer(owner, 100, 30, nullptr);
    Recorder::Get().Handle(WM_TIMER, [&](HWND hwnd, WPARAM, LPARAM) -> LRESULT {
        ++ticks;
        disabled = !IsWindowEnabled(hwnd);
        return 0;
    });
    Platform::HostScriptAnswer("MessageBox", IDCANCEL, u"", 200);
    EXPECT_EQ(MessageBoxW(owner, L"OK to initialize the current settings?", nullptr, MB_OKCANCEL), IDCANCEL);
    // The stage's timer kept firing inside the box's loop.
    EXPECT_GE(ticks, 5);
    EXPECT_TRUE(disabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    Platform::HostScriptAnswer("MessageBox", IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "command line", nullptr, MB_OK), IDOK);
    std::vector<Platform::HostModalRecord> records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, u"OK to initialize the current settings?");
    EXPECT_EQ(records[0].caption, u"Error"); // a null caption
    EXPECT_EQ(records[0].flags, static_cast<UINT>(MB_OKCANCEL));
    EXPECT_EQ(records[0].owner, owner);
    EXPECT_EQ(records[1].text, u"command line");
}

TEST_F(Shell, AFileDialogAnswersThePathWithTheDefaultExtensionOrCancels)
{
    WCHAR file[260] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFilter = L"Settings (*.talo)\0*.talo\0\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = 260;
    ofn.lpstrDefExt = L"talo";
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    Platform::HostScriptAnswer("GetSaveFileName", IDOK, u"C:\\Users\\me\\mix");
    ASSERT_TRUE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(file)), u"C:\\Users\\me\\mix.talo");
    EXPECT_EQ(ofn.nFileOffset, 12);
    EXPECT_EQ(ofn.nFileExtension, 16);
    Platform::HostScriptAnswer("GetOpenFileName", IDCANCEL);
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    // A path longer than the caller's buffer is refused.
    ofn.nMaxFile = 8;
    Platform::HostScriptAnswer("GetOpenFileName", IDOK, u"C:\\long\\name.talo");
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    std::vector<Platform::HostModalRecord> records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].caption, u"Settings (*.talo)|*.talo|");
}

TEST_F(Shell, ShellExecuteIsRecordedAndStartsNothing)
{
    // The file must be on the machine's disk: a missing one is SE_ERR_FNF (2).
    HINSTANCE result =
        ShellExecuteW(nullptr, L"open", L"C:\\Program Files\\Varnel\\README.txt", L"", L"", SW_SHOW);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(result), 2u);
    Platform::AddMachineFile(u"C:\\Program Files\\Varnel\\README.txt");
    result = ShellExecuteW(nullptr, L"open", L"C:\\Program Files\\Varnel\\README.txt", L"", L"", SW_SHOW);
    EXPECT_GT(reinterpret_cast<uintptr_t>(result), 32u);
    std::vector<Platform::HostModalRecord> records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 2u);
    records.erase(records.begin());
    EXPECT_EQ(records[0].kind, "ShellExecute");
    EXPECT_EQ(records[0].caption, u"open");
    EXPECT_EQ(records[0].path, u"C:\\Program Files\\Varnel\\README.txt");
    EXPECT_EQ(records[0].flags, static_cast<UINT>(SW_SHOW));
}

TEST_F(Shell, PlacementRoundTripsThroughItsFortyFourBytes)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {1288, 553, 1888, 1016});
    WINDOWPLACEMENT placement{};
    EXPECT_FALSE(GetWindowPlacement(hwnd, &placement)); // the length must be set
    placement.length = sizeof(placement);
    ASSERT_TRUE(GetWindowPlacement(hwnd, &placement));
    EXPECT_EQ(placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
    EXPECT_EQ(placement.rcNormalPosition.left, 1288);
    EXPECT_EQ(placement.rcNormalPosition.bottom, 1016);
    // Saved as bytes (as the profile keeps it) and restored elsewhere.
    BYTE saved[44];
    std::memcpy(saved, &placement, sizeof(saved));
    WINDOWPLACEMENT restored;
    std::memcpy(&restored, saved, sizeof(saved));
    restored.rcNormalPosition = {-1000, 100, -400, 563};
    ASSERT_TRUE(SetWindowPlacement(hwnd, &restored));
    RECT rect;
    GetWindowRect(hwnd, &rect);
    EXPECT_EQ(rect.left, -1000);
    EXPECT_EQ(rect.right - rect.left, 600);
    EXPECT_EQ(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONULL),
              MonitorFromPoint({-500, 300}, MONITOR_DEFAULTTONULL));
    EXPECT_EQ(MonitorFromPoint({-2000, 300}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_NE(MonitorFromPoint({-2000, 300}, MONITOR_DEFAULTTONEAREST), nullptr);
    ShowWindow(hwnd, SW_SHOWMAXIMIZED);
    ASSERT_TRUE(GetWindowPlacement(hwnd, &placement));
    EXPECT_EQ(placement.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
    EXPECT_EQ(placement.rcNormalPosition.left, -1000);
    restored.length = 40;
    EXPECT_FALSE(SetWindowPlacement(hwnd, &restored));
}

TEST_F(Shell, TopmostWindowsStayAboveTheOthersUntilMadeNotTopmost)
{
    HWND a = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {0, 0, 200, 200});
    HWND b = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {50, 50, 250, 250});
    EXPECT_EQ(GetTopWindow(nullptr), b);
    SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_TRUE(Platform::HostGetWindowState(a).topmost);
    EXPECT_EQ(GetTopWindow(nullptr), a);
    // Activating the other window does not lift it above a topmost one.
    SetForegroundWindow(b);
    EXPECT_EQ(GetTopWindow(nullptr), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
    EXPECT_EQ(WindowFromPoint({100, 100}), a);
    SetWindowPos(a, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_FALSE(Platform::HostGetWindowState(a).topmost);
    BringWindowToTop(b);
    EXPECT_EQ(WindowFromPoint({100, 100}), b);
}

TEST_F(Shell, TextIdsAndTheSingleInstanceSearchWork)
{
    HWND frame = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    ASSERT_TRUE(SetWindowTextW(frame, L"TALO-STATION Control Panel"));
    WCHAR text[8];
    EXPECT_EQ(GetWindowTextW(frame, text, 8), 7); // truncated and terminated
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"TALO-ST");
    EXPECT_EQ(GetWindowTextLengthW(frame), 26);
    EXPECT_EQ(FindWindowW(nullptr, L"TALO-STATION Control Panel"), frame);
    HWND child = Child(frame, 542, {0, 0, 10, 10});
    EXPECT_EQ(GetDlgItem(frame, 542), child);
    EXPECT_EQ(GetDlgCtrlID(child), 542);
    EXPECT_EQ(GetDlgItem(frame, 999), nullptr);
    struct Search
    {
        HWND found = nullptr;
    } search;
    EnumWindows(
        [](HWND hwnd, LPARAM l) -> BOOL {
            WCHAR title[516];
            int n = GetWindowTextW(hwnd, title, 516);
            if (n >= 12 && std::u16string(reinterpret_cast<char16_t*>(title), 12) == u"TALO-STATION") {
                reinterpret_cast<Search*>(l)->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    EXPECT_EQ(search.found, frame);
}

} // namespace
