// A unit pulled out while the user is in the middle of something at the running program: a knob
// drag, the Device Settings dialog, a context menu or the rate popup, a settings file's dialog.
// Units are plugged and pulled on the machine while the program handles its messages, and the
// steps inside a nested loop are played by a thread timer of the UI thread.
#include "DrvProp3/CplFile.h"
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/DevSettingDlg.h"
#include "DrvProp3/NoDevicePanel.h"
#include "DrvProp3/resource.h"
#include "ModalScript.h"
#include "Platform/Win32/UserModeHost.h"
#include "ShellFixture.h"

#include <string>
#include <vector>

namespace PanelTest {
namespace {

class ProgramUnitPulled : public ShellFixture
{
protected:
    CCplPnl* MixerPanel() { return dynamic_cast<CCplPnl*>(ProgramStage().panel); }
    UnitRecord* Slot(int i) { return &ProgramStage().devices.units[i]; }
    // Plays the steps while `act` lets the program handle its messages (and the loops it opens).
    static void Play(std::vector<ModalScript::Step> steps, const std::function<void()>& act)
    {
        ModalScript script(std::move(steps));
        script.Play([&] {
            act();
            return INT_PTR{0};
        });
    }
    // Ends the program and takes the WM_QUIT of its frame off the queue, so that the modal loops
    // of the program started next run.
    void EndThisProgram()
    {
        EndProgram();
        MSG quit;
        while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
};

// A drag belongs to the unit it started on: that unit pulled out between two mouse moves moves
// the panel to the next unit, and the drag's later moves send nothing there.
TEST_F(ProgramUnitPulled, AKnobDragEndsWhenThePanelMovesToAnotherUnit)
{
    struct Case
    {
        const char* what;
        CCtrlWnd& (*knob)(CCplPnl&);
        Sim::ParamField field;
        uint32_t dragged; // at the unit the drag starts on
        uint32_t next;    // at the unit the panel moves to; also the knob's position then
    };
    const Case cases[] = {
        {"mixer level (-INF is position 0)", [](CCplPnl& p) -> CCtrlWnd& { return p.mixer[0]; },
         Sim::ParamField::MixerLevel0, 0x200000, 0},
        {"sensitivity", [](CCplPnl& p) -> CCtrlWnd& { return p.preAmp[0].sens; }, Sim::ParamField::Sens0, 60,
         10},
        {"compressor threshold", [](CCplPnl& p) -> CCtrlWnd& { return p.compStrip[0].threshold; },
         Sim::ParamField::Threshold0, 20, 5},
    };
    // Case i drags on unit i and pulls it; the panel moves to unit i + 1.
    int units[4];
    for (int& unit : units) {
        unit = Plug();
    }
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(Memory(units[i]).TurnKnob(cases[i].field, cases[i].dragged));
        ASSERT_TRUE(Memory(units[i + 1]).TurnKnob(cases[i].field, cases[i].next));
    }
    ASSERT_TRUE(StartProgram());
    Run(100);
    for (int i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        CCplPnl* panel = MixerPanel();
        ASSERT_NE(panel, nullptr);
        ASSERT_EQ(panel->unit, Slot(i));
        CCtrlWnd& knob = c.knob(*panel);
        POINT centre = Platform::HostCentreOf(knob.GetSafeHwnd());
        Platform::HostMouseMove(centre);
        Platform::HostMouseButton(VK_LBUTTON, true);
        Platform::HostMouseMove(POINT{centre.x, centre.y - 12}, MK_LBUTTON);
        Run(30);
        ASSERT_NE(Memory(units[i]).Value(c.field), c.dragged) << "the drag reached its own unit";

        Unplug(units[i]);
        Run(60);
        ASSERT_EQ(panel->unit, Slot(i + 1)) << "the same panel on the next unit";
        EXPECT_NE(::GetCapture(), knob.GetSafeHwnd()) << "the drag ended with the move";
        Platform::HostMouseMove(POINT{centre.x, centre.y - 24}, MK_LBUTTON);
        Run(30);
        Platform::HostMouseButton(VK_LBUTTON, false);
        Run(60);
        EXPECT_EQ(Memory(units[i + 1]).Value(c.field), c.next) << "the next unit's value untouched";
        EXPECT_EQ(knob.position, static_cast<int>(c.next)) << "the knob shows the next unit's value";
    }
}

// Device Settings belongs to the unit it was opened for: the panel moved to another unit ends
// it. When the last unit goes it stays open (its requests fail silently), and the panel whose
// command handler runs it is still a whole object, its window gone, until the dialog ends.
TEST_F(ProgramUnitPulled, DeviceSettingsEndsWhenThePanelMovesToAnotherUnit)
{
    struct Case
    {
        const char* what;
        int units;
        bool staysOpen;
    };
    const Case cases[] = {
        {"another unit present", 2, false},
        {"the last unit", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> plugged;
        for (int k = 0; k < c.units; ++k) {
            plugged.push_back(Plug());
        }
        ASSERT_TRUE(StartProgram());
        CCplPnl* panel = MixerPanel();
        ASSERT_NE(panel, nullptr);
        bool openLater = false;
        UnitRecord* dialogUnit = nullptr;
        Play({{20, [&] { Unplug(plugged[0]); }},
              {300,
               [&] {
                   HWND dialog = Platform::HostFindWindow(nullptr, u"Device Settings");
                   if (dialog == nullptr) {
                       return;
                   }
                   openLater = true;
                   dialogUnit = dynamic_cast<CDlgDevSetting&>(*CWnd::FromHandlePermanent(dialog)).unit;
                   EXPECT_EQ(panel->GetSafeHwnd() != nullptr, c.units > 1)
                       << "the panel that runs the dialog, whole, on the next unit or without a window";
                   ::SendMessageW(dialog, WM_COMMAND, IDOK, 0);
               }}},
             [&] {
                 // The command is posted as the menu closes; the dialog runs in its handler.
                 ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), ID_DEVICE_SETTINGS));
                 Run(400);
             });
        EXPECT_EQ(openLater, c.staysOpen) << "the dialog was still open, on the unit in slot "
                                          << (dialogUnit != nullptr ? dialogUnit->index : -1);
        if (c.units > 1) {
            EXPECT_EQ(MixerPanel(), panel);
            EXPECT_EQ(panel->unit, Slot(1));
        } else {
            EXPECT_NE(dynamic_cast<CCplPnlNoDev*>(ProgramStage().panel), nullptr);
        }
        EXPECT_TRUE(ProgramStage().retiredPanels.IsEmpty()) << "a panel given up is freed once let go";
        EndThisProgram();
        for (size_t k = 1; k < plugged.size(); ++k) {
            Unplug(plugged[k]);
        }
        Run(60);
    }
}

// The last unit pulled out while a control's menu is open: the stage shows the no-device panel
// at once, and the control whose handler still runs (the vanished unit's message after a context
// menu, or the rate popup's own loop) stays a whole object until the handler returns.
TEST_F(ProgramUnitPulled, TheLastUnitPulledDuringAMenuLeavesItsControlWholeUntilTheMenuEnds)
{
    struct Case
    {
        const char* what;
        CWnd& (*control)(CCplPnl&);
        UINT button;
        UINT chosen;
        bool message; // "The device was disconnected." after the menu
    };
    const Case cases[] = {
        {"COMP's menu", [](CCplPnl& p) -> CWnd& { return p.compStrip[0].comp; }, VK_RBUTTON, ID_COMP_ON_ALL,
         true},
        {"the volume knob's menu", [](CCplPnl& p) -> CWnd& { return p.mixer[1]; }, VK_RBUTTON,
         ID_VOL_FIRST + 2, true},
        {"the rate popup", [](CCplPnl& p) -> CWnd& { return p.rateButton; }, VK_LBUTTON, ID_RATE_FIRST + 1,
         false},
    };
    int unit = Plug();
    ASSERT_TRUE(StartProgram());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCplPnl* panel = MixerPanel();
        ASSERT_NE(panel, nullptr);
        CWnd& control = c.control(*panel);
        POINT at = Platform::HostCentreOf(control.GetSafeHwnd());
        Platform::HostClearModalRecords();
        // A context menu runs 200 ms and its message 200 ms more; the rate popup's loop runs 400 ms
        // and handles the loss itself. The unit goes at once.
        Platform::HostScriptAnswer("TrackPopupMenu", static_cast<int>(c.chosen), u"", c.message ? 200 : 400);
        if (c.message) {
            Platform::HostScriptAnswer("MessageBox", IDOK, u"", 200);
        }
        bool looked = false;
        Play({{10, [&] { Unplug(unit); }},
              {300,
               [&] {
                   looked = true;
                   EXPECT_NE(dynamic_cast<CCplPnlNoDev*>(ProgramStage().panel), nullptr);
                   EXPECT_EQ(control.GetSafeHwnd(), nullptr) << "its window went with the panel";
               }}},
             [&] {
                 Platform::HostClick(at, c.button);
                 Run(600);
             });
        EXPECT_TRUE(looked);
        EXPECT_TRUE(ProgramStage().retiredPanels.IsEmpty()) << "freed once its handler returned";
        auto records = Platform::HostModalRecords();
        ASSERT_EQ(records.size(), c.message ? 2u : 1u);
        EXPECT_EQ(records[0].kind, "TrackPopupMenu");
        if (c.message) {
            EXPECT_EQ(records[1].text, u"Operation was canceled. The device was disconnected.");
        }
        EXPECT_TRUE(ProgramStage().devices.monitoring);
        EXPECT_EQ(MenuPopups(), 1) << "menu 170";
        // The unit back: the rescan brings a mixer panel for the next case.
        unit = Plug();
        Run(600);
    }
}

// The rate popup's choice goes to the unit the panel shows when the user makes it: the unit the
// popup opened for pulled out meanwhile (and perhaps plugged again, into its old slot) moves the
// panel to the next unit, which takes the rate.
TEST_F(ProgramUnitPulled, TheRateChosenGoesToTheUnitShownWhenThePopupCloses)
{
    for (bool comesBack : {false, true}) {
        SCOPED_TRACE(comesBack ? "the first unit pulled and plugged again" : "the first unit pulled");
        int first = Plug();
        int second = Plug();
        ASSERT_TRUE(StartProgram());
        const UnitPathTable& paths = ProgramStage().pathTable;
        ASSERT_TRUE(UnitSetRate(&paths[1], 48000));
        Run(300);
        ASSERT_EQ(UnitGetRate(&paths[1]), 48000);
        CCplPnl* panel = MixerPanel();
        ASSERT_NE(panel, nullptr);
        POINT at = Platform::HostCentreOf(panel->rateButton.GetSafeHwnd());
        Platform::HostClearModalRecords();
        // Open long enough for the rescan to find a unit plugged again.
        Platform::HostScriptAnswer("TrackPopupMenu", static_cast<int>(ID_RATE_FIRST + 2), u"", 1500);
        int back = -1;
        std::vector<ModalScript::Step> steps = {{10, [&] { Unplug(first); }}};
        if (comesBack) {
            steps.push_back({200, [&] { back = machine_.Plug(); }});
        }
        Play(steps, [&] {
            Platform::HostClick(at);
            Run(1600);
        });
        ASSERT_EQ(MixerPanel(), panel);
        ASSERT_EQ(panel->unit, Slot(1)) << "the panel moved to the second unit while the popup was open";
        ASSERT_EQ(Slot(0)->present != 0, comesBack);
        ASSERT_EQ(Platform::HostModalRecords().size(), 1u) << "the popup, and no message";
        Run(300);
        EXPECT_EQ(UnitGetRate(&paths[1]), 96000) << "the choice reached the unit shown";
        if (comesBack) {
            EXPECT_NE(UnitGetRate(&paths[0]), 96000) << "not the unit back in the first slot";
        }
        EndThisProgram();
        Unplug(second);
        if (back >= 0) {
            Unplug(back);
        }
        Run(60);
    }
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A settings file goes with the unit the panel shows when the user confirms the file dialog: the
// unit current before it may have gone, and even come back, while the dialog ran its own loop.
TEST_F(ProgramUnitPulled, ASettingsFileGoesWithTheUnitShownWhenItsDialogCloses)
{
    struct Case
    {
        const char* what;
        bool load;
        bool firstComesBack;
    };
    const Case cases[] = {
        {"load, the first unit pulled and plugged again", true, true},
        {"load, the first unit pulled", true, false},
        {"save, the first unit pulled", false, false},
    };
    const std::u16string file = u"C:\\Users\\Panel\\Documents\\mixer.talo";
    const WCHAR* const path = L"C:\\Users\\Panel\\Documents\\mixer.talo";
    Platform::AddMachineFolder(u"C:\\Users\\Panel\\Documents");
    constexpr uint32_t kFileLevel = 1051065; // -6 dB: the level in the file to load
    constexpr uint32_t kShownLevel = 0;      // -INF: at the unit the panel moves to
    constexpr size_t kLevelOffset = 112;     // mixer level 0 in the file
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int first = Plug();
        int second = Plug();
        ASSERT_TRUE(Memory(second).TurnKnob(Sim::ParamField::MixerLevel0, kShownLevel));
        ASSERT_TRUE(StartProgram());
        Platform::RemoveMachineFile(file);
        if (c.load) {
            // The file to load: saved from the first unit at the file's level.
            ASSERT_TRUE(Memory(first).TurnKnob(Sim::ParamField::MixerLevel0, kFileLevel));
            Run(60);
            CCplFile saver;
            ASSERT_TRUE(saver.Save(path, Slot(0)));
        }
        Platform::HostClearModalRecords();
        Platform::HostScriptAnswer(c.load ? "GetOpenFileName" : "GetSaveFileName", IDOK, file, 1500);
        int back = -1;
        std::vector<ModalScript::Step> steps = {{20, [&] { Unplug(first); }}};
        if (c.firstComesBack) {
            steps.push_back({200, [&] { back = machine_.Plug(); }});
        }
        Play(steps, [&] {
            ASSERT_TRUE(Platform::HostChooseMenuCommand(FrameWindow(), c.load ? ID_FILE_LOAD : ID_FILE_SAVE));
            Run(1600);
        });
        ASSERT_EQ(ProgramStage().devices.CurrentRecord(), Slot(1)) << "the panel shows the second unit";
        ASSERT_EQ(Slot(0)->present != 0, c.firstComesBack);
        EXPECT_EQ(Platform::HostModalRecords().size(), 1u) << "the file dialog and no failure message";
        if (c.load) {
            EXPECT_EQ(Memory(second).Value(Sim::ParamField::MixerLevel0), kFileLevel)
                << "loaded into the unit shown";
            if (back >= 0) {
                EXPECT_NE(Memory(back).Value(Sim::ParamField::MixerLevel0), kFileLevel)
                    << "not into the unit back in the first slot";
            }
        } else {
            auto bytes = Platform::ReadMachineFile(file);
            ASSERT_TRUE(bytes.has_value());
            ASSERT_EQ(bytes->size(), 124u);
            EXPECT_EQ(Le32(*bytes, kLevelOffset), kShownLevel) << "saved from the unit shown";
        }
        EndThisProgram();
        Unplug(second);
        if (back >= 0) {
            Unplug(back);
        }
        Run(60);
    }
}

} // namespace
} // namespace PanelTest
