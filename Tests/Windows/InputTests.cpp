// Mouse and keyboard input given at screen coordinates: capture through a drag, the wheel routed
// to the focus window and up its parents, hover and leave tracking, double clicks, disabled
// windows, keys with focus and character translation.
#include "WindowTestSupport.h"

using namespace WindowTests;

namespace {

class Input : public WindowTest
{
protected:
    void SetUp() override
    {
        frame = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE, {100, 100, 500, 400});
        left = Child(frame, 1, {10, 10, 110, 110});
        right = Child(frame, 2, {200, 10, 300, 110});
        Platform::HostPumpMessages();
        Recorder::Get().Clear();
        RegisterRecorder();
    }
    POINT Screen(HWND hwnd, int x, int y)
    {
        POINT p{x, y};
        ClientToScreen(hwnd, &p);
        return p;
    }
    std::vector<Logged> Of(HWND hwnd, UINT message)
    {
        std::vector<Logged> list;
        for (const Logged& entry : Recorder::Get().Log()) {
            if (entry.hwnd == hwnd && entry.message == message) {
                list.push_back(entry);
            }
        }
        return list;
    }
    HWND frame = nullptr;
    HWND left = nullptr;
    HWND right = nullptr;
};

TEST_F(Input, ADragWithCaptureKeepsTheMouseOnTheWindowThatTookIt)
{
    Recorder::Get().Handle(WM_LBUTTONDOWN, [](HWND hwnd, WPARAM, LPARAM) -> LRESULT {
        SetCapture(hwnd);
        return 0;
    });
    Recorder::Get().Handle(WM_LBUTTONUP, [](HWND, WPARAM, LPARAM) -> LRESULT {
        ReleaseCapture();
        return 0;
    });
    Platform::HostDrag(Screen(left, 50, 50), Screen(right, 20, 30), 4);
    Platform::HostPumpMessages();
    EXPECT_TRUE(Of(right, WM_MOUSEMOVE).empty());
    std::vector<Logged> moves = Of(left, WM_MOUSEMOVE);
    ASSERT_GE(moves.size(), 4u);
    // The last move lies over the other child, in the capturing window's coordinates: x beyond
    // its width, with the button held.
    EXPECT_EQ(GET_X_LPARAM(moves.back().lParam), 210);
    EXPECT_EQ(GET_Y_LPARAM(moves.back().lParam), 30);
    EXPECT_EQ(moves.back().wParam & MK_LBUTTON, static_cast<WPARAM>(MK_LBUTTON));
    std::vector<Logged> ups = Of(left, WM_LBUTTONUP);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].wParam & MK_LBUTTON, 0u);
    EXPECT_EQ(Of(left, WM_CAPTURECHANGED).size(), 1u);
    EXPECT_EQ(GetCapture(), nullptr);
    // Without the capture the same move goes to the window under the cursor.
    Platform::HostMouseMove(Screen(right, 5, 5));
    Platform::HostPumpMessages();
    EXPECT_EQ(Of(right, WM_MOUSEMOVE).size(), 1u);
}

TEST_F(Input, TheWheelGoesToTheFocusWindowAndUpToItsParent)
{
    SetFocus(left);
    // The cursor is over the other child: the wheel still goes to the focus window.
    Platform::HostWheel(Screen(right, 10, 10), -240);
    Platform::HostPumpMessages();
    std::vector<Logged> wheel = Of(left, WM_MOUSEWHEEL);
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wParam), -240);
    POINT at = Screen(right, 10, 10);
    EXPECT_EQ(GET_X_LPARAM(wheel[0].lParam), at.x);
    EXPECT_EQ(GET_Y_LPARAM(wheel[0].lParam), at.y);
    EXPECT_TRUE(Of(right, WM_MOUSEWHEEL).empty());
    // Left to the default procedure, the child passes it to its parent.
    EXPECT_EQ(Of(frame, WM_MOUSEWHEEL).size(), 1u);
}

TEST_F(Input, WheelAtNegativeCoordinatesOnTheSecondMonitorKeepsItsSign)
{
    MoveWindow(frame, -900, 300, 400, 300, TRUE);
    HMONITOR monitor = MonitorFromWindow(frame, MONITOR_DEFAULTTONULL);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
    EXPECT_EQ(info.dwFlags & MONITORINFOF_PRIMARY, 0u);
    EXPECT_LT(info.rcMonitor.left, 0);
    SetFocus(frame);
    POINT p = Screen(frame, 5, 5);
    ASSERT_LT(p.x, 0);
    Platform::HostWheel(p, 120);
    Platform::HostPumpMessages();
    std::vector<Logged> wheel = Of(frame, WM_MOUSEWHEEL);
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(GET_X_LPARAM(wheel[0].lParam), p.x);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wParam), 120);
}

TEST_F(Input, HoverAndLeaveAreReportedOnceTracked)
{
    Platform::HostMouseMove(Screen(left, 5, 5));
    TRACKMOUSEEVENT track{sizeof(track), TME_HOVER | TME_LEAVE, left, HOVER_DEFAULT};
    ASSERT_TRUE(TrackMouseEvent(&track));
    Platform::HostRunMessagesFor(300);
    EXPECT_TRUE(Of(left, WM_MOUSEHOVER).empty());
    Platform::HostRunMessagesFor(200);
    EXPECT_EQ(Of(left, WM_MOUSEHOVER).size(), 1u);
    Platform::HostMouseMove(Screen(right, 5, 5));
    Platform::HostPumpMessages();
    EXPECT_EQ(Of(left, WM_MOUSELEAVE).size(), 1u);
    Platform::HostMouseMove(Screen(left, 6, 6));
    Platform::HostMouseMove(Screen(right, 6, 6));
    Platform::HostPumpMessages();
    EXPECT_EQ(Of(left, WM_MOUSELEAVE).size(), 1u); // tracking ended with the first leave
}

TEST_F(Input, ASecondClickWithinTheDoubleClickTimeIsADoubleClick)
{
    POINT p = Screen(left, 20, 20);
    Platform::HostClick(p);
    Platform::HostRunMessagesFor(100);
    Platform::HostClick(p);
    Platform::HostPumpMessages();
    EXPECT_EQ(Recorder::Get().Messages(left, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK}),
              (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
    Platform::HostRunMessagesFor(600);
    Platform::HostClick(p);
    Platform::HostPumpMessages();
    EXPECT_EQ(Of(left, WM_LBUTTONDOWN).size(), 2u);
}

TEST_F(Input, ARightClickLeftToTheDefaultAsksTheChainForAContextMenu)
{
    POINT p = Screen(left, 20, 30);
    Platform::HostClick(p, VK_RBUTTON);
    Platform::HostPumpMessages();
    EXPECT_EQ(Recorder::Get().Messages(left, {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}),
              (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}));
    std::vector<Logged> menu = Of(frame, WM_CONTEXTMENU);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(reinterpret_cast<HWND>(menu[0].wParam), left);
    EXPECT_EQ(GET_X_LPARAM(menu[0].lParam), p.x);
    EXPECT_EQ(GET_Y_LPARAM(menu[0].lParam), p.y);
}

TEST_F(Input, ADisabledChildPassesTheMouseToItsParent)
{
    EnableWindow(left, FALSE);
    Platform::HostClick(Screen(left, 20, 20));
    Platform::HostPumpMessages();
    EXPECT_TRUE(Of(left, WM_LBUTTONDOWN).empty());
    std::vector<Logged> down = Of(frame, WM_LBUTTONDOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(GET_X_LPARAM(down[0].lParam), 30);
    EXPECT_EQ(GET_Y_LPARAM(down[0].lParam), 30);
}

TEST_F(Input, KeysGoToTheFocusWindowAndTranslateToCharacters)
{
    SetFocus(right);
    EXPECT_EQ(Of(right, WM_SETFOCUS).size(), 1u);
    SetFocus(left);
    EXPECT_EQ(Of(right, WM_KILLFOCUS).size(), 1u);
    EXPECT_EQ(GetFocus(), left);
    Platform::HostType(u"aB1.");
    Platform::HostPumpMessages();
    std::u16string typed;
    for (const Logged& entry : Of(left, WM_CHAR)) {
        typed.push_back(static_cast<char16_t>(entry.wParam));
    }
    EXPECT_EQ(typed, u"aB1.");
    EXPECT_EQ(Of(left, WM_KEYDOWN).size(), 5u); // a, Shift, B, 1, period
    EXPECT_TRUE(Of(right, WM_KEYDOWN).empty());
    EXPECT_EQ(GetKeyState(VK_SHIFT) & 0x8000, 0);
}

} // namespace
