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

// The normal rectangle a placement gives a window: kept while any of it lies on a monitor; wholly
// off every monitor, moved with its size into the nearest monitor's work area (the primary's is
// (0, 0)-(1920, 1040), the second's (-1280, 56)-(0, 1080)); empty when inverted; edges at the
// limits of int without an overflow.
TEST_F(Shell, APlacementOffEveryMonitorComesBackOntoTheNearestWorkArea)
{
    constexpr LONG kMax = INT32_MAX;
    constexpr LONG kMin = INT32_MIN;
    struct Case
    {
        const char* what;
        RECT given;
        RECT placed;
    };
    const Case cases[] = {
        {"on the primary", {100, 120, 700, 583}, {100, 120, 700, 583}},
        {"one pixel on the primary", {1919, 1079, 2519, 1542}, {1919, 1079, 2519, 1542}},
        {"on the second", {-1000, 100, -400, 563}, {-1000, 100, -400, 563}},
        {"touching the primary's right edge", {1920, 0, 2520, 463}, {1320, 0, 1920, 463}},
        {"below and right of the primary", {5000, 3000, 5600, 3463}, {1320, 577, 1920, 1040}},
        {"left of the second", {-3000, 300, -2400, 763}, {-1280, 300, -680, 763}},
        {"above the second", {-900, -800, -300, -337}, {-900, 56, -300, 519}},
        {"left edge near the int's end", {kMax - 256, 120, kMax, 583}, {1664, 120, 1920, 583}},
        {"every edge at the int's end", {kMax, kMax, kMax, kMax}, {1920, 1040, 1920, 1040}},
        {"every edge at the int's start", {kMin, kMin, kMin, kMin}, {-1280, 56, -1280, 56}},
        {"empty on the primary", {300, 300, 300, 300}, {300, 300, 300, 300}},
        {"inverted on the primary", {700, 500, 100, 100}, {700, 500, 700, 500}},
        {"at the int's start", {kMin, kMin, kMin + 600, kMin + 463}, {-1280, 56, -680, 519}},
        {"inverted across the int", {kMax, kMax, kMin, kMin}, {1920, 1040, 1920, 1040}},
    };
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {0, 0, 600, 463});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WINDOWPLACEMENT p{};
        p.length = sizeof(p);
        p.showCmd = SW_SHOWNORMAL;
        p.rcNormalPosition = c.given;
        ASSERT_TRUE(SetWindowPlacement(hwnd, &p));
        RECT rect{};
        GetWindowRect(hwnd, &rect);
        EXPECT_EQ(rect.left, c.placed.left);
        EXPECT_EQ(rect.top, c.placed.top);
        EXPECT_EQ(rect.right, c.placed.right);
        EXPECT_EQ(rect.bottom, c.placed.bottom);
        WINDOWPLACEMENT read{};
        read.length = sizeof(read);
        ASSERT_TRUE(GetWindowPlacement(hwnd, &read));
        EXPECT_EQ(read.rcNormalPosition.left, c.placed.left);
        EXPECT_EQ(read.rcNormalPosition.top, c.placed.top);
    }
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
