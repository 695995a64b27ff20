// The signal-flow window: a tool window under the desktop sized to bitmap 246, raised instead of
// opened again, visible while the window that opened it is hidden, closed by OK or Escape, and
// gone with the object that holds it.
#include "DrvProp3/SignalFlowDlg.h"
#include "PanelFixture.h"

#include <filesystem>

namespace PanelTest {
namespace {

class SignalFlow : public PanelFixture
{
};

TEST_F(SignalFlow, OpensAsAToolWindowTheSizeOfThePicture)
{
    CDlgDiagram flow;
    ASSERT_TRUE(flow.Open());
    Run(60);
    auto state = Platform::HostGetWindowState(flow.m_hWnd);
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.exStyle & WS_EX_TOOLWINDOW) << "no taskbar button";
    EXPECT_FALSE(state.topmost);
    EXPECT_EQ(state.client.right - state.client.left, 797);
    EXPECT_EQ(state.client.bottom - state.client.top, 349);
    EXPECT_EQ(::GetWindow(flow.m_hWnd, GW_OWNER), nullptr) << "owned by no window";
    EXPECT_EQ(::GetAncestor(flow.m_hWnd, GA_PARENT), ::GetDesktopWindow());
    {
        const char* dir = PANEL_GALLERY_DIR;
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(Platform::HostSaveWindowPng(flow.m_hWnd, std::string(dir) + "/dialog-signal-flow.png"));
    }
}

TEST_F(SignalFlow, ASecondCommandRaisesTheOpenWindow)
{
    CDlgDiagram flow;
    ASSERT_TRUE(flow.Open());
    HWND first = flow.m_hWnd;
    // Another window comes above it, then the command is given again.
    ::SetWindowPos(Stage().m_hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::ShowWindow(first, SW_HIDE);
    ASSERT_TRUE(flow.Raise());
    Run(60);
    EXPECT_EQ(flow.m_hWnd, first) << "the same window";
    EXPECT_TRUE(Platform::HostGetWindowState(first).visible) << "shown again";
    EXPECT_FALSE(Platform::HostGetWindowState(first).topmost);
}

TEST_F(SignalFlow, StaysVisibleWhileTheMainWindowIsHiddenAndGoesWithItsHolder)
{
    HWND window = nullptr;
    {
        CDlgDiagram flow;
        ASSERT_TRUE(flow.Open());
        window = flow.m_hWnd;
        Stage().ShowWindow(SW_HIDE);
        Run(60);
        EXPECT_TRUE(Platform::HostGetWindowState(window).visible);
        Stage().ShowWindow(SW_SHOW);
    }
    EXPECT_FALSE(::IsWindow(window)) << "destroyed with the object";
}

TEST_F(SignalFlow, OkAndEscapeCloseTheWindowAndItCanOpenAgain)
{
    CDlgDiagram flow;
    for (UINT command : {IDOK, IDCANCEL}) {
        ASSERT_TRUE(flow.Open());
        HWND window = flow.m_hWnd;
        ::SendMessageW(window, WM_COMMAND, command, 0);
        Run(30);
        EXPECT_FALSE(::IsWindow(window));
        EXPECT_EQ(flow.m_hWnd, nullptr);
    }
}

} // namespace
} // namespace PanelTest
