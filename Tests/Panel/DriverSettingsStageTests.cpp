// The two dialogs opened by the running program's stage: the Driver Settings command (32881) runs
// the dialog modally over the program's units with the frame disabled, and WM_RATE_WARNING shows
// the 192 kHz warning once while it is open and never again after its box was ticked.
#include "DriverSettingsSupport.h"

#include "DrvProp3/DrvWarnDlg.h"
#include "DrvProp3/Profile.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinUserHost.h"
#include "ShellFixture.h"

namespace PanelTest {
namespace {

class DriverSettingsFromTheStage : public ShellFixture
{
protected:
    // The top-level windows with this title.
    static int WindowsTitled(const std::u16string& title)
    {
        int count = 0;
        for (HWND w = ::GetTopWindow(nullptr); w != nullptr; w = ::GetWindow(w, GW_HWNDNEXT)) {
            count += ::IsWindowVisible(w) && Platform::HostWindowText(w) == title ? 1 : 0;
        }
        return count;
    }
    static std::u16string StringOf(UINT id)
    {
        CString text;
        text.LoadString(id);
        return std::u16string(reinterpret_cast<const char16_t*>(static_cast<LPCWSTR>(text)));
    }
    UnitSettingsBlock KernelSettings()
    {
        SettingsRequest request = {};
        EXPECT_TRUE(UnitIoctl(paths_[0].devicePath, IOCTL_SETTINGS_GET, &request, sizeof(request)));
        return request.settings;
    }
};

TEST_F(DriverSettingsFromTheStage, TheMenuCommandRunsTheDialogOverTheProgramsUnits)
{
    machine_.Plug();
    Run(50);
    ASSERT_TRUE(StartProgram());
    HWND dialog = nullptr;
    bool frameEnabled = true;
    std::u16string unitItem;
    ModalScript script({{100, [&] {
                             dialog = Platform::HostFindWindow(nullptr, u"TALO-STATION Driver Settings");
                             ASSERT_NE(dialog, nullptr);
                             frameEnabled = ::IsWindowEnabled(FrameWindow()) != FALSE;
                             HWND units = ::GetDlgItem(dialog, IDC_UNIT_LIST);
                             unitItem = Platform::HostWindowText(units);
                             // Index 2, Apply, Close.
                             HWND slider = ::GetDlgItem(dialog, IDC_BUFFER_SLIDER);
                             for (int i = 0; i < 3; ++i) {
                                 ::SendMessageW(slider, WM_KEYDOWN, VK_LEFT, 0);
                             }
                             Platform::HostClick(Platform::HostCentreOf(::GetDlgItem(dialog, IDC_APPLY)));
                             Platform::HostClick(Platform::HostCentreOf(::GetDlgItem(dialog, IDOK)));
                         }}});
    script.Play([&] {
        // The command is posted as the menu closes; the dialog runs when it is dispatched.
        EXPECT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_DRIVER_SETTINGS));
        Platform::HostPumpMessages();
        return INT_PTR(0);
    });
    EXPECT_EQ(script.Played(), 1u);
    EXPECT_FALSE(frameEnabled) << "the dialog is modal over the main window";
    EXPECT_EQ(unitItem, u"TALO-STATION");
    EXPECT_FALSE(::IsWindow(dialog));
    EXPECT_TRUE(::IsWindowEnabled(FrameWindow()));
    EXPECT_EQ(KernelSettings().bufSize2, 2u);
    EndProgram();
}

TEST_F(DriverSettingsFromTheStage, TheRateWarningShowsOnceWhileOpenAndNotAfterItsBoxWasTicked)
{
    machine_.Plug();
    Run(50);
    ASSERT_TRUE(StartProgram());
    const std::u16string title = StringOf(IDS_WARNING_TITLE);
    int openWhileShown = 0;
    ModalScript script({{50, [&] {
                             // The rate display reports 192 kHz again while the warning shows.
                             ProgramStage().SendMessage(WM_RATE_WARNING, 0, 0);
                             openWhileShown = WindowsTitled(title);
                             HWND warning = Platform::HostFindWindow(nullptr, title);
                             ASSERT_NE(warning, nullptr);
                             ::CheckDlgButton(warning, IDC_WARNING_HIDE, BST_CHECKED);
                             Platform::HostClick(Platform::HostCentreOf(::GetDlgItem(warning, IDOK)));
                         }}});
    script.Play([&] { return ProgramStage().SendMessage(WM_RATE_WARNING, 0, 0); });
    EXPECT_EQ(script.Played(), 1u);
    EXPECT_EQ(openWhileShown, 1) << "no second warning";
    EXPECT_FALSE(ProfileShowWarning());
    ASSERT_NE(ProgramStage().warnDialog, nullptr);
    EXPECT_EQ(ProgramStage().warnDialog->GetSafeHwnd(), nullptr);

    // Switched off: nothing shows (a warning shown by mistake is counted, then closed).
    int shownWhenOff = -1;
    ModalScript guard({{50, [&] {
                            shownWhenOff = WindowsTitled(title);
                            if (HWND warning = Platform::HostFindWindow(nullptr, title)) {
                                ::SendMessageW(warning, WM_COMMAND, IDCANCEL, 0);
                            }
                        }}});
    guard.Play([&] {
        ProgramStage().SendMessage(WM_RATE_WARNING, 0, 0);
        Run(100);
        return INT_PTR(0);
    });
    EXPECT_EQ(shownWhenOff, 0);
    EndProgram();
}

} // namespace
} // namespace PanelTest
