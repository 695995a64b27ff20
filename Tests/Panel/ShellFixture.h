// The panel program on the machine with the kernel driver: the test's thread runs the program's
// start (InitInstance: the frame, the view, the stage and its first panel) and its messages, in
// the 64-bit user process, with units plugged and pulled around it.
#pragma once

#include "DrvProp3/DrvPropApp.h"
#include "DrvProp3/DrvPropView.h"
#include "DrvProp3/MainFrame.h"
#include "DrvProp3/Stage.h"
#include "PanelFixture.h"

#include <string>

namespace PanelTest {

class ShellFixture : public PanelFixture
{
protected:
    void TearDown() override;

    // Starts the program; its InitInstance's answer.
    bool StartProgram(LPCWSTR commandLine = L"");
    // Runs the program's own message loop (its PreTranslateMessage included) for a while of
    // virtual time; the loop's end runs ExitInstance, so a test calls it last.
    void RunProgramLoop(unsigned milliseconds);
    // Closes the main window (as Exit does) and ends the program's object.
    void EndProgram();

    CMainFrame& Frame() { return *static_cast<CMainFrame*>(app_->m_pMainWnd); }
    CDrvPropView& View() { return *static_cast<CDrvPropView*>(Frame().GetActiveView()); }
    CStage& ProgramStage() { return *View().stage; }
    HWND FrameWindow() { return Frame().GetSafeHwnd(); }

    // Puts the panel program on the machine's disk where WinExec finds it (the system directory):
    // a start runs it in a new process on its own thread.
    static void InstallPanelProgram();

    // The profile key of the program (by its English name unless given) in the host registry.
    static std::string ProfileKey(const std::string& appName = "TALO-STATION Control Panel");
    // The product information key of the installation.
    static std::string ProductKey();

    // The menu bar's popup count, and whether any item of the bar's popups has this id.
    int MenuPopups();
    bool MenuHasCommand(UINT id);
    // The client size of a window.
    static SIZE ClientSize(HWND hwnd);

    std::unique_ptr<CDrvPropApp> app_;
};

} // namespace PanelTest
