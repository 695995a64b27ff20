// The messages of creation, showing, painting, sizing and destruction, in the order Windows'
// documentation gives them.
#include "WindowTestSupport.h"

using namespace WindowTests;

namespace {

class MessageOrder : public WindowTest
{
};

TEST_F(MessageOrder, CreationSendsMinMaxNcCreateCalcSizeCreateThenSizeAndMove)
{
    HWND hwnd = TopLevel();
    ASSERT_NE(hwnd, nullptr);
    std::vector<UINT> expected{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE};
    EXPECT_EQ(Recorder::Get().Messages(hwnd), expected);
    EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(MessageOrder, ChildCreationNotifiesItsParentAfterItsOwnCreate)
{
    HWND parent = TopLevel();
    Recorder::Get().Clear();
    HWND child = Child(parent, 7, {10, 10, 60, 40}, WS_CHILD);
    std::vector<Logged> log = Recorder::Get().Log();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].hwnd, child);
    EXPECT_EQ(log[0].message, WM_NCCREATE); // no WM_GETMINMAXINFO for a child
    EXPECT_EQ(log.back().hwnd, parent);
    EXPECT_EQ(log.back().message, WM_PARENTNOTIFY);
    EXPECT_EQ(LOWORD(log.back().wParam), WM_CREATE);
    EXPECT_EQ(HIWORD(log.back().wParam), 7);
    EXPECT_EQ(reinterpret_cast<HWND>(log.back().lParam), child);
}

TEST_F(MessageOrder, CreateAnsweringMinusOneFailsTheCreation)
{
    Recorder::Get().Handle(WM_CREATE, [](HWND, WPARAM, LPARAM) -> LRESULT { return -1; });
    HWND hwnd = TopLevel();
    EXPECT_EQ(hwnd, nullptr);
    std::vector<Logged> log = Recorder::Get().Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message, WM_NCDESTROY);
}

TEST_F(MessageOrder, ShowActivatesAndFocusesThenUpdatePaintsFrameBackgroundAndClient)
{
    HWND hwnd = TopLevel();
    Recorder::Get().Clear();
    ShowWindow(hwnd, SW_SHOW);
    std::vector<UINT> show{WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_ACTIVATEAPP,     WM_NCACTIVATE,
                           WM_ACTIVATE,   WM_SETFOCUS,          WM_WINDOWPOSCHANGED};
    EXPECT_EQ(Recorder::Get().Messages(hwnd, show), show);
    EXPECT_EQ(GetActiveWindow(), hwnd);
    EXPECT_EQ(GetFocus(), hwnd);
    Recorder::Get().Clear();
    UpdateWindow(hwnd);
    std::vector<UINT> paint{WM_PAINT, WM_NCPAINT, WM_ERASEBKGND};
    EXPECT_EQ(Recorder::Get().Messages(hwnd, paint), paint);
    // Validated: nothing more to paint.
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, hwnd, WM_PAINT, WM_PAINT, PM_NOREMOVE));
}

TEST_F(MessageOrder, PaintComesFromTheQueueAfterPostedMessagesAndOnlyWhileInvalid)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    Platform::HostPumpMessages();
    Recorder::Get().Clear();
    InvalidateRect(hwnd, nullptr, FALSE);
    PostMessageW(hwnd, WM_APP + 1, 0, 0);
    EXPECT_EQ(Platform::HostPumpMessages(), 2);
    EXPECT_EQ(Recorder::Get().Messages(hwnd, {WM_APP + 1, WM_PAINT, WM_ERASEBKGND}),
              (std::vector<UINT>{WM_APP + 1, WM_PAINT}));
    EXPECT_EQ(Platform::HostPumpMessages(), 0);
}

TEST_F(MessageOrder, ResizeSendsPosChangingChangedThenSizeWithTheClientSize)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    Recorder::Get().Clear();
    SetWindowPos(hwnd, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    std::vector<UINT> order{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_SIZE};
    EXPECT_EQ(Recorder::Get().Messages(hwnd, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_SIZE, WM_MOVE}),
              order);
    RECT client;
    GetClientRect(hwnd, &client);
    // A sizing frame of 4 pixels and a caption of 19: the client is what is left.
    EXPECT_EQ(client.right, 300 - 8);
    EXPECT_EQ(client.bottom, 200 - 8 - 19);
    Logged size = Recorder::Get().Log().back();
    EXPECT_EQ(size.message, WM_SIZE);
    EXPECT_EQ(LOWORD(size.lParam), client.right);
    EXPECT_EQ(HIWORD(size.lParam), client.bottom);
}

TEST_F(MessageOrder, DestroySendsDestroyParentFirstAndNcDestroyChildrenFirst)
{
    HWND parent = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    HWND child = Child(parent, 1, {0, 0, 20, 20}, WS_CHILD | WS_VISIBLE);
    Recorder::Get().Clear();
    ASSERT_TRUE(DestroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> seen;
    for (const Logged& entry : Recorder::Get().Log()) {
        if (entry.message == WM_DESTROY || entry.message == WM_NCDESTROY) {
            seen.emplace_back(entry.hwnd, entry.message);
        }
    }
    std::vector<std::pair<HWND, UINT>> expected{
        {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
    EXPECT_EQ(seen, expected);
    // The visible window was hidden and deactivated first.
    std::vector<UINT> before =
        Recorder::Get().Messages(parent, {WM_WINDOWPOSCHANGED, WM_ACTIVATE, WM_DESTROY});
    EXPECT_EQ(before, (std::vector<UINT>{WM_WINDOWPOSCHANGED, WM_ACTIVATE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    // A destroyed handle is never reused and fails cleanly.
    EXPECT_FALSE(ShowWindow(parent, SW_SHOW));
    EXPECT_EQ(GetLastError(), 1400u);
}

TEST_F(MessageOrder, AStyleChangeIsOfferedThenReportedAndMayBeAmended)
{
    HWND hwnd = TopLevel();
    Recorder::Get().Handle(WM_STYLECHANGING, [](HWND, WPARAM w, LPARAM l) -> LRESULT {
        if (w == static_cast<WPARAM>(GWL_STYLE)) {
            reinterpret_cast<STYLESTRUCT*>(l)->styleNew &= ~WS_MAXIMIZEBOX; // refused
        }
        return 0;
    });
    LONG before = GetWindowLongW(hwnd, GWL_STYLE);
    EXPECT_EQ(SetWindowLongW(hwnd, GWL_STYLE, before & ~WS_THICKFRAME), before);
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE), before & ~WS_THICKFRAME & ~WS_MAXIMIZEBOX);
    EXPECT_EQ(Recorder::Get().Messages(hwnd, {WM_STYLECHANGING, WM_STYLECHANGED}),
              (std::vector<UINT>{WM_STYLECHANGING, WM_STYLECHANGED}));
}

TEST_F(MessageOrder, CloseDestroysByDefault)
{
    HWND hwnd = TopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
}

} // namespace
