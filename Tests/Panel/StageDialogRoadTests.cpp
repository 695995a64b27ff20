// The roads from the program's menus to the dialogs of this work: the settings files saved and
// loaded for the current unit, Ctrl+O and Ctrl+S without a unit, the signal-flow window raised
// when opened twice and gone with the stage, and Device Settings run from the Device menu.
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/SignalFlowDlg.h"
#include "DrvProp3/resource.h"
#include "Platform/Win32/UserModeHost.h"
#include "ShellFixture.h"

#include <string>
#include <vector>

namespace PanelTest {
namespace {

const std::u16string kFile = u"C:\\Users\\Panel\\Documents\\road.talo";

class StageDialogRoad : public ShellFixture
{
protected:
    static std::u16string Text(UINT id)
    {
        CString s;
        s.LoadString(id);
        return std::u16string(reinterpret_cast<const char16_t*>(s.GetString()));
    }
};

TEST_F(StageDialogRoad, SettingsFilesSavedAndLoadedFromTheDeviceMenu)
{
    int unit = Plug();
    ASSERT_TRUE(StartProgram());
    Platform::AddMachineFolder(u"C:\\Users\\Panel\\Documents");
    ASSERT_TRUE(Memory(unit).TurnKnob("mixerLevel[2]", 0x123456));
    Run(100);
    Platform::HostClearModalRecords();
    Platform::HostScriptAnswer("GetSaveFileName", IDOK, kFile);
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_FILE_SAVE));
    Run(60);
    auto saved = Platform::ReadMachineFile(kFile);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->size(), 124u);
    auto records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 1u) << "the dialog, no message";
    EXPECT_EQ(records[0].owner, FrameWindow()) << "the main window owns the dialog";

    // The unit changes; loading the file brings the saved level back to it and to the knob.
    ASSERT_TRUE(Memory(unit).TurnKnob("mixerLevel[2]", 0x050000));
    Run(100);
    Platform::HostScriptAnswer("GetOpenFileName", IDOK, kFile);
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_FILE_LOAD));
    Run(100);
    EXPECT_EQ(Memory(unit).Value("mixerLevel[2]"), 0x123456u);
    auto* panel = dynamic_cast<CCplPnl*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->mixer[2].value, 0x123456);
}

TEST_F(StageDialogRoad, FileCommandsWithoutAUnitShowTheDialogThenTheMessage)
{
    ASSERT_TRUE(StartProgram());
    Platform::AddMachineFolder(u"C:\\Users\\Panel\\Documents");
    Platform::HostClearModalRecords();
    // Menu 170 has no file items; the commands arrive as the accelerators send them.
    Platform::HostScriptAnswer("GetOpenFileName", IDOK, kFile);
    Platform::HostScriptAnswer("MessageBox", IDOK);
    Frame().SendMessage(WM_COMMAND, ID_FILE_LOAD, 0);
    Platform::HostScriptAnswer("GetSaveFileName", IDOK, kFile);
    Platform::HostScriptAnswer("MessageBox", IDOK);
    Frame().SendMessage(WM_COMMAND, ID_FILE_SAVE, 0);
    Run(30);
    auto records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].text, Text(IDS_READ_FAILED));
    EXPECT_EQ(records[3].text, Text(IDS_SAVE_FAILED));
    EXPECT_FALSE(Platform::ReadMachineFile(kFile).has_value());
}

TEST_F(StageDialogRoad, TheSignalFlowWindowIsRaisedWhenOpenAndGoesWithTheStage)
{
    Plug();
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_SIGNAL_FLOW));
    Run(60);
    CDlgDiagram* flow = ProgramStage().flowDialog;
    ASSERT_NE(flow, nullptr);
    HWND window = flow->GetSafeHwnd();
    ASSERT_TRUE(::IsWindow(window));
    ::ShowWindow(window, SW_HIDE);
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_SIGNAL_FLOW));
    Run(60);
    EXPECT_EQ(ProgramStage().flowDialog, flow);
    EXPECT_EQ(flow->GetSafeHwnd(), window) << "the same window, raised";
    EXPECT_TRUE(Platform::HostGetWindowState(window).visible);
    // The main window minimised: the tool window stays.
    Frame().ShowWindow(SW_MINIMIZE);
    Run(60);
    EXPECT_TRUE(Platform::HostGetWindowState(window).visible);
    Frame().ShowWindow(SW_RESTORE);
    Run(30);
    EndProgram();
    EXPECT_FALSE(::IsWindow(window)) << "destroyed with the stage";
}

bool gDeviceSettingsSeen = false;

void CALLBACK CloseDeviceSettings(HWND, UINT, UINT_PTR id, DWORD)
{
    ::KillTimer(nullptr, id);
    HWND dialog = Platform::HostFindWindow(nullptr, u"Device Settings");
    gDeviceSettingsSeen = dialog != nullptr;
    if (dialog != nullptr) {
        ::SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
}

TEST_F(StageDialogRoad, DeviceSettingsFromTheDeviceMenu)
{
    Plug();
    ASSERT_TRUE(StartProgram());
    ::SetTimer(nullptr, 0, 60, CloseDeviceSettings);
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_DEVICE_SETTINGS));
    Run(200);
    EXPECT_TRUE(gDeviceSettingsSeen);
    EXPECT_EQ(Platform::HostFindWindow(nullptr, u"Device Settings"), nullptr);
}

} // namespace
} // namespace PanelTest
