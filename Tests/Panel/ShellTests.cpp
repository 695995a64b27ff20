// The panel program's shell: start with and without units, the single instance, the frame's
// place and size, always-on-top and the saved placement in the profile, the wheel, and Exit.
#include "DrvProp3/NoDevicePanel.h"
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/PanelMessages.h"
#include "DrvProp3/resource.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/UserModeHost.h"
#include "ShellFixture.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace PanelTest {
namespace {

using ProgramShell = ShellFixture;

RECT WindowRect(HWND hwnd)
{
    RECT r = {0, 0, 0, 0};
    ::GetWindowRect(hwnd, &r);
    return r;
}

// How many top-level windows carry the panel's title (one per running program).
int PanelFrames()
{
    int frames = 0;
    ::EnumWindows(
        [](HWND hwnd, LPARAM count) {
            if (Platform::HostWindowText(hwnd) == u"TALO-STATION Control Panel") {
                ++*reinterpret_cast<int*>(count);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&frames));
    return frames;
}

POINT ScreenSize()
{
    HDC screen = ::CreateICW(L"DISPLAY", nullptr, nullptr, nullptr);
    POINT size = {::GetDeviceCaps(screen, HORZRES), ::GetDeviceCaps(screen, VERTRES)};
    ::DeleteDC(screen);
    return size;
}

TEST_F(ProgramShell, WithoutAUnitTheNoDevicePanelShowsWithMenu170AndTheFrameFitsIt)
{
    // The command line the ASIO driver builds changes nothing.
    ASSERT_TRUE(StartProgram(L"DrvConfig 0"));
    EXPECT_EQ(Platform::HostWindowText(FrameWindow()), u"TALO-STATION Control Panel");
    auto* panel = dynamic_cast<CCplPnlNoDev*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->message.text, CString(L"The device could not be found."));
    EXPECT_EQ(panel->unit, nullptr);

    // Menu 170: the Driver popup alone, without Driver Settings.
    EXPECT_EQ(MenuPopups(), 1);
    EXPECT_TRUE(MenuHasCommand(ID_ALWAYS_ON_TOP));
    EXPECT_TRUE(MenuHasCommand(ID_APP_ABOUT));
    EXPECT_FALSE(MenuHasCommand(ID_DRIVER_SETTINGS));
    EXPECT_FALSE(MenuHasCommand(ID_INITIALIZE));

    // The view's client area is image 282's size and the frame holds exactly the view.
    EXPECT_EQ(ClientSize(View().GetSafeHwnd()).cx, 580);
    EXPECT_EQ(ClientSize(View().GetSafeHwnd()).cy, 400);
    EXPECT_EQ(ClientSize(FrameWindow()).cx, 580);
    EXPECT_EQ(ClientSize(FrameWindow()).cy, 400);

    // Placed from the screen's size, not resizable, no maximise box.
    POINT screen = ScreenSize();
    RECT frame = WindowRect(FrameWindow());
    EXPECT_EQ(frame.left, screen.x - 632);
    EXPECT_EQ(frame.top, screen.y - 527);
    LONG style = Frame().GetStyle();
    EXPECT_EQ(style & WS_THICKFRAME, 0);
    EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
    EXPECT_TRUE(::IsWindowVisible(FrameWindow()));
    std::filesystem::create_directories(PANEL_GALLERY_DIR);
    EXPECT_TRUE(Platform::HostSaveWindowPng(FrameWindow(),
                                            std::string(PANEL_GALLERY_DIR) + "/panel-program-no-device.png"));
}

TEST_F(ProgramShell, WithAUnitTheMixerPanelShowsWithMenu128)
{
    Plug();
    ASSERT_TRUE(StartProgram());
    std::filesystem::create_directories(PANEL_GALLERY_DIR);
    EXPECT_TRUE(Platform::HostSaveWindowPng(FrameWindow(),
                                            std::string(PANEL_GALLERY_DIR) + "/panel-program-mixer.png"));
    auto* panel = dynamic_cast<CCplPnl*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->unit, &ProgramStage().devices.units[0]);
    EXPECT_EQ(MenuPopups(), 2);
    EXPECT_TRUE(MenuHasCommand(ID_DRIVER_SETTINGS));
    EXPECT_TRUE(MenuHasCommand(ID_SELECT_DEVICE_1));
    EXPECT_EQ(ClientSize(View().GetSafeHwnd()).cx, 580);
    EXPECT_EQ(ClientSize(FrameWindow()).cy, 400);
}

TEST_F(ProgramShell, ASecondStartRaisesTheFirstWindowAndEnds)
{
    ASSERT_TRUE(StartProgram());
    HWND first = FrameWindow();
    ::ShowWindow(first, SW_HIDE);
    {
        CDrvPropApp second;
        EXPECT_FALSE(second.InitInstance());
        EXPECT_EQ(second.m_pMainWnd, nullptr);
    }
    // The first instance's object answers again once the second is gone.
    EXPECT_EQ(AfxGetApp(), app_.get());
    EXPECT_TRUE(::IsWindowVisible(first));
    EXPECT_EQ(::GetForegroundWindow(), first);
    EXPECT_EQ(PanelFrames(), 1);
}

// Two starts at the same moment: another process starts the program right after this one's
// check of the instance's name has answered, and runs its own start meanwhile. One of the two
// runs, whichever way the two interleave.
TEST_F(ProgramShell, TwoStartsAtTheSameMomentLeaveOneProgramRunning)
{
    InstallPanelProgram();
    bool started = false;
    Platform::ObserveMutexCalls([&](const std::u16string& name) {
        if (name != u"com.varnel.panel.Vxdp4420.exe") {
            return;
        }
        Platform::ObserveMutexCalls(nullptr);
        started = ::WinExec("\"C:\\Windows\\System32\\Vxdp4420.exe\"", SW_SHOW) > 31;
        Idle(1000); // the other program's start runs to its end or its message loop
    });
    bool runs = StartProgram();
    Platform::ObserveMutexCalls(nullptr);
    Run(300);
    ASSERT_TRUE(started);
    auto launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].ran);
    EXPECT_TRUE(runs) << "the start that made the name first runs";
    EXPECT_EQ(PanelFrames(), 1);
    // The other program, had it run all the same, is closed so that the machine can end.
    ::EnumWindows(
        [](HWND hwnd, LPARAM own) {
            if (hwnd != reinterpret_cast<HWND>(own) &&
                Platform::HostWindowText(hwnd) == u"TALO-STATION Control Panel") {
                ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(runs ? FrameWindow() : nullptr));
    Run(300);
}

TEST_F(ProgramShell, AStartAfterTheFirstEndedRunsAgain)
{
    ASSERT_TRUE(StartProgram());
    EndProgram();
    // The mutex went with the first instance.
    EXPECT_TRUE(StartProgram());
    EXPECT_NE(FrameWindow(), nullptr);
}

TEST_F(ProgramShell, AlwaysTopIsRestoredAndWrittenAtOnce)
{
    struct Case
    {
        const char* what;
        int stored; // -1: absent
        bool topmost;
    };
    const Case cases[] = {{"absent", -1, false}, {"0", 0, false}, {"1", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Platform::DeleteRegistryKey(ProfileKey());
        if (c.stored >= 0) {
            ASSERT_TRUE(Platform::SetRegistryDword(ProfileKey(), "AlwaysTop", static_cast<ULONG>(c.stored)));
        }
        ASSERT_TRUE(StartProgram());
        EXPECT_EQ(Platform::HostGetWindowState(FrameWindow()).topmost, c.topmost);
        EXPECT_EQ(Frame().topMost, c.topmost ? 1 : 0);
        // The menu shows the state as a check mark.
        HMENU bar = ::GetMenu(FrameWindow());
        ::SendMessageW(FrameWindow(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(::GetSubMenu(bar, 0)), 0);
        EXPECT_EQ((::GetMenuState(bar, ID_ALWAYS_ON_TOP, MF_BYCOMMAND) & MF_CHECKED) != 0, c.topmost);

        // The command toggles it and writes the value before the program ends.
        ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_ALWAYS_ON_TOP));
        Run(30);
        EXPECT_EQ(Platform::HostGetWindowState(FrameWindow()).topmost, !c.topmost);
        EXPECT_EQ(Platform::GetRegistryDword(ProfileKey(), "AlwaysTop"), c.topmost ? 0u : 1u);
        EndProgram();
    }
}

WINDOWPLACEMENT Placement(RECT normal)
{
    WINDOWPLACEMENT p = {};
    p.length = sizeof p;
    p.flags = WPF_SETMINPOSITION;
    p.showCmd = SW_SHOWMINIMIZED;
    p.rcNormalPosition = normal;
    return p;
}

TEST_F(ProgramShell, ASavedPlacementRestoresOnlyThePosition)
{
    // Saved by a larger panel, minimised: the window comes back normal, at the saved place, with
    // the size the panel needs.
    WINDOWPLACEMENT saved = Placement(RECT{100, 120, 1000, 900});
    ASSERT_TRUE(
        Platform::SetRegistryValue(ProfileKey(), "WindowPlacement", REG_BINARY, &saved, sizeof saved));
    ASSERT_TRUE(StartProgram());
    RECT frame = WindowRect(FrameWindow());
    EXPECT_EQ(frame.left, 100);
    EXPECT_EQ(frame.top, 120);
    EXPECT_FALSE(::IsIconic(FrameWindow()));
    EXPECT_EQ(ClientSize(FrameWindow()).cx, 580);
    EXPECT_EQ(ClientSize(FrameWindow()).cy, 400);
    EXPECT_LT(frame.right - frame.left, 900);
}

// A damaged saved placement: edges near the ends of the int range, inverted or empty, or a place
// off every screen. The panel keeps its size and the frame comes back onto the nearest monitor's
// work area (the primary's ends at (1920, 1040); the second's starts at (-1280, 56)).
TEST_F(ProgramShell, ADamagedOrOffScreenPlacementComesBackOnScreenWithThePanelsSize)
{
    constexpr LONG kMax = INT32_MAX;
    constexpr LONG kMin = INT32_MIN;
    constexpr LONG kRightEnd = -1;  // the frame's right edge at the work area's
    constexpr LONG kBottomEnd = -2; // its bottom edge at the work area's
    struct Case
    {
        const char* what;
        RECT saved;
        LONG left, top; // where the frame comes
    };
    const Case cases[] = {
        {"left edge near the int's end", {kMax - 255, 120, kMax, 583}, kRightEnd, 120},
        {"top edge at the int's end", {120, kMax, 700, kMax}, 120, kBottomEnd},
        {"inverted across the int", {kMax, kMax, kMin, kMin}, kRightEnd, kBottomEnd},
        {"every edge at the int's start", {kMin, kMin, kMin, kMin}, -1280, 56},
        {"off every screen", {5000, 3000, 5001, 3001}, kRightEnd, kBottomEnd},
        {"empty, on the second monitor", {-1000, 100, -1000, 100}, -1000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WINDOWPLACEMENT saved = Placement(c.saved);
        ASSERT_TRUE(
            Platform::SetRegistryValue(ProfileKey(), "WindowPlacement", REG_BINARY, &saved, sizeof saved));
        ASSERT_TRUE(StartProgram());
        RECT frame = WindowRect(FrameWindow());
        EXPECT_EQ(ClientSize(FrameWindow()).cx, 580);
        EXPECT_EQ(ClientSize(FrameWindow()).cy, 400);
        EXPECT_FALSE(::IsIconic(FrameWindow()));
        EXPECT_EQ(frame.left, c.left == kRightEnd ? 1920 - (frame.right - frame.left) : c.left);
        EXPECT_EQ(frame.top, c.top == kBottomEnd ? 1040 - (frame.bottom - frame.top) : c.top);
        MONITORINFO monitor = {};
        monitor.cbSize = sizeof monitor;
        ASSERT_TRUE(
            ::GetMonitorInfoW(::MonitorFromWindow(FrameWindow(), MONITOR_DEFAULTTONEAREST), &monitor));
        RECT inside = {};
        ::IntersectRect(&inside, &frame, &monitor.rcWork);
        EXPECT_TRUE(::EqualRect(&inside, &frame)) << "wholly inside the work area";
        EndProgram();
    }
}

TEST_F(ProgramShell, APlacementOfAnotherLengthIsIgnored)
{
    for (size_t length : {sizeof(WINDOWPLACEMENT) - 1, sizeof(WINDOWPLACEMENT) + 4}) {
        SCOPED_TRACE(length);
        std::vector<UCHAR> data(length, 0);
        WINDOWPLACEMENT p = Placement(RECT{100, 120, 700, 600});
        std::memcpy(data.data(), &p, std::min(length, sizeof p));
        ASSERT_TRUE(Platform::SetRegistryValue(ProfileKey(), "WindowPlacement", REG_BINARY, data));
        ASSERT_TRUE(StartProgram());
        POINT screen = ScreenSize();
        EXPECT_EQ(WindowRect(FrameWindow()).left, screen.x - 632);
        EXPECT_EQ(ClientSize(FrameWindow()).cx, 580);
        // Closing writes a placement of the right length over it.
        EndProgram();
        auto stored = Platform::GetRegistryValue(ProfileKey(), "WindowPlacement");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->data.size(), sizeof(WINDOWPLACEMENT));
    }
}

TEST_F(ProgramShell, ExitClosesTheFrameAndSavesWhereItStood)
{
    ASSERT_TRUE(StartProgram());
    HWND frame = FrameWindow();
    ::SetWindowPos(frame, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(Platform::HostChooseMenuCommand(frame, ID_APP_EXIT));
    Run(30);
    EXPECT_FALSE(::IsWindow(frame));
    // The main window's end ended the program's message loop.
    EXPECT_EQ(app_->m_pMainWnd, nullptr);
    MSG quit = {};
    EXPECT_TRUE(::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    auto stored = Platform::GetRegistryValue(ProfileKey(), "WindowPlacement");
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->data.size(), sizeof(WINDOWPLACEMENT));
    WINDOWPLACEMENT p;
    std::memcpy(&p, stored->data.data(), sizeof p);
    EXPECT_EQ(p.rcNormalPosition.left, 300);
    EXPECT_EQ(p.rcNormalPosition.top, 200);
}

TEST_F(ProgramShell, TheWheelOverTheFrameReachesTheKnobUnderTheCursor)
{
    int unit = Plug();
    ASSERT_TRUE(StartProgram());
    auto* panel = dynamic_cast<CCplPnl*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    CBtnVol& knob = panel->mixer[0];
    ULONG before = Memory(unit).Value(Sim::ParamField::MixerLevel0);
    Platform::HostWheel(Platform::HostCentreOf(knob.GetSafeHwnd()), WHEEL_DELTA);
    // The frame's PreTranslateMessage sees the wheel in the program's own loop.
    RunProgramLoop(60);
    EXPECT_NE(Memory(unit).Value(Sim::ParamField::MixerLevel0), before);
}

// What the panel window receives: a recorder put in front of its window procedure for the
// length of one test.
struct PanelWheels
{
    static inline WNDPROC previous = nullptr;
    static inline std::vector<MSG> seen;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_PANEL_WHEEL) {
            MSG m = {};
            m.hwnd = hwnd;
            m.message = message;
            m.wParam = wParam;
            m.lParam = lParam;
            seen.push_back(m);
        }
        return ::CallWindowProcW(previous, hwnd, message, wParam, lParam);
    }
    static void Watch(HWND panel)
    {
        seen.clear();
        previous = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrW(panel, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
    }
};

TEST_F(ProgramShell, TheWheelWithTheNoDevicePanelIsTakenByThatPanel)
{
    ASSERT_TRUE(StartProgram());
    auto* panel = dynamic_cast<CCplPnlNoDev*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    PanelWheels::Watch(panel->GetSafeHwnd());
    POINT centre = Platform::HostCentreOf(panel->GetSafeHwnd());
    Platform::HostWheel(centre, -WHEEL_DELTA);
    // The frame's PreTranslateMessage takes the wheel in the program's own loop and hands it on.
    RunProgramLoop(60);
    std::vector<MSG> seen;
    seen.swap(PanelWheels::seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(static_cast<short>(HIWORD(seen[0].wParam)), -WHEEL_DELTA);
    EXPECT_EQ(static_cast<short>(LOWORD(seen[0].lParam)), centre.x);
    EXPECT_EQ(static_cast<short>(HIWORD(seen[0].lParam)), centre.y);
}

// The accelerators of table 128, pressed on the keyboard while the program runs its own message
// loop: the frame's PreTranslateMessage translates them into commands for their handlers.
TEST_F(ProgramShell, EachAcceleratorRunsItsCommandFromTheKeyboard)
{
    struct Case
    {
        const char* keys;
        UINT vk;
        bool ctrl, alt;
        bool withUnit;
        const char* dialog; // the file dialog the command opens, or null: the frame closes
    };
    const Case cases[] = {
        {"Ctrl+O", 'O', true, false, true, "GetOpenFileName"},
        {"Ctrl+O", 'O', true, false, false, "GetOpenFileName"},
        {"Ctrl+S", 'S', true, false, true, "GetSaveFileName"},
        {"Alt+F4", VK_F4, false, true, true, nullptr},
        {"Alt+F4", VK_F4, false, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + (c.withUnit ? " with a unit" : " without a unit"));
        int unit = c.withUnit ? Plug() : -1;
        ASSERT_TRUE(StartProgram());
        HWND frame = FrameWindow();
        ::SetFocus(frame);
        Platform::HostClearModalRecords();
        if (c.dialog != nullptr) {
            Platform::HostScriptAnswer(c.dialog, IDCANCEL);
        }
        Platform::HostKeyCombo(c.vk, c.ctrl, false, c.alt);
        RunProgramLoop(60);
        auto records = Platform::HostModalRecords();
        if (c.dialog != nullptr) {
            EXPECT_EQ(records.size(), 1u);
            if (!records.empty()) {
                EXPECT_EQ(records[0].kind, c.dialog);
                EXPECT_EQ(records[0].owner, frame);
            }
            EXPECT_TRUE(::IsWindow(frame));
        } else {
            EXPECT_TRUE(records.empty());
            EXPECT_FALSE(::IsWindow(frame));
            EXPECT_EQ(app_->m_pMainWnd, nullptr);
        }
        EndProgram();
        if (unit >= 0) {
            Unplug(unit);
        }
    }
}

HWND FindPanelFrame()
{
    return Platform::HostFindWindow(nullptr, u"TALO-STATION Control Panel");
}

TEST_F(ProgramShell, TheAsioDriversPanelCommandRaisesTheRunningPanel)
{
    InstallPanelProgram();
    ASSERT_TRUE(StartProgram());
    HWND first = FrameWindow();
    ::ShowWindow(first, SW_HIDE);
    // The command line the ASIO driver's controlPanel hands to WinExec.
    EXPECT_GT(::WinExec("\"C:\\Windows\\System32\\Vxdp4420.exe\" DrvConfig 0", SW_SHOW), 31u);
    Run(300);
    auto launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].ran);
    EXPECT_TRUE(::IsWindowVisible(first));
    EXPECT_EQ(PanelFrames(), 1);
}

TEST_F(ProgramShell, TheAsioDriversPanelCommandStartsThePanelWhenNoneRuns)
{
    InstallPanelProgram();
    EXPECT_GT(::WinExec("\"C:\\Windows\\System32\\Vxdp4420.exe\" DrvConfig 0", SW_SHOW), 31u);
    Run(500);
    HWND started = FindPanelFrame();
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(::IsWindowVisible(started));
    SIZE client = ClientSize(started);
    EXPECT_EQ(client.cx, 580);
    EXPECT_EQ(client.cy, 400);
    // Closed as a user would; the program's thread ends and the instance's name goes with it.
    ::PostMessageW(started, WM_CLOSE, 0, 0);
    Run(300);
    EXPECT_FALSE(::IsWindow(started));
    EXPECT_TRUE(StartProgram());
}

} // namespace
} // namespace PanelTest
