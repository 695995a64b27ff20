// The stage in the running program: units plugged while the no-device panel shows, the Select
// Device submenu, the current unit unplugged, Initialize with its confirmation, the README.
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/NoDevicePanel.h"
#include "DrvProp3/Profile.h"
#include "DrvProp3/resource.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"
#include "Platform/Win32/UserModeHost.h"
#include "ShellFixture.h"

namespace PanelTest {
namespace {

class ProgramStageTest : public ShellFixture
{
protected:
    // The Select Device submenu after the Device popup opened.
    HMENU OpenSelectDevice()
    {
        HMENU device = ::GetSubMenu(::GetMenu(FrameWindow()), 1);
        ::SendMessageW(FrameWindow(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(device), 1);
        return ::GetSubMenu(device, ::GetMenuItemCount(device) - 1);
    }
    static std::u16string ItemText(HMENU menu, int position)
    {
        WCHAR text[64] = {};
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 63;
        ::GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info);
        return Platform::WideToU16(text);
    }
};

// The loop runs for 17 * 30 + 30 = 540, which is seventeen periods of 30 and one more to spare,
// before anything is checked.
TEST_F(ProgramStageTest, AUnitPluggedWhileTheNoDevicePanelShowsGetsAMixerPanelWithin17Ticks)
{
    ASSERT_TRUE(StartProgram());
    ASSERT_NE(dynamic_cast<CCplPnlNoDev*>(ProgramStage().panel), nullptr);
    // The recorder takes only the two stage events named here. It joins the stage's device lists,
    // so it must leave them with LeaveAll before the stage goes away.
    EventRecorder stageEvents(0, EventBit(EV_UNIT_LIST_CHANGED) | EventBit(EV_CURRENT_UNIT_CHANGED));
    stageEvents.JoinStage(&ProgramStage().devices);

    machine_.Plug();
    Run(17 * 30 + 30);
    // The rescan fires the list change first (the no-device panel keeps its null unit), then the
    // current unit's change, which it refuses.
    std::vector<int> expected = {EV_UNIT_LIST_CHANGED, EV_CURRENT_UNIT_CHANGED};
    EXPECT_EQ(stageEvents.Ids(), expected);
    auto* panel = dynamic_cast<CCplPnl*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    // The new mixer panel binds to slot 0, the only unit plugged.
    EXPECT_EQ(panel->unit, &ProgramStage().devices.units[0]);
    // Two popups belong to the mixer's menu; menu 170, the no-device menu, has one, as the next
    // test checks.
    EXPECT_EQ(MenuPopups(), 2);
    EXPECT_EQ(ClientSize(View().GetSafeHwnd()).cx, 580);
    EXPECT_EQ(ClientSize(FrameWindow()).cy, 400);
    stageEvents.LeaveAll();
}

TEST_F(ProgramStageTest, TheLastUnitUnpluggedBringsTheNoDevicePanelAndMenu170Back)
{
    int unit = Plug();
    ASSERT_TRUE(StartProgram());
    // The only unit leaves, so the stage must fall back from the mixer panel to the no-device
    // panel.
    Unplug(unit);
    Run(60);
    EXPECT_NE(dynamic_cast<CCplPnlNoDev*>(ProgramStage().panel), nullptr);
    EXPECT_EQ(MenuPopups(), 1);
    EXPECT_EQ(ClientSize(FrameWindow()).cx, 580);
}

TEST_F(ProgramStageTest, SelectDeviceListsUnits1And3AndSwitchesWithoutANewPanel)
{
    Plug();
    // Three units are plugged and the second is unplugged, so units 1 and 3 remain in slots 0 and
    // 2.
    int second = Plug();
    Plug();
    Unplug(second);
    ASSERT_TRUE(StartProgram());
    // The pointer and the window handle are kept to prove later that switching units reuses the
    // same panel object and the same window.
    CCplPnlWnd* panel = ProgramStage().panel;
    HWND panelWindow = panel->GetSafeHwnd();

    // The submenu holds only the present units. Item IDs follow unit numbers, not positions, so
    // position 1 carries ID_SELECT_DEVICE_3.
    HMENU select = OpenSelectDevice();
    ASSERT_EQ(::GetMenuItemCount(select), 2);
    EXPECT_EQ(ItemText(select, 0), u"TALO-STATION");
    EXPECT_EQ(ItemText(select, 1), u"TALO-STATION (3)");
    EXPECT_EQ(::GetMenuItemID(select, 0), static_cast<UINT>(ID_SELECT_DEVICE_1));
    EXPECT_EQ(::GetMenuItemID(select, 1), static_cast<UINT>(ID_SELECT_DEVICE_3));
    // Only the current unit's item is checked; at start that is unit 1.
    EXPECT_NE(::GetMenuState(select, 0, MF_BYPOSITION) & MF_CHECKED, 0u);
    EXPECT_EQ(::GetMenuState(select, 1, MF_BYPOSITION) & MF_CHECKED, 0u);

    // The checked item changes nothing.
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_SELECT_DEVICE_1));
    Run(30);
    // currentUnit is a slot index, so unit 1 stays at 0 and unit 3 is 2.
    EXPECT_EQ(ProgramStage().devices.currentUnit, 0);
    // Unit 3 takes the same panel.
    ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_SELECT_DEVICE_3));
    Run(30);
    EXPECT_EQ(ProgramStage().devices.currentUnit, 2);
    EXPECT_EQ(ProgramStage().panel, panel);
    EXPECT_EQ(ProgramStage().panel->GetSafeHwnd(), panelWindow);
    // The cast is sound because this panel was a CCplPnl from the start. Its unit now points at
    // slot 2.
    EXPECT_EQ(static_cast<CCplPnl*>(panel)->unit, &ProgramStage().devices.units[2]);

    // Opened again, the submenu is rebuilt through its new first item with unit 3 checked.
    select = OpenSelectDevice();
    ASSERT_EQ(::GetMenuItemCount(select), 2);
    EXPECT_EQ(::GetMenuState(select, 0, MF_BYPOSITION) & MF_CHECKED, 0u);
    EXPECT_NE(::GetMenuState(select, 1, MF_BYPOSITION) & MF_CHECKED, 0u);
    // A unit that is absent cannot be chosen.
    ::SendMessageW(FrameWindow(), WM_COMMAND, ID_SELECT_DEVICE_2, 0);
    EXPECT_EQ(ProgramStage().devices.currentUnit, 2);
}

TEST_F(ProgramStageTest, TheCurrentUnitUnpluggedWithAnotherPresentRebindsThePanel)
{
    int first = Plug();
    Plug();
    ASSERT_TRUE(StartProgram());
    auto* panel = dynamic_cast<CCplPnl*>(ProgramStage().panel);
    ASSERT_NE(panel, nullptr);
    HWND panelWindow = panel->GetSafeHwnd();
    HWND knobWindow = panel->mixer[0].GetSafeHwnd();
    // The current unit in slot 0 leaves while slot 1 stays.
    Unplug(first);
    Run(60);
    EXPECT_EQ(ProgramStage().devices.currentUnit, 1);
    EXPECT_EQ(ProgramStage().panel, panel);
    EXPECT_EQ(panel->GetSafeHwnd(), panelWindow);
    // The knob's window survives the rebind, so the panel is re-bound and not rebuilt.
    EXPECT_EQ(panel->mixer[0].GetSafeHwnd(), knobWindow);
    EXPECT_EQ(panel->unit, &ProgramStage().devices.units[1]);
    EXPECT_EQ(MenuPopups(), 2);
}

TEST_F(ProgramStageTest, InitializeAsksAndSendsOnlyForTheUnitItAskedAbout)
{
    struct Case
    {
        const char* what;
        int answer;
        bool switchMeanwhile; // another unit is chosen while the box is open
        bool sent;
    };
    const Case cases[] = {
        {"OK", IDOK, false, true},
        {"Cancel", IDCANCEL, false, false},
        {"OK after the unit changed", IDOK, true, false},
    };
    // Memory(unit) is the first unit. Each case first selects it again, because the third case
    // switches away from it.
    int unit = Plug();
    Plug();
    ASSERT_TRUE(StartProgram());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_SELECT_DEVICE_1));
        Run(30);
        Platform::HostClearModalRecords();
        // A value away from the factory's, which INITIALIZE brings back.
        ASSERT_TRUE(Memory(unit).TurnKnob(Sim::ParamField::Sens0, 99));
        Run(60);
        if (c.switchMeanwhile) {
            // Handled by the box's own message loop.
            ::PostMessageW(FrameWindow(), WM_COMMAND, ID_SELECT_DEVICE_2, 0);
        }
        // The answer is queued before the command because the box opens inside the command.
        Platform::HostScriptAnswer("MessageBox", c.answer, u"", 30);
        ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_INITIALIZE));
        Run(60);
        auto records = Platform::HostModalRecords();
        // Each case must raise exactly one box, the confirmation; any extra box or message would
        // change the count.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, u"OK to initialize the current settings?");
        EXPECT_EQ(records[0].flags & MB_TYPEMASK, static_cast<UINT>(MB_OKCANCEL));
        EXPECT_EQ(Memory(unit).Value(Sim::ParamField::Sens0) != 99u, c.sent);
    }
}

TEST_F(ProgramStageTest, InitializeWithoutAUnitAsksNothing)
{
    // The program starts with no unit plugged, so the no-device panel shows.
    ASSERT_TRUE(StartProgram());
    Platform::HostClearModalRecords();
    // Menu 170 has no such item; the command alone (an unscripted box would fail the test).
    ::SendMessageW(FrameWindow(), WM_COMMAND, ID_INITIALIZE, 0);
    // HostModalRecords stays empty, so no box was shown at all.
    EXPECT_TRUE(Platform::HostModalRecords().empty());
}

TEST_F(ProgramStageTest, ShowReadmeIsEnabledOnlyWhileTheReadmeFileExists)
{
    struct Case
    {
        const char* what;
        const char* folder;   // null: no product key
        const char16_t* file; // put on the machine's disk, or null
        bool enabled;
    };
    // The cases share the machine's disk. Files added are never removed, so "file missing" must
    // come before "file present" in the same folder, and the folder case uses a separate
    // directory.
    const Case cases[] = {
        {"no product key", nullptr, nullptr, false},
        {"empty folder value", "", nullptr, false},
        {"file missing", "C:\\Program Files\\Varnel\\Docs", nullptr, false},
        {"file present", "C:\\Program Files\\Varnel\\Docs",
         u"C:\\Program Files\\Varnel\\Docs\\Readme\\Readme_EN.htm", true},
        {"path names a folder", "C:\\Program Files\\Varnel\\Dir",
         u"C:\\Program Files\\Varnel\\Dir\\Readme\\Readme_EN.htm\\inner.txt", false},
    };
    ASSERT_TRUE(StartProgram());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is deleted each round so that a folder value from the case before does not carry
        // over.
        Platform::DeleteRegistryKey(ProductKey());
        if (c.folder != nullptr) {
            // The empty value name sets the key's default value, which is where the folder is read
            // from.
            ASSERT_TRUE(Platform::SetRegistryString(ProductKey(), "", c.folder));
        }
        if (c.file != nullptr) {
            Platform::AddMachineFile(c.file);
        }
        // The Driver popup is position 0 of the menu bar. Its enabled state is read by command ID
        // only after WM_INITMENUPOPUP has updated it.
        HMENU driver = ::GetSubMenu(::GetMenu(FrameWindow()), 0);
        ::SendMessageW(FrameWindow(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(driver), 0);
        EXPECT_EQ((::GetMenuState(driver, ID_SHOW_README, MF_BYCOMMAND) & MF_GRAYED) == 0, c.enabled);

        Platform::HostClearModalRecords();
        ::SendMessageW(FrameWindow(), WM_COMMAND, ID_SHOW_README, 0);
        auto records = Platform::HostModalRecords();
        if (c.enabled) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].kind, "ShellExecute");
            // The recorded path is the full Readme path that the case put on disk.
            EXPECT_EQ(records[0].path, c.file);
        } else {
            // For "path names a folder", Readme_EN.htm exists only as a directory above inner.txt,
            // so nothing is opened.
            EXPECT_TRUE(records.empty());
        }
    }
}

} // namespace
} // namespace PanelTest
