// The mixer panel's context menus and the sample-rate popup on the panel machine: menu 132's
// submenus opened by right clicks, the all-channel commands reaching both channels at the unit
// with their events, the level presets for one knob and all three, the unit unplugged while a
// menu is open, and the rate popup's items, check mark and choice.
#include "DrvProp3/ContextMenus.h"
#include "DrvProp3/CplPanel.h"
#include "DrvProp3/VolumeTaper.h"
#include "DrvProp3/resource.h"
#include "PanelFixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace PanelTest {
namespace {

class PanelMenus : public PanelFixture
{
protected:
    // Each test starts with one plugged unit whose device thread is running, and a mixer panel for
    // slot 0 built on the test stage. The order matters: the unit must be plugged and the devices
    // started before the panel attaches to Record(0) and creates its controls.
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        // These are the eight meter levels of the simulated unit, with only the last two non-zero,
        // at the 16383 a fresh record also holds.
        Memory(unit_).SetLevels({0, 0, 0, 0, 0, 0, 16383, 16383});
        StartDevices(true);
        Run(100);
        // This makes slot 0 the current unit. UnitLostDuringMenu expects it to become -1 once the
        // loss is handled.
        Devices().currentUnit = 0;
        mixer_ = std::make_unique<CCplPnl>();
        mixer_->AttachUnit(&Record(0));
        ASSERT_TRUE(mixer_->LoadBackground());
        SIZE s = mixer_->GetSize();
        // The panel is created as child 512 and sized to its background bitmap. Its controls' IDs
        // are counted from this value, so the rate button becomes 512 + 30.
        ASSERT_TRUE(mixer_->CreateChild(512, RECT{0, 0, s.cx, s.cy}, &Stage(), TRUE));
        // The rate popup reads and sets the rate through these paths. Without them, RatePopup
        // would address no unit.
        mixer_->unitPaths = paths_;
        ASSERT_TRUE(mixer_->CreateControls());
        Run(60);
        // The records are cleared after setup, so Menus() and HostModalRecords() count only the
        // popups and message boxes that the test opens itself.
        Platform::HostClearModalRecords();
    }
    void TearDown() override
    {
        // If an ASSERT in SetUp stopped it before CreateChild, the panel object exists but has no
        // window.
        if (mixer_ != nullptr && mixer_->m_hWnd != nullptr) {
            mixer_->DestroyWindow();
        }
        mixer_.reset();
        PanelFixture::TearDown();
    }
    // Right-clicks the control with the popup answering `command`.
    void RightClick(CWnd& control, UINT command)
    {
        // The answer must be scripted before the click, because the popup takes it when it opens.
        // An answer of 0 closes the menu without a command.
        Platform::HostScriptAnswer("TrackPopupMenu", static_cast<int>(command));
        Platform::HostClick(Platform::HostCentreOf(control.GetSafeHwnd()), VK_RBUTTON);
        // This gives the click, the menu and any request it sends time to reach the simulated
        // unit.
        Run(60);
    }
    // This reads a named field of the simulated unit's memory. value() is taken without a check,
    // so the name must resolve.
    uint32_t At(const char* name) { return Memory(unit_).Value(name).value(); }
    // Only the popup-menu records are kept, in the order they opened, and message boxes are
    // dropped.
    std::vector<Platform::HostModalRecord> Menus()
    {
        std::vector<Platform::HostModalRecord> menus;
        for (auto& r : Platform::HostModalRecords()) {
            if (r.kind == "TrackPopupMenu") {
                menus.push_back(r);
            }
        }
        return menus;
    }
    // The string resource is converted through a cast that relies on the 16-bit wchar_t of the
    // Windows build.
    static std::u16string Text(UINT id)
    {
        CString s;
        s.LoadString(id);
        return std::u16string(reinterpret_cast<const char16_t*>(s.GetString()));
    }

    // This is the unit index returned by Plug(), used with Memory() and Unplug().
    int unit_ = 0;
    std::unique_ptr<CCplPnl> mixer_;
};

TEST_F(PanelMenus, SwitchCommandsSetBothChannelsAndRedrawTheirControls)
{
    CCplPnl& p = *mixer_;
    struct Case
    {
        const char* name;
        CWnd* control;
        UINT command;
        const char* field0;
        const char* field1;
        uint32_t value;
        int event;
        std::u16string firstItem;
    };
    // Each case names the right-clicked control, the command the popup returns, the two channel
    // fields that must both take the value, the one event expected, and the menu's first item. The
    // off cases still expect an "On All Ch." first item, so the menu's order does not depend on
    // the command chosen.
    const Case cases[] = {
        {"COMP on", &p.compStrip[1].comp, ID_COMP_ON_ALL, "compOn[0]", "compOn[1]", 1, EV_COMP,
         u"COMP On All Ch."},
        {"COMP off", &p.compStrip[0].comp, ID_COMP_OFF_ALL, "compOn[0]", "compOn[1]", 0, EV_COMP,
         u"COMP On All Ch."},
        {"PHASE on", &p.preAmp[0].phase, ID_PHASE_ON_ALL, "phase[0]", "phase[1]", 1, EV_PREAMP,
         u"PHASE On All Ch."},
        {"LO-CUT on", &p.preAmp[1].loCut, ID_LOCUT_ON_ALL, "loCut[0]", "loCut[1]", 1, EV_PREAMP,
         u"LO-CUT On All Ch."},
        {"LO-CUT off", &p.preAmp[1].loCut, ID_LOCUT_OFF_ALL, "loCut[0]", "loCut[1]", 0, EV_PREAMP,
         u"LO-CUT On All Ch."},
        {"sensitivity minimum", &p.preAmp[1].sens, ID_SENS_MIN_ALL, "sens[0]", "sens[1]", 0, EV_PREAMP,
         u"Minimum All Ch."},
    };
    // The two channels get different sensitivities, so the "Minimum All Ch." case visibly moves
    // both of them to 0.
    ASSERT_TRUE(Memory(unit_).TurnKnob("sens[0]", 30));
    ASSERT_TRUE(Memory(unit_).TurnKnob("sens[1]", 40));
    Run(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are cleared for each case, so every iteration must see exactly one popup.
        Platform::HostClearModalRecords();
        // The recorder listens only for the case's event bit. Its Ids() must be exactly one entry,
        // which means a single event for the all-channel command, not one per channel.
        EventRecorder recorder(EventBit(c.event), 0);
        recorder.BindUnit(&Record(0));
        RightClick(*c.control, c.command);
        auto menus = Menus();
        ASSERT_EQ(menus.size(), 1u);
        // Only a prefix is compared, because the recorded text holds the menu's later items as
        // well.
        EXPECT_EQ(menus[0].text.substr(0, c.firstItem.size()), c.firstItem);
        // With TPM_RETURNCMD the chosen command comes back as the popup's return value, and
        // TPM_NONOTIFY keeps the menu from sending notification messages while it tracks.
        EXPECT_EQ(menus[0].flags & (TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD),
                  static_cast<UINT>(TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD));
        POINT centre = Platform::HostCentreOf(c.control->GetSafeHwnd());
        // For a context menu the x coordinate is offset from the click point, but the y coordinate
        // is not.
        EXPECT_EQ(menus[0].at.x, centre.x + 5) << "5 pixels right of the cursor";
        EXPECT_EQ(menus[0].at.y, centre.y);
        EXPECT_EQ(menus[0].owner, Stage().GetSafeHwnd()) << "the control's top-level window";
        EXPECT_EQ(At(c.field0), c.value);
        EXPECT_EQ(At(c.field1), c.value);
        EXPECT_EQ(recorder.Ids(), std::vector<int>{c.event});
        // The recorder is taken out of the unit's event lists before it goes out of scope at the
        // end of the iteration.
        recorder.LeaveAll();
    }
    // Both COMP buttons and both curves show the state of the copy.
    RightClick(p.compStrip[0].comp, ID_COMP_ON_ALL);
    // COMP was left off by the "COMP off" case, so both buttons lighting shows that the command
    // from channel 0 reached channel 1 too.
    EXPECT_TRUE(p.compStrip[0].comp.lit);
    EXPECT_TRUE(p.compStrip[1].comp.lit);
    EXPECT_TRUE(Devices().monitoring) << "switched on again after the menu";
}

TEST_F(PanelMenus, AMenuClosedWithoutACommandSendsNothing)
{
    // The unit's message counter before the two menus. Any request sent by a dismissed menu would
    // raise it.
    uint64_t messages = Memory(unit_).Counters().messages;
    RightClick(mixer_->compStrip[0].comp, 0);
    RightClick(mixer_->mixer[1], 0);
    // This gives any stray request time to reach the unit before the counter is compared.
    Idle(50);
    EXPECT_EQ(Memory(unit_).Counters().messages, messages);
    // Both menus opened and were recorded, since SetUp cleared the records and nothing cleared
    // them in between.
    EXPECT_EQ(Menus().size(), 2u);
    EXPECT_TRUE(Devices().monitoring);
}

TEST_F(PanelMenus, LevelPresetsForOneKnobAndForAll)
{
    CBtnVol& knob = mixer_->mixer[1];
    // kGainUnity is the 0x200000 level, so the "0 dB" preset below matches the knob's current
    // value.
    ASSERT_EQ(knob.value, kGainUnity) << "the unit's default level";
    uint64_t messages = Memory(unit_).Counters().messages;
    RightClick(knob, ID_VOL_FIRST + 2); // "0 dB" on a knob already at exactly 0x200000
    Idle(50);
    EXPECT_EQ(Memory(unit_).Counters().messages, messages) << "nothing sent";

    RightClick(knob, ID_VOL_FIRST + 3); // "-6 dB"
    // The "-6 dB" preset stores 1051065 at the unit. The knob's value and its taper position
    // follow that same number.
    EXPECT_EQ(At("mixerLevel[1]"), 1051065u);
    EXPECT_EQ(knob.value, 1051065);
    EXPECT_EQ(knob.position, TaperPosition(1051065));
    EXPECT_EQ(At("mixerLevel[0]"), static_cast<uint32_t>(kGainUnity)) << "only this knob";
    EXPECT_STREQ(Record(0).valueTip.text, "-6.0") << "the tip shows the value";

    // Preset index 9 drives the level to 0.
    RightClick(knob, ID_VOL_FIRST + 9); // "-INF dB"
    EXPECT_EQ(At("mixerLevel[1]"), 0u);

    messages = Memory(unit_).Counters().messages;
    // The all-channel "0 dB" preset is taken from knob 0 while knobs 0 and 2 already sit at unity
    // and knob 1 at 0. Three requests still go out, one per knob, with no comparison against the
    // shown values.
    RightClick(mixer_->mixer[0], ID_VOL_ALL_FIRST + 2); // "All Ch." / "0 dB"
    Idle(50);
    EXPECT_EQ(Memory(unit_).Counters().messages - messages, 3u)
        << "three requests, whatever the knobs showed";
    for (int level = 0; level < 3; ++level) {
        // The three mixer-level fields are consecutive enumerators from MixerLevel0, so adding the
        // loop index walks levels 0 to 2.
        EXPECT_EQ(Memory(unit_).Value(
                      static_cast<Sim::ParamField>(static_cast<int>(Sim::ParamField::MixerLevel0) + level)),
                  static_cast<uint32_t>(kGainUnity));
        EXPECT_EQ(mixer_->mixer[level].value, kGainUnity) << "the knobs refresh from the copy";
    }
    // All-channel preset index 0 is the top level, 0x7FFFFF. Only level 2 is read back here.
    RightClick(mixer_->mixer[2], ID_VOL_ALL_FIRST);
    EXPECT_EQ(At("mixerLevel[2]"), 0x7FFFFFu);
}

// The unit goes while the menu is open: the device thread has seen it before the menu opens, and
// the UI thread handles the loss while the menu runs its loop.
class UnitLostDuringMenu : public PanelMenus
{
protected:
    void Check(CWnd& control, UINT command)
    {
        // This snapshot of the copy proves, at the end, that the chosen command changed nothing,
        // not even the local copy.
        DeviceStateBlock before = Record(0).state;
        Unplug(unit_);
        Idle(100);
        // The device thread has seen the loss, but slot 0 still counts as present until the UI
        // thread handles it.
        ASSERT_EQ(Record(0).present, 1u);
        // The popup answers only after a delay, so the UI thread handles the loss while the menu's
        // loop is still running.
        Platform::HostScriptAnswer("TrackPopupMenu", static_cast<int>(command), u"", 100);
        // The disconnect message box is answered with OK, so the right-click call can return.
        Platform::HostScriptAnswer("MessageBox", IDOK);
        // OnRightClick is called directly rather than through a host click, so it returns only
        // after the menu and the message box have both closed. Knobs derive from CCtrlWnd and
        // buttons are taken as CBtnBmp. The reference dynamic_cast throws std::bad_cast for
        // anything else.
        if (auto* knob = dynamic_cast<CCtrlWnd*>(&control)) {
            knob->OnRightClick();
        } else {
            dynamic_cast<CBtnBmp&>(control).OnRightClick();
        }
        EXPECT_EQ(Record(0).present, 0u) << "lost while the menu was open";
        auto records = Platform::HostModalRecords();
        // Exactly two modal records come back, in this order: the popup, then the disconnect
        // message.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, "TrackPopupMenu");
        EXPECT_EQ(records[1].kind, "MessageBox");
        EXPECT_EQ(records[1].text, Text(IDS_DISCONNECTED));
        EXPECT_EQ(memcmp(&Record(0).state, &before, sizeof(before)), 0) << "the command was not carried out";
        EXPECT_TRUE(Devices().monitoring);
        EXPECT_EQ(Devices().currentUnit, -1) << "the loss counted when the menu closed";
    }
};

TEST_F(UnitLostDuringMenu, CompCommand)
{
    // This covers the COMP button's menu.
    Check(mixer_->compStrip[0].comp, ID_COMP_ON_ALL);
}

TEST_F(UnitLostDuringMenu, VolumePreset)
{
    // This covers a single knob's level preset.
    Check(mixer_->mixer[2], ID_VOL_FIRST + 5);
}

TEST_F(UnitLostDuringMenu, AllKnobsPreset)
{
    // This covers the all-knob preset, so all three menu paths are checked against the same loss.
    Check(mixer_->mixer[0], ID_VOL_ALL_FIRST + 5);
}

class RatePopup : public PanelMenus
{
protected:
    // Clicks the rate button with the popup answering `command`; answers the popup's record.
    Platform::HostModalRecord Click(UINT command)
    {
        // Clearing first makes the popup the only record that Click() returns.
        Platform::HostClearModalRecords();
        Platform::HostScriptAnswer("TrackPopupMenu", static_cast<int>(command));
        // This is a plain click, not a right click. The rate popup opens on the button's ordinary
        // click.
        Platform::HostClick(Platform::HostCentreOf(mixer_->rateButton.GetSafeHwnd()));
        Run(60);
        auto menus = Menus();
        EXPECT_EQ(menus.size(), 1u);
        // An empty record comes back when no popup opened, so the following checks fail instead of
        // indexing an empty vector.
        return menus.empty() ? Platform::HostModalRecord{} : menus[0];
    }
    // This reads the running rate of unit 0 through the panel's first path.
    LONG Rate() { return UnitGetRate(&paths_[0]); }
};

TEST_F(RatePopup, OffersTheRatesTheUnitTakesWithTheCurrentOneChecked)
{
    // The control ID is the panel's child ID 512 plus 30.
    EXPECT_EQ(::GetDlgCtrlID(mixer_->rateButton.GetSafeHwnd()), 512 + 30);
    ASSERT_TRUE(UnitSetRate(&paths_[0], 48000));
    Run(200);
    auto menu = Click(ID_RATE_FIRST + 2);
    EXPECT_EQ(menu.text, u" 44100 Hz\n 48000 Hz\n 96000 Hz\n192000 Hz\n");
    // ID_RATE_FIRST + 1 is the second item, 48000, the rate set just before. The answer
    // ID_RATE_FIRST + 2 chooses the third, 96000.
    EXPECT_EQ(menu.checkedIds, std::vector<UINT>{ID_RATE_FIRST + 1});
    // Unlike the context menus, which belong to the top-level window, the rate popup belongs to
    // the button itself.
    EXPECT_EQ(menu.owner, mixer_->rateButton.GetSafeHwnd());
    RECT button = {};
    ::GetWindowRect(mixer_->rateButton.GetSafeHwnd(), &button);
    EXPECT_EQ(menu.at.x, button.left);
    // The popup opens at the button's left edge, one cell height of image clip 2 below its top.
    EXPECT_EQ(menu.at.y, button.top + mixer_->images.clips[2].cellSize.cy) << "below the button";
    // The rate takes time to change, so the check waits 300 ms before reading it.
    Run(300);
    EXPECT_EQ(Rate(), 96000);
    EXPECT_TRUE(Devices().monitoring) << "the rate popup leaves monitoring on";
}

TEST_F(RatePopup, ListsOnlyWhatTheDriverAllowsNow)
{
    struct Case
    {
        const char* name;
        LONG rate;
        bool external;
        std::u16string items;
        std::vector<UINT> checked;
    };
    // In the external-clock 96000 case, only one item is shown, yet the checked ID is
    // ID_RATE_FIRST + 2. Item IDs follow the full rate list, not their position in the shown menu.
    const Case cases[] = {
        // An external clock: the driver allows the running rate only (as while a stream runs).
        {"external clock at 96000", 96000, true, u" 96000 Hz\n", {ID_RATE_FIRST + 2}},
        // 88200 is never offered, and then nothing is checked.
        {"running at 88200", 88200, false, u" 44100 Hz\n 48000 Hz\n 96000 Hz\n192000 Hz\n", {}},
        {"external clock at 88200", 88200, true, u"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first returns to the internal clock and waits for the driver to see it, so the
        // rate can be set before the case's clock state applies.
        machine_.ExternalClock(unit_, false, false);
        Run(1200); // the driver reads the clock's status once a second
        ASSERT_TRUE(UnitSetRate(&paths_[0], c.rate));
        Run(300);
        ASSERT_EQ(Rate(), c.rate);
        machine_.ExternalClock(unit_, c.external, c.external);
        Run(1200);
        // Answer 0 closes the popup without a choice, so only its items and check marks are read.
        auto menu = Click(0);
        EXPECT_EQ(menu.text, c.items);
        EXPECT_EQ(menu.checkedIds, c.checked);
    }
}

// A timer callback cannot capture, so the machine to act on is handed over through this global.
PanelMachine* gMachineToUnplug = nullptr;

// The callback kills its own timer first, so it fires only once. It then unplugs unit 0 from
// inside whatever message loop is running.
void CALLBACK UnplugUnit(HWND, UINT, UINT_PTR id, DWORD)
{
    ::KillTimer(nullptr, id);
    gMachineToUnplug->Unplug(0);
}

TEST_F(RatePopup, ARateChosenAfterTheUnitWentIsDroppedSilently)
{
    // The unit goes while the popup is open (a timer of the UI thread pulls it).
    gMachineToUnplug = &machine_;
    ::SetTimer(nullptr, 0, 20, UnplugUnit);
    Platform::HostClearModalRecords();
    Platform::HostScriptAnswer("TrackPopupMenu", ID_RATE_FIRST + 1, u"", 200);
    mixer_->rateButton.OnClick();
    auto records = Platform::HostModalRecords();
    // Unlike the context menus in UnitLostDuringMenu, no disconnect message follows the choice.
    ASSERT_EQ(records.size(), 1u) << "the popup, and no message";
    EXPECT_EQ(records[0].answer, static_cast<int>(ID_RATE_FIRST + 1));
    // The loss is handled after the popup returns. This gives the panel time to mark the slot
    // absent.
    Run(200);
    EXPECT_EQ(Record(0).present, 0u);
}

// Pictures of the open menus: the screen around the panel while the menu's loop runs.
struct Shot
{
    RECT area;
    std::string path;
    // TakeShot sets this flag, and the test reads it after the menu's loop has returned.
    bool saved = false;
};
Shot gShot;

// The callback kills its own timer first, so it saves the picture once, while the popup is still
// open.
void CALLBACK TakeShot(HWND, UINT, UINT_PTR id, DWORD)
{
    ::KillTimer(nullptr, id);
    gShot.saved = Platform::HostSaveScreenAreaPng(gShot.area, gShot.path);
}

TEST_F(RatePopup, GalleryPicturesOfTheOpenMenus)
{
    std::filesystem::create_directories(PANEL_GALLERY_DIR);
    RECT panel = {};
    ::GetWindowRect(mixer_->GetSafeHwnd(), &panel);
    // The area is widened to the right and downward, so a menu opening past the panel's edges fits
    // in the picture.
    panel.right += 160; // room for a menu that opens beyond the panel
    panel.bottom += 200;
    struct Case
    {
        const char* file;
        CWnd* control;
        bool rate;
    };
    const Case cases[] = {
        {"panel-context-menu.png", &mixer_->mixer[1], false},
        {"panel-rate-popup.png", &mixer_->rateButton, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        gShot = {panel, std::string(PANEL_GALLERY_DIR) + "/" + c.file, false};
        ::SetTimer(nullptr, 0, 30, TakeShot);
        Platform::HostScriptAnswer("TrackPopupMenu", 0, u"", 200);
        // The cursor is moved to the control's centre, because a context menu is placed from the
        // cursor position (5 pixels to its right).
        POINT at = Platform::HostCentreOf(c.control->GetSafeHwnd());
        ::SetCursorPos(at.x, at.y);
        // Direct calls return only after the popup's loop ends, and by then the timer has fired.
        if (c.rate) {
            mixer_->rateButton.OnClick();
        } else {
            static_cast<CBtnVol*>(c.control)->OnRightClick();
        }
        EXPECT_TRUE(gShot.saved);
        Run(60);
    }
}

} // namespace
} // namespace PanelTest
