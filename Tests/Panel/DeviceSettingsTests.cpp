// The Device Settings dialog on the panel machine: opening from the unit's copy, the DIGITAL OUT
// list following the device and sending the user's choice, the margin's up-down control and edit
// box, radio buttons clicked again, arrow keys on radio buttons, the version texts, and the mixer
// panel's command that runs the dialog.
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/DevSettingDlg.h"
#include "DrvProp3/resource.h"
#include "PanelFixture.h"

#include <filesystem>
#include <string>

namespace PanelTest {
namespace {

std::u16string TextOf(HWND window)
{
    return Platform::HostWindowText(window);
}

class DeviceSettings : public PanelFixture
{
protected:
    // Each test has one plugged unit, a running device thread and slot 0 as the current unit. The
    // dialog is opened by the tests themselves.
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices(true);
        Run(100);
        Devices().currentUnit = 0;
    }
    void TearDown() override
    {
        if (dialog_ != nullptr && dialog_->m_hWnd != nullptr) {
            dialog_->DestroyWindow();
        }
        dialog_.reset();
        PanelFixture::TearDown();
    }
    // The dialog as a window of the test stage (modeless, so the test can act on it).
    CDlgDevSetting& Open()
    {
        // Each call replaces any earlier dialog object. The reference returned stays valid until
        // the next Open() or TearDown.
        dialog_ = std::make_unique<CDlgDevSetting>(&Record(0), &Stage());
        EXPECT_TRUE(dialog_->Create(CDlgDevSetting::IDD, &Stage()));
        // A dialog created modelessly from this template stays hidden unless shown explicitly.
        dialog_->ShowWindow(SW_SHOW); // DoModal shows it; a template made modeless stays hidden
        Run(60);
        return *dialog_;
    }
    HWND Item(int id) { return ::GetDlgItem(dialog_->m_hWnd, id); }
    uint32_t At(const char* name) { return Memory(unit_).Value(name).value(); }
    uint64_t Messages() { return Memory(unit_).Counters().messages; }
    // The up arrow of the up-down control (its upper half).
    void ClickUp()
    {
        RECT r = {};
        ::GetWindowRect(Item(IDC_MARGIN_SPIN), &r);
        // The click point is at the horizontal centre, a quarter of the height below the top,
        // which falls in the up arrow's half.
        Platform::HostClick(POINT{(r.left + r.right) / 2, r.top + (r.bottom - r.top) / 4});
        Run(60);
    }

    int unit_ = 0;
    std::unique_ptr<CDlgDevSetting> dialog_;
};

TEST_F(DeviceSettings, OpensWithTheUnitsValuesAndTexts)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalOutSource", 2));
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalInAuto", 0));
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensAuto", 1));
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensMargin", 6));
    // The first value becomes the BIOS text and the second the main version text, as the checks
    // below show.
    Memory(unit_).SetVersions(0x00100020, 0x01020003);
    Run(100);
    CDlgDevSetting& d = Open();
    EXPECT_EQ(TextOf(d.m_hWnd), u"Device Settings");
    EXPECT_EQ(d.digitalOut.GetCurSel(), 2);
    CString item;
    d.digitalOut.GetLBText(2, item);
    EXPECT_EQ(TextOf(Item(IDC_DIGITAL_OUT)), u"WAVE OUT 3-4");
    EXPECT_EQ(Platform::HostGetWindowState(Item(IDC_DIGITAL_IN_OFF)).check, BST_CHECKED);
    EXPECT_EQ(Platform::HostGetWindowState(Item(IDC_DIGITAL_IN_AUTO)).check, BST_UNCHECKED);
    EXPECT_EQ(Platform::HostGetWindowState(Item(IDC_AUTO_SENS_AUTO)).check, BST_CHECKED);
    // The margin's edit text is the negated spin position padded to three characters: 6 gives "
    // -6", 12 gives "-12", and 0 gives "  0".
    EXPECT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u" -6");
    EXPECT_EQ(d.marginSpin.GetPos(), 6);
    EXPECT_EQ(TextOf(Item(IDC_VERSION_MAIN)), u"1.02 (0003)");
    EXPECT_EQ(TextOf(Item(IDC_VERSION_BIOS)), u"0.16 (0020)");
    EXPECT_EQ(TextOf(Item(IDC_LABEL_MARGIN)), u"Margin [dB] :");
    std::filesystem::create_directories(PANEL_GALLERY_DIR);
    EXPECT_TRUE(Platform::HostSaveWindowPng(d.m_hWnd,
                                            std::string(PANEL_GALLERY_DIR) + "/dialog-device-settings.png"));
}

TEST_F(DeviceSettings, VersionTextTable)
{
    struct Case
    {
        uint32_t value;
        std::u16string text;
    };
    // The top byte is printed in decimal, the next byte in decimal with at least two digits, and
    // the low 16 bits as four uppercase hex digits. For example, 0xFF63ABCD gives 255, 0x63 = 99,
    // and ABCD.
    const Case cases[] = {
        {0x01020003, u"1.02 (0003)"},
        {0, u"0.00 (0000)"},
        {0xFF63ABCD, u"255.99 (ABCD)"},
        {0x0A640001, u"10.100 (0001)"}, // a minor part above 99 shows all its digits
    };
    for (const Case& c : cases) {
        CString text = CDlgDevSetting::VersionText(c.value);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.GetString())), c.text);
    }
}

TEST_F(DeviceSettings, TheListFollowsTheDeviceAndSendsTheUsersChoice)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalOutSource", 2));
    Run(100);
    CDlgDevSetting& d = Open();
    ASSERT_EQ(d.digitalOut.GetCurSel(), 2);
    // This change is reported by the unit, not made by the user. The list and its selection field
    // must both follow it.
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalOutSource", 0)); // a report while the dialog is open
    Run(100);
    EXPECT_EQ(d.digitalOut.GetCurSel(), 0) << "DIRECT MIX";
    EXPECT_EQ(d.digitalOut.selection, 0);
    // The user moves the closed list down one item with the keyboard.
    d.digitalOut.SetFocus();
    // On a closed list, the down key moves the selection by one item. This sends 1 to the unit and
    // stores it in the copy.
    Platform::HostKey(VK_DOWN, true);
    Platform::HostKey(VK_DOWN, false);
    Run(100);
    EXPECT_EQ(d.digitalOut.GetCurSel(), 1);
    EXPECT_EQ(At("digitalOutSource"), 1u);
    EXPECT_EQ(Record(0).state.digitalOutSource, 1u);
}

// The user's choice becomes what the controls show: the unit going back to the value the dialog
// opened with (its front panel, another program) is a change they follow.
TEST_F(DeviceSettings, TheUnitGoingBackToTheOpeningValueAfterTheUsersChoiceIsFollowed)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalOutSource", 0));
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensMargin", 12));
    Run(100);
    CDlgDevSetting& d = Open();
    ASSERT_EQ(TextOf(Item(IDC_DIGITAL_OUT)), u"DIRECT MIX");
    d.digitalOut.SetFocus();
    // Two down presses move from DIRECT MIX (0) to item 2, and the up arrow then moves the margin
    // from 12 to 11.
    for (int i = 0; i < 2; ++i) {
        Platform::HostKey(VK_DOWN, true);
        Platform::HostKey(VK_DOWN, false);
    }
    ClickUp();
    Run(100);
    ASSERT_EQ(TextOf(Item(IDC_DIGITAL_OUT)), u"WAVE OUT 3-4");
    ASSERT_EQ(At("digitalOutSource"), 2u);
    ASSERT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u"-11");

    // The unit returns to exactly the values the dialog opened with. The controls follow, so the
    // dialog compares reports against the user's latest choice, not the opening value.
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalOutSource", 0));
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensMargin", 12));
    Run(100);
    EXPECT_EQ(Record(0).state.digitalOutSource, 0u);
    EXPECT_EQ(TextOf(Item(IDC_DIGITAL_OUT)), u"DIRECT MIX");
    EXPECT_EQ(d.digitalOut.GetCurSel(), 0);
    EXPECT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u"-12");
    EXPECT_EQ(d.marginSpin.GetPos(), 12);
}

TEST_F(DeviceSettings, TheMarginsUpArrowLowersItAndTheTextFollows)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensMargin", 12));
    Run(100);
    CDlgDevSetting& d = Open();
    EXPECT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u"-12");
    // Spin position 12 is the lowest margin. The up arrow lowers the position, which raises the
    // margin toward 0.
    EXPECT_EQ(d.marginSpin.GetPos(), 12) << "the lower bound";
    EventRecorder recorder(EventBit(EV_SYSTEM), 0);
    recorder.BindUnit(&Record(0));
    uint64_t messages = Messages();
    ClickUp();
    EXPECT_EQ(At("autoSensMargin"), 11u);
    EXPECT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u"-11");
    EXPECT_EQ(Messages() - messages, 1u) << "one request: the release's SB_ENDSCROLL sends nothing";
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.front().id, EV_SYSTEM) << "fired by the control, then again by the unit's echo";
    recorder.LeaveAll();
    // From 11, eleven clicks reach 0. The twelfth shows that the position stays at 0.
    for (int i = 0; i < 12; ++i) {
        ClickUp();
    }
    EXPECT_EQ(At("autoSensMargin"), 0u) << "stops at the upper bound";
    EXPECT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u"  0");
    // A change at the unit reaches both.
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensMargin", 4));
    Run(100);
    EXPECT_EQ(TextOf(Item(IDC_MARGIN_EDIT)), u" -4");
    EXPECT_EQ(d.marginSpin.GetPos(), 4);
}

TEST_F(DeviceSettings, RadioClicksSendEvenWhenTheChoiceStays)
{
    // AUTO and MANUAL start out chosen, so the first and third cases click a radio button that is
    // already checked.
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalInAuto", 1));
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensAuto", 0));
    Run(100);
    Open();
    struct Case
    {
        int id;
        const char* field;
        uint32_t value;
    };
    const Case cases[] = {
        {IDC_DIGITAL_IN_AUTO, "digitalInAuto", 1}, // the chosen one, clicked again
        {IDC_DIGITAL_IN_OFF, "digitalInAuto", 0},
        {IDC_AUTO_SENS_MANUAL, "autoSensAuto", 0}, // again
        {IDC_AUTO_SENS_AUTO, "autoSensAuto", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        uint64_t messages = Messages();
        Platform::HostClick(Platform::HostCentreOf(Item(c.id)));
        Run(100);
        // Each click sends exactly one request, including a click that leaves the choice
        // unchanged.
        EXPECT_EQ(Messages() - messages, 1u) << "one request";
        EXPECT_EQ(At(c.field), c.value);
        EXPECT_EQ(Platform::HostGetWindowState(Item(c.id)).check, BST_CHECKED);
    }
}

TEST_F(DeviceSettings, ArrowKeysOnARadioButtonChangeNothing)
{
    Open();
    for (int id : {IDC_DIGITAL_IN_AUTO, IDC_DIGITAL_IN_OFF, IDC_AUTO_SENS_AUTO, IDC_AUTO_SENS_MANUAL}) {
        SCOPED_TRACE(id);
        ::SetFocus(Item(id));
        Run(30);
        // The group is found from the ID of its first button, and the second is taken as that ID +
        // 1. This relies on consecutive resource IDs.
        int group =
            id == IDC_DIGITAL_IN_AUTO || id == IDC_DIGITAL_IN_OFF ? IDC_DIGITAL_IN_AUTO : IDC_AUTO_SENS_AUTO;
        // The check states are recorded before the keys, so the checks after them prove that no
        // arrow key moved the choice.
        int checks[2] = {Platform::HostGetWindowState(Item(group)).check,
                         Platform::HostGetWindowState(Item(group + 1)).check};
        uint64_t messages = Messages();
        for (UINT key : {VK_RIGHT, VK_DOWN, VK_LEFT, VK_UP}) {
            Platform::HostKey(key, true);
            Platform::HostKey(key, false);
        }
        Run(100);
        EXPECT_EQ(Messages(), messages);
        EXPECT_EQ(::GetFocus(), Item(id)) << "the focus stays";
        EXPECT_EQ(Platform::HostGetWindowState(Item(group)).check, checks[0]);
        EXPECT_EQ(Platform::HostGetWindowState(Item(group + 1)).check, checks[1]);
    }
}

TEST_F(DeviceSettings, AnUnpluggedUnitLeavesTheDialogOpenAndSilent)
{
    CDlgDevSetting& d = Open();
    // The wait of 200 ms lets the device thread and the UI see the loss before the clicks below.
    Unplug(unit_);
    Run(200);
    Platform::HostClearModalRecords();
    // The radio click and the up arrow after the unplug must raise no message box. The copy still
    // records the new digital-in choice.
    Platform::HostClick(Platform::HostCentreOf(Item(IDC_DIGITAL_IN_OFF)));
    ClickUp();
    Run(100);
    EXPECT_TRUE(::IsWindow(d.m_hWnd));
    EXPECT_TRUE(Platform::HostModalRecords().empty()) << "no message";
    EXPECT_EQ(Record(0).state.digitalInAuto, 0u) << "the copy took it";
}

TEST_F(DeviceSettings, DestroyingTheDialogLeavesNoEntryInTheLists)
{
    CDlgDevSetting& d = Open();
    d.DestroyWindow();
    // Destruction clears each control's unit pointer, which is how the controls leave the unit's
    // event lists.
    EXPECT_EQ(d.digitalOut.unit, nullptr);
    EXPECT_EQ(d.marginSpin.unit, nullptr);
    EXPECT_EQ(d.marginEdit.unit, nullptr);
    // An event after the dialog went reaches nothing of it.
    FireEvent(Record(0).eventLists, EV_ALL_PARAMS);
    FireEvent(Record(0).eventLists, EV_SYSTEM);
}

// The mixer panel's command 32880 runs the dialog modally for the panel's unit.
UnitRecord* gDialogUnit = nullptr;
bool gDialogModal = false;

// The dialog is found by its title, and its MFC object is fetched to read the unit it was opened
// for. Modality is judged from a disabled parent or owner. The callback then closes the dialog
// with IDOK.
void CALLBACK CloseDeviceSettings(HWND, UINT, UINT_PTR id, DWORD)
{
    ::KillTimer(nullptr, id);
    HWND dialog = Platform::HostFindWindow(nullptr, u"Device Settings");
    if (dialog != nullptr) {
        auto* open = dynamic_cast<CDlgDevSetting*>(CWnd::FromHandlePermanent(dialog));
        gDialogUnit = open != nullptr ? open->digitalOut.unit : nullptr;
        gDialogModal = !::IsWindowEnabled(::GetAncestor(dialog, GA_PARENT)) ||
                       !::IsWindowEnabled(::GetWindow(dialog, GW_OWNER));
        ::SendMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
}

TEST_F(DeviceSettings, ThePanelsCommandRunsItModally)
{
    // The panel is built the same way as in PanelMenus, but lives on the stack, so this test
    // destroys its window itself.
    CCplPnl panel;
    panel.AttachUnit(&Record(0));
    ASSERT_TRUE(panel.LoadBackground());
    SIZE s = panel.GetSize();
    ASSERT_TRUE(panel.CreateChild(512, RECT{0, 0, s.cx, s.cy}, &Stage(), TRUE));
    panel.unitPaths = paths_;
    ASSERT_TRUE(panel.CreateControls());
    Run(100); // the panel's own metering requests reach the unit first
    uint64_t messages = Messages();
    ::SetTimer(nullptr, 0, 100, CloseDeviceSettings);
    panel.SendMessage(WM_COMMAND, ID_DEVICE_SETTINGS, 0);
    EXPECT_EQ(gDialogUnit, &Record(0)) << "open for the panel's unit";
    EXPECT_TRUE(gDialogModal) << "its owner disabled";
    EXPECT_EQ(Platform::HostFindWindow(nullptr, u"Device Settings"), nullptr) << "closed by OK";
    EXPECT_EQ(Messages(), messages) << "OK sends nothing";
    panel.DestroyWindow();
}

} // namespace
} // namespace PanelTest
