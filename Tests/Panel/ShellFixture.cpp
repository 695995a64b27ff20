/*
 * Runs the panel program object on the test's own thread and ends it again, and gives the tests
 * the program's registry keys, menu contents and window sizes. StartProgram creates the app object
 * and runs InitInstance. RunProgramLoop drives the app's real message loop until a timer on a
 * hidden window posts WM_QUIT. EndProgram destroys the frame, pumps messages, then calls
 * ExitInstance.
 */
#include "ShellFixture.h"

#include "Platform/Win32/WinRegHost.h"
#include "Platform/Win32/UserModeHost.h"
#include "Shared/ProductInfo.h"

namespace PanelTest {

void ShellFixture::TearDown()
{
    // Ends the program before the base fixture tears down.
    EndProgram();
    PanelFixture::TearDown();
}

bool ShellFixture::StartProgram(LPCWSTR commandLine)
{
    app_ = std::make_unique<CDrvPropApp>();
    app_->m_lpCmdLine = commandLine;
    bool started = app_->InitInstance() != FALSE;
    // Pumps briefly so messages posted during InitInstance are handled before the caller inspects
    // windows.
    Run(30);
    return started;
}

namespace {

// Ends the thread's message loop after a time, from a timer of its own.
class LoopEnd : public CWnd
{
public:
    void OnTimer(UINT_PTR)
    {
        KillTimer(1);
        ::PostQuitMessage(0);
    }
    // Empty because the object lives on RunProgramLoop's stack.
    void PostNcDestroy() override {}
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(LoopEnd, CWnd)
ON_WM_TIMER()
END_MESSAGE_MAP()

} // namespace

void ShellFixture::RunProgramLoop(unsigned milliseconds)
{
    LoopEnd end;
    ASSERT_TRUE(end.CreateEx(0, nullptr, L"loop end", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr));
    end.SetTimer(1, milliseconds);
    // Returns once the timer's WM_QUIT arrives.
    app_->Run();
    end.DestroyWindow();
}

void ShellFixture::EndProgram()
{
    if (app_ == nullptr) {
        return;
    }
    // The frame may already be gone, for example after Exit or Alt+F4.
    if (app_->m_pMainWnd != nullptr && app_->m_pMainWnd->GetSafeHwnd() != nullptr) {
        app_->m_pMainWnd->DestroyWindow();
    }
    // Handles what the window's destruction posted before ExitInstance runs.
    Platform::HostPumpMessages();
    app_->ExitInstance();
    app_.reset();
}

void ShellFixture::InstallPanelProgram()
{
    Platform::InstallLinkedProgram(u"C:\\Windows\\System32\\Vxdp4420.exe", [](const std::u16string& arguments,
                                                                              int show) {
        CDrvPropApp app;
        std::u16string line = arguments;
        // The line is copied because AfxWinMain takes a writable string.
        return AfxWinMain(GetModuleHandleW(nullptr), nullptr, reinterpret_cast<LPWSTR>(line.data()), show);
    });
}

std::string ShellFixture::ProfileKey(const std::string& appName)
{
    return std::string(Platform::kCurrentUserKeyPath) + "\\Software\\Varnel\\" + appName;
}

std::string ShellFixture::ProductKey()
{
    return std::string("\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\") + PRODUCT_INFO_CLSID + "\\" +
           PRODUCT_INFO_SUBKEY;
}

int ShellFixture::MenuPopups()
{
    HMENU bar = ::GetMenu(FrameWindow());
    return bar != nullptr ? ::GetMenuItemCount(bar) : 0;
}

bool ShellFixture::MenuHasCommand(UINT id)
{
    HMENU bar = ::GetMenu(FrameWindow());
    if (bar == nullptr) {
        return false;
    }
    for (int i = 0; i < ::GetMenuItemCount(bar); ++i) {
        HMENU popup = ::GetSubMenu(bar, i);
        // GetMenuState returns -1 when the id is not in that popup.
        if (popup != nullptr && ::GetMenuState(popup, id, MF_BYCOMMAND) != static_cast<UINT>(-1)) {
            return true;
        }
    }
    return false;
}

SIZE ShellFixture::ClientSize(HWND hwnd)
{
    RECT r = {0, 0, 0, 0};
    ::GetClientRect(hwnd, &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

} // namespace PanelTest
