// The whole mixer panel bound to a unit: its ids and layout, the rebinding with SetDevice, edits
// by mouse and keyboard reaching the unit's parameter memory, changes at the unit showing, the
// rate warning of a unit that is no longer current, a build that fails on a missing image, and
// the gallery pictures of the panel.
#include "DrvProp3/CplPanel.h"
#include "Platform/Resources/ResourceHost.h"
#include "PanelFixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace PanelTest {
namespace {

// Returns the window's rectangle in screen coordinates. The tests compare two controls by
// subtracting their rectangles, so the results are pixel offsets that do not depend on where the
// stage window sits.
RECT ScreenRect(const CWnd& window)
{
    RECT r = {0, 0, 0, 0};
    ::GetWindowRect(window.GetSafeHwnd(), &r);
    return r;
}

// The id a control was created with. The tests also print it as the label of a failed layout
// check.
int CtrlId(const CWnd& window)
{
    return ::GetDlgCtrlID(window.GetSafeHwnd());
}

// Each test starts with one plugged unit at index 0 whose metering readings are at rest, with the
// devices started and unit 0 current. The panel itself is made per test by Build, so a test can
// still change the unit's levels before the panel exists.
class MixerPanel : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        // Plug returns the simulated unit's index, and Memory(unit_) reaches that unit's parameter
        // memory. Record(0) is the stage's record for the same unit.
        unit_ = Plug();
        // An idle unit: silence, and no gain reduction (a reduction reading of 0 is -96 dB).
        Memory(unit_).SetLevels({0, 0, 0, 0, 0, 0, 16383, 16383});
        StartDevices(true);
        // Gives the stage 100 ms of virtual time to take in the started unit before any panel
        // binds to Record(0).
        Run(100);
        // Unit 0 is made current here. The rate-warning test relies on this, because it passes the
        // warning on only while the bound unit is the current one.
        Devices().currentUnit = 0;
    }
    void TearDown() override
    {
        // The window is destroyed only if one exists. Build can return before CreateChild, and in
        // that case mixer_ is set but has no window.
        if (mixer_ != nullptr && mixer_->m_hWnd != nullptr) {
            mixer_->DestroyWindow();
        }
        // The window goes first and then the object, and both happen before the base fixture takes
        // the stage and the units away.
        mixer_.reset();
        PanelFixture::TearDown();
    }
    // Builds the panel as the stage does: unit, background, window, paths, controls.
    BOOL Build(UnitRecord* record)
    {
        // Each step returns FALSE at once if it fails, and mixer_ is left as it is. The
        // missing-image test depends on this, because it inspects the half-built panel.
        mixer_ = std::make_unique<CCplPnl>();
        mixer_->AttachUnit(record);
        if (!mixer_->LoadBackground()) {
            return FALSE;
        }
        SIZE s = mixer_->GetSize();
        // 512 is the panel's own id, and IdsFollowTheStageIdInCreationOrder expects the controls
        // to be numbered from 513 up. The rectangle is the size that LoadBackground reported, so
        // the background must load before the window is made.
        if (!mixer_->CreateChild(512, RECT{0, 0, s.cx, s.cy}, &Stage(), TRUE)) {
            return FALSE;
        }
        // The paths are given after the window exists and before CreateControls, which makes every
        // child control.
        mixer_->unitPaths = paths_;
        return mixer_->CreateControls();
    }
    // Every window of the panel's controls.
    std::vector<HWND> Windows()
    {
        // The handles are listed in a fixed order (switches, preamp strips, compressor strips with
        // their six knobs, mixer knobs, meters). SetDevice's test compares two such vectors
        // element by element, so this order must stay the same between calls.
        CCplPnl& p = *mixer_;
        std::vector<HWND> all = {p.autoSens.m_hWnd, p.link.m_hWnd, p.valueTip.m_hWnd};
        for (PreAmpStrip& s : p.preAmp) {
            all.insert(all.end(), {s.loCut.m_hWnd, s.phase.m_hWnd, s.sens.m_hWnd, s.sensBox.m_hWnd});
        }
        for (CompStrip& s : p.compStrip) {
            all.insert(all.end(), {s.comp.m_hWnd, s.curve.m_hWnd});
            for (int k = 0; k < 6; ++k) {
                all.push_back(s.Knob(k)->m_hWnd);
            }
        }
        for (CBtnVol& k : p.mixer) {
            all.push_back(k.m_hWnd);
        }
        for (int i = 0; i < CCplPnl::kMeters; ++i) {
            all.push_back(p.Meter(i)->m_hWnd);
        }
        return all;
    }
    // Every entry of the panel's controls with the unit it is bound to.
    std::vector<CEvEntry*> Entries()
    {
        // This covers the same controls as Windows, plus rateDisplay, clockDisplay and
        // meterManager, which have a unit but no handle in that list. SetDevice must rebind all of
        // them.
        CCplPnl& p = *mixer_;
        std::vector<CEvEntry*> all = {&p.autoSens,    &p.link,         &p.valueTip,
                                      &p.rateDisplay, &p.clockDisplay, &p.meterManager};
        for (PreAmpStrip& s : p.preAmp) {
            all.insert(all.end(), {&s.loCut, &s.phase, &s.sens, &s.sensBox});
        }
        for (CompStrip& s : p.compStrip) {
            all.insert(all.end(), {&s.comp, &s.curve});
            for (int k = 0; k < 6; ++k) {
                all.push_back(s.Knob(k));
            }
        }
        for (CBtnVol& k : p.mixer) {
            all.push_back(&k);
        }
        for (int i = 0; i < CCplPnl::kMeters; ++i) {
            all.push_back(p.Meter(i));
        }
        return all;
    }
    static std::string PicturePath(const char* name)
    {
        // The gallery folder is created before each path is returned, so saving a picture does not
        // fail on a folder that is missing.
        std::filesystem::create_directories(PANEL_GALLERY_DIR);
        return std::string(PANEL_GALLERY_DIR) + "/" + name;
    }
    void Redraw()
    {
        ::RedrawWindow(mixer_->GetSafeHwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
        // Invalidating marks the panel and every child for painting, and the 60 ms run lets those
        // paint messages be handled before a picture is taken.
        Run(60);
    }

    int unit_ = 0;
    std::unique_ptr<CCplPnl> mixer_;
};

TEST_F(MixerPanel, IdsFollowTheStageIdInCreationOrder)
{
    ASSERT_TRUE(Build(&Record(0)));
    CCplPnl& p = *mixer_;
    struct Case
    {
        const char* what;
        const CWnd* window;
        int id;
    };
    // Each preamp strip takes four ids (514–517, then 518–521 for strip 1). Each compressor strip
    // takes eight, with the COMP switch first and the curve last (523 to 530, 531 to 538). The 14
    // meters take 544 to 557.
    const Case cases[] = {
        {"AUTO-SENS", &p.autoSens, 513},
        {"LO-CUT 0", &p.preAmp[0].loCut, 514},
        {"sensitivity box 1", &p.preAmp[1].sensBox, 521},
        {"LINK", &p.link, 522},
        {"COMP 0", &p.compStrip[0].comp, 523},
        {"curve 0", &p.compStrip[0].curve, 530},
        {"curve 1", &p.compStrip[1].curve, 538},
        {"mixer knob 0", &p.mixer[0], 539},
        {"mixer knob 2", &p.mixer[2], 541},
        {"value tip", &p.valueTip, 543},
        {"first meter", p.Meter(0), 544},
        {"last meter", p.Meter(13), 557},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CtrlId(*c.window), c.id) << c.what;
    }
    EXPECT_FALSE(p.valueTip.IsWindowVisible()) << "the tip starts hidden";
    // The tip already has its 44-pixel width while it is hidden.
    EXPECT_EQ(ScreenRect(p.valueTip).right - ScreenRect(p.valueTip).left, 44);
}

TEST_F(MixerPanel, ChannelOneLies180PixelsBelowAndMixerKnobs55Apart)
{
    ASSERT_TRUE(Build(&Record(0)));
    CCplPnl& p = *mixer_;
    // Each pair is channel 0's control and its counterpart on channel 1, or two meters a row
    // apart. The loop below expects the second one 180 pixels lower, at the same left edge and
    // with the same height.
    std::vector<std::pair<const CWnd*, const CWnd*>> twins = {
        {&p.preAmp[0].loCut, &p.preAmp[1].loCut},
        {&p.preAmp[0].phase, &p.preAmp[1].phase},
        {&p.preAmp[0].sens, &p.preAmp[1].sens},
        {&p.preAmp[0].sensBox, &p.preAmp[1].sensBox},
        {&p.compStrip[0].comp, &p.compStrip[1].comp},
        {&p.compStrip[0].curve, &p.compStrip[1].curve},
        {p.Meter(0), p.Meter(1)},
        {p.Meter(12), p.Meter(13)},
    };
    // All six knobs of the compressor strip are added to the pairs, so the whole column is checked
    // and not just the switches.
    for (int k = 0; k < 6; ++k) {
        twins.push_back({p.compStrip[0].Knob(k), p.compStrip[1].Knob(k)});
    }
    for (auto [first, second] : twins) {
        RECT a = ScreenRect(*first);
        RECT b = ScreenRect(*second);
        EXPECT_EQ(b.top - a.top, 180) << CtrlId(*first);
        EXPECT_EQ(b.left, a.left) << CtrlId(*first);
        EXPECT_EQ(b.bottom - b.top, a.bottom - a.top) << CtrlId(*first);
    }
    EXPECT_EQ(ScreenRect(p.mixer[1]).top - ScreenRect(p.mixer[0]).top, 55);
    EXPECT_EQ(ScreenRect(p.mixer[2]).top - ScreenRect(p.mixer[1]).top, 55);
    // The curve's place is measured from the panel's own top-left corner: 302 pixels right, 52
    // down and 71 wide.
    RECT panel = ScreenRect(p);
    RECT curve = ScreenRect(p.compStrip[0].curve);
    EXPECT_EQ(curve.left - panel.left, 302);
    EXPECT_EQ(curve.top - panel.top, 52);
    EXPECT_EQ(curve.right - curve.left, 71);
}

TEST_F(MixerPanel, SetDeviceKeepsTheSameUnitAndMovesEverythingToAnother)
{
    ASSERT_TRUE(Build(&Record(0)));
    EventRecorder bound(0, EventBit(EV_UNIT_BOUND));
    bound.JoinStage(&Devices());
    // Binding the same record again returns TRUE without firing EV_UNIT_BOUND. A null record
    // returns FALSE and leaves the panel on Record(0).
    EXPECT_TRUE(mixer_->SetDevice(&Record(0)));
    EXPECT_TRUE(bound.seen.empty()) << "the same unit fires nothing";
    EXPECT_FALSE(mixer_->SetDevice(nullptr));
    EXPECT_EQ(mixer_->unit, &Record(0));

    int second = Plug();
    // 700 ms of virtual time lets the stage notice the second plug before its record is used.
    Run(700);
    ASSERT_TRUE(Record(1).present);
    std::vector<HWND> before = Windows();
    // The second unit is made current before the rebind, the same way the stage would do it.
    Devices().currentUnit = 1;
    EXPECT_TRUE(mixer_->SetDevice(&Record(1)));
    EXPECT_EQ(bound.seen.size(), 1u);
    EXPECT_EQ(mixer_->unit, &Record(1));
    // Every entry, including the ones with no window, must now point at Record(1). An entry left
    // on Record(0) would keep listening to the old unit.
    for (CEvEntry* entry : Entries()) {
        EXPECT_EQ(entry->unit, &Record(1));
    }
    EXPECT_EQ(Windows(), before) << "no window made or destroyed";
    Run(200);
    // After the rebind the panel has turned metering on at the second unit.
    EXPECT_TRUE(Memory(second).MeteringOn());
    // The panel now shows the second unit's values.
    ASSERT_TRUE(Memory(second).TurnKnob(Sim::ParamField::Gate0, 21));
    Run(300);
    EXPECT_EQ(mixer_->compStrip[0].gate.value, 21);
    // The curve takes the gate knob's value too. Position 21 shows as -49.0 here, and the next
    // test shows 12 as -58.0, which is one decibel per position.
    EXPECT_EQ(mixer_->compStrip[0].curve.params.gate, -49.0);
}

TEST_F(MixerPanel, EditsByMouseAndKeyboardReachTheParameterMemory)
{
    ASSERT_TRUE(Build(&Record(0)));
    Run(200);
    CCplPnl& p = *mixer_;
    struct Key
    {
        const char* what;
        CWnd* knob;
        UINT key;
        Sim::ParamField field;
        const LONG* value;
    };
    const Key keys[] = {
        {"threshold 0", &p.compStrip[0].threshold, VK_DOWN, Sim::ParamField::Threshold0,
         &p.compStrip[0].threshold.value},
        {"gain 1", &p.compStrip[1].gain, VK_DOWN, Sim::ParamField::CompGain1, &p.compStrip[1].gain.value},
        {"sensitivity 1", &p.preAmp[1].sens, VK_DOWN, Sim::ParamField::Sens1, &p.preAmp[1].sens.value},
        {"mixer level 1", &p.mixer[1], VK_DOWN, Sim::ParamField::MixerLevel1, &p.mixer[1].value},
    };
    for (const Key& k : keys) {
        // Each key press must change the memory value, and the new value must equal what the knob
        // itself now holds. So the control and the unit agree after the edit.
        uint32_t before = Memory(unit_).Value(k.field);
        k.knob->SendMessage(WM_KEYDOWN, k.key, 0);
        Run(200);
        EXPECT_NE(Memory(unit_).Value(k.field), before) << k.what;
        EXPECT_EQ(Memory(unit_).Value(k.field), static_cast<uint32_t>(*k.value)) << k.what;
    }
    struct Click
    {
        const char* what;
        CWnd* button;
        Sim::ParamField field;
    };
    const Click clicks[] = {
        {"LO-CUT 0", &p.preAmp[0].loCut, Sim::ParamField::LoCut0},
        {"PHASE 1", &p.preAmp[1].phase, Sim::ParamField::Phase1},
        {"COMP 1", &p.compStrip[1].comp, Sim::ParamField::CompOn1},
        {"LINK", &p.link, Sim::ParamField::PreampLink},
    };
    for (const Click& c : clicks) {
        uint32_t before = Memory(unit_).Value(c.field);
        // A real mouse click at the button's centre, sent through the host, not a call to OnClick.
        // The 300 ms run lets the request reach the unit.
        Platform::HostClick(Platform::HostCentreOf(c.button->GetSafeHwnd()));
        Run(300);
        // Every switch field changes only in its lowest bit, so a click turns 0 into 1 or 1 into
        // 0.
        EXPECT_EQ(Memory(unit_).Value(c.field), before ^ 1u) << c.what;
    }
    // A drag up on the gate knob raises the gate.
    uint32_t gate = Memory(unit_).Value(Sim::ParamField::Gate0);
    POINT centre = Platform::HostCentreOf(p.compStrip[0].gate.GetSafeHwnd());
    // The drag goes 20 pixels straight up in 4 steps. The gate must rise, and memory must end up
    // equal to the knob's value.
    Platform::HostDrag(centre, POINT{centre.x, centre.y - 20}, 4);
    Run(300);
    EXPECT_GT(Memory(unit_).Value(Sim::ParamField::Gate0), gate);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Gate0), static_cast<uint32_t>(p.compStrip[0].gate.value));
}

TEST_F(MixerPanel, ChangesAtTheUnitShowInTheirControls)
{
    ASSERT_TRUE(Build(&Record(0)));
    Run(200);
    CCplPnl& p = *mixer_;
    struct Case
    {
        Sim::ParamField field;
        uint32_t value;
        const LONG* shown;
    };
    const Case cases[] = {
        {Sim::ParamField::Sens0, 60, &p.preAmp[0].sens.value},
        {Sim::ParamField::Gate1, 12, &p.compStrip[1].gate.value},
        {Sim::ParamField::Threshold0, 20, &p.compStrip[0].threshold.value},
        {Sim::ParamField::Ratio1, 8, &p.compStrip[1].ratio.value},
        {Sim::ParamField::Attack0, 30, &p.compStrip[0].attack.value},
        {Sim::ParamField::Release1, 40, &p.compStrip[1].release.value},
        {Sim::ParamField::CompGain0, 62, &p.compStrip[0].gain.value},
        {Sim::ParamField::MixerLevel2, 0x200000, &p.mixer[2].value},
    };
    for (const Case& c : cases) {
        // TurnKnob changes the unit's memory directly. The 300 ms run lets that change come back
        // to the panel, and the control must then hold the same number.
        ASSERT_TRUE(Memory(unit_).TurnKnob(c.field, c.value));
        Run(300);
        EXPECT_EQ(*c.shown, static_cast<LONG>(c.value)) << static_cast<int>(c.field);
    }
    // The curve gets the same changes. Gate position 12 gives -58.0, ratio position 8 gives 0.0
    // and compressor gain position 62 gives 12.0.
    EXPECT_EQ(p.compStrip[1].curve.params.gate, -58.0);
    EXPECT_EQ(p.compStrip[1].curve.params.ratio, 0.0);
    EXPECT_EQ(p.compStrip[0].curve.params.gain, 12.0);
    // Both switch changes are made before one run, so a single refresh must carry both of them.
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::LoCut1, 1));
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::CompOn0, 1));
    Run(300);
    EXPECT_EQ(p.preAmp[1].loCut.GetValue(), 1u);
    EXPECT_EQ(p.compStrip[0].comp.GetValue(), 1u);
    EXPECT_EQ(p.compStrip[0].curve.params.compOn, 1u);
}

TEST_F(MixerPanel, ARateWarningOfAUnitNoLongerCurrentIsDropped)
{
    ASSERT_TRUE(Build(&Record(0)));
    Run(100);
    int before = Stage().rateWarnings;
    // While unit 0 is current, the panel passes the warning on to the stage, which counts it.
    mixer_->SendMessage(WM_RATE_WARNING, 0, 0);
    Run(60);
    EXPECT_EQ(Stage().rateWarnings, before + 1);
    // The current unit changes while the panel stays bound to Record(0). So the second warning is
    // from a unit that is no longer current and must leave the count where it was.
    Devices().currentUnit = 1;
    mixer_->SendMessage(WM_RATE_WARNING, 0, 0);
    Run(60);
    EXPECT_EQ(Stage().rateWarnings, before + 1);
}

TEST_F(MixerPanel, MeteringCommandsAndTheLoudSignal)
{
    // A sine peaking at full scale on input 1 and -6 dB of gain reduction on channel 1.
    Memory(unit_).SetLevels({16383, 4096, 16383, 4096, 13014, 2048, 8192, 16383});
    ASSERT_TRUE(Build(&Record(0)));
    Run(100);
    EXPECT_TRUE(Memory(unit_).MeteringOn());
    EXPECT_EQ(mixer_->meterManager.meteringEnabled, 1u);
    mixer_->SendMessage(WM_COMMAND, ID_PANEL_METERING_OFF, 0);
    Run(100);
    EXPECT_FALSE(Memory(unit_).MeteringOn());
    mixer_->SendMessage(WM_COMMAND, ID_PANEL_METERING_ON, 0);
    Run(100);
    EXPECT_TRUE(Memory(unit_).MeteringOn());
    // 600 ms more lets the meter readings arrive after metering is turned back on.
    Run(600);
    CCplPnl& p = *mixer_;
    EXPECT_EQ(p.levelBars[0].levelDb, 0.0);
    // The first -2 lamp lights for a reading of 16383 and not for 4096.
    EXPECT_EQ(p.lampsM2[0].lit, 1u);
    EXPECT_EQ(p.lampsM2[1].lit, 0u);
    EXPECT_EQ(p.lamps0[0].lit, 0u) << "13014 is below 0 dB";
    // A reduction reading of 8192 against the 16383 at rest gives 20·log10(8192/16383) ≈ -6.02 dB.
    // The second channel's 16383 shows as 0.
    EXPECT_NEAR(p.gainBars[0].levelDb, -6.02, 0.01);
    EXPECT_EQ(p.gainBars[1].levelDb, 0.0);
}

TEST_F(MixerPanel, WriteAllSendsTheRecordsCopyAndDumpAsksTheUnit)
{
    ASSERT_TRUE(Build(&Record(0)));
    Run(200);
    // The record's copy is changed directly and not sent, so the unit only gets the values through
    // WRITE ALL.
    Record(0).state.channels[1].threshold = 33;
    Record(0).state.mixerLevel[0] = 0x123456;
    mixer_->SendMessage(WM_COMMAND, ID_PANEL_WRITE_ALL, 0);
    Run(300);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Threshold1), 33u);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::MixerLevel0), 0x123456u);
    // The number of requests the unit has answered so far. A dump must add at least one.
    uint64_t answered = Memory(unit_).Counters().answered;
    mixer_->SendMessage(WM_COMMAND, ID_PANEL_REQUEST_DUMP, 0);
    Run(300);
    EXPECT_GT(Memory(unit_).Counters().answered, answered);
}

TEST_F(MixerPanel, AMissingKnobImageLeavesNoControl)
{
    // The program's resources without PNG 276, written as a .res of their own.
    std::ifstream in(PANEL_RES_PATH, std::ios::binary);
    // The whole .res file is read into bytes.
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Platform::ResourceRecord> records;
    std::string error;
    ASSERT_TRUE(Platform::ParseResFile(bytes, &records, &error)) << error;
    const BYTE* knobData = nullptr;
    for (const auto& r : records) {
        // This finds the record whose name is the number 276 and whose type is a name and not a
        // number.
        if (r.name.isId && r.name.id == 276 && !r.type.isId) {
            knobData = r.data;
        }
    }
    ASSERT_NE(knobData, nullptr);
    std::vector<BYTE> without;
    // The loop walks the records one after another. Each starts with its data size and then its
    // header size. It stops once fewer than 8 bytes remain for those two fields.
    for (size_t at = 0; at + 8 <= bytes.size();) {
        DWORD dataSize;
        DWORD headerSize;
        std::memcpy(&dataSize, &bytes[at], 4);
        std::memcpy(&headerSize, &bytes[at + 4], 4);
        // The record's length is rounded up to a multiple of 4. For example, a 32-byte header and
        // 5 bytes of data give (32 + 5 + 3) & ~3 = 40.
        size_t length = (headerSize + dataSize + 3) & ~size_t(3);
        // A record is dropped by address. It goes when its data starts exactly where the parsed
        // knob record's data points, and every other record is copied whole.
        if (&bytes[at + headerSize] != knobData) {
            without.insert(without.end(), bytes.begin() + at, bytes.begin() + at + length);
        }
        at += length;
    }
    std::string path = std::string(PANEL_GALLERY_DIR) + "-no-knob.res";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(without.data()), without.size());
    HMODULE module = Platform::LoadResourceModule(path, u"VXDP4420.exe", &error);
    ASSERT_NE(module, nullptr) << error;
    // The current main resource module is kept so it can be put back after the test.
    HMODULE main = ::GetModuleHandleW(nullptr);
    Platform::SetMainResourceModule(module);

    // Without image 276 Build fails. No control may keep a handle, no child window may be left,
    // and the meter manager must end up unbound.
    EXPECT_FALSE(Build(&Record(0)));
    for (HWND window : Windows()) {
        EXPECT_EQ(window, nullptr);
    }
    EXPECT_EQ(::GetWindow(mixer_->GetSafeHwnd(), GW_CHILD), nullptr) << "no child window is left";
    EXPECT_EQ(mixer_->meterManager.unit, nullptr);

    mixer_->DestroyWindow();
    // The main module is restored before the modified one is unloaded, and the temporary file is
    // removed last.
    Platform::SetMainResourceModule(main);
    Platform::UnloadResourceModule(module);
    std::remove(path.c_str());
}

TEST_F(MixerPanel, GalleryDefaultsEverythingChangedAndMetering)
{
    ASSERT_TRUE(Build(&Record(0)));
    Run(200);
    // The first picture shows the panel after it has taken in the unit's default values.
    Redraw();
    EXPECT_TRUE(Platform::HostSaveWindowPng(mixer_->GetSafeHwnd(), PicturePath("mixer-panel-defaults.png")));

    const std::pair<Sim::ParamField, uint32_t> changes[] = {
        {Sim::ParamField::LoCut0, 1},
        {Sim::ParamField::Phase1, 1},
        {Sim::ParamField::Sens0, 60},
        {Sim::ParamField::Sens1, 24},
        {Sim::ParamField::PreampLink, 1},
        {Sim::ParamField::CompOn0, 1},
        {Sim::ParamField::Gate0, 20},
        {Sim::ParamField::Threshold0, 30},
        {Sim::ParamField::Ratio0, 5},
        {Sim::ParamField::Attack0, 40},
        {Sim::ParamField::Release0, 70},
        {Sim::ParamField::CompGain0, 56},
        {Sim::ParamField::Gate1, 11},
        {Sim::ParamField::Threshold1, 20},
        {Sim::ParamField::Ratio1, 8},
        {Sim::ParamField::CompGain1, 60},
        {Sim::ParamField::MixerLevel0, 0x100000},
        {Sim::ParamField::MixerLevel1, 0x7FFFFF},
    };
    // All changes go to the unit first. A single 400 ms run then brings them all back before the
    // second picture.
    for (auto [field, value] : changes) {
        ASSERT_TRUE(Memory(unit_).TurnKnob(field, value));
    }
    Run(400);
    Redraw();
    EXPECT_TRUE(Platform::HostSaveWindowPng(mixer_->GetSafeHwnd(), PicturePath("mixer-panel-changed.png")));

    // A sine clipping on input 1 and one at -9 dBFS on input 2, measured by the unit: the
    // compressor of channel 1 (on: 1:4 above -20 dB, +6 dB) reduces the first by 15 dB.
    machine_.SilenceInputs(unit_);
    // Silencing first clears any signal set earlier. The readings then come from the two sines
    // alone.
    machine_.InputSine(unit_, 0, 1000, 0x1000000);
    machine_.InputSine(unit_, 1, 1000, 0x2D7000);
    machine_.LevelsFromSignal(unit_);
    // 1200 ms lets the unit's measured levels and reductions reach the bars and lamps before the
    // checks and the last picture.
    Run(1200);
    Redraw();
    EXPECT_EQ(mixer_->lampsM2[0].lit, 1u);
    EXPECT_NEAR(mixer_->gainBars[0].levelDb, -15.0, 0.01);
    EXPECT_NEAR(mixer_->levelBars[2].levelDb, -9.0, 0.01);
    EXPECT_TRUE(Platform::HostSaveWindowPng(mixer_->GetSafeHwnd(), PicturePath("mixer-panel-metering.png")));
}

} // namespace
} // namespace PanelTest
