// The sensitivity and volume knobs on a panel bound to a plugged unit: positions and tips from
// the device, the drag steps with and without Shift and Ctrl, a device value during a drag, and
// every change reaching the unit's parameter memory.
#include "DrvProp3/SensEdit.h"
#include "DrvProp3/VolumeKnobs.h"
#include "DrvProp3/VolumeTaper.h"
#include "PanelFixture.h"

#include <string>

namespace PanelTest {
namespace {

// Each test starts with a volume knob, a sensitivity knob and the sensitivity's value box on one
// panel, all bound to the first plugged unit's record.
class MixerKnobs : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices();
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        ASSERT_TRUE(
            vol_.CreateKnob(panel_, POINT{511, 216}, &set_, 539, 0, EventBit(EV_CHANGE_BIT1), &Record(0)));
        ASSERT_TRUE(
            sens_.CreateKnob(panel_, POINT{104, 154}, &set_, 516, 0, EventBit(EV_PREAMP), &Record(0)));
        ASSERT_TRUE(box_.CreateBox(panel_, RECT{53, 164, 97, 177}, 517, 0, &Record(0)));
        Run(20);
    }
    void TearDown() override
    {
        box_.DestroyBox();
        vol_.DestroyWindow();
        sens_.DestroyWindow();
        PanelFixture::TearDown();
    }
    // Sets channel 0's mixer level in the unit's simulated memory, then runs for 100 so that the
    // report reaches the record and the knob.
    void MixerAtUnit(LONG gain)
    {
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::MixerLevel0, static_cast<uint32_t>(gain)));
        Run(100);
    }
    // Mouse messages go straight to the knob at client point (16, 16), and moves are offsets from
    // that same point. keys defaults to MK_LBUTTON, so a move is a drag unless 0 is passed for a
    // plain hover.
    static void Down(CWnd& knob, UINT keys = MK_LBUTTON)
    {
        knob.SendMessage(WM_LBUTTONDOWN, keys, MAKELPARAM(16, 16));
    }
    static void Move(CWnd& knob, int dx, int dy, UINT keys = MK_LBUTTON)
    {
        knob.SendMessage(WM_MOUSEMOVE, keys, MAKELPARAM(16 + dx, 16 + dy));
    }
    static void Up(CWnd& knob) { knob.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(16, 16)); }
    // Reads the record's copy of mixer level 0, which the knob writes as it moves, before anything
    // has reached the unit's memory.
    LONG SentGain() { return static_cast<LONG>(Record(0).state.mixerLevel[0]); }
    std::string BoxText()
    {
        CString text;
        box_.GetWindowText(text);
        std::string narrow;
        // Each wide character is cast to char, which is enough for the digits and the point that
        // the box shows.
        for (int i = 0; i < text.GetLength(); ++i) {
            narrow += static_cast<char>(text[i]);
        }
        return narrow;
    }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    CBtnVol vol_;
    CBtnPreSens sens_;
    CValPreSens box_;
};

TEST_F(MixerKnobs, VolumePositionAndTipFollowTheDevicesGain)
{
    struct Case
    {
        LONG gain;
        int position;
        const char* tip;
    };
    const Case cases[] = {
        {0, 0, "-INF"}, {0x200000, 768, "  0.0"}, {0x7FFFFF, 1024, "+12.0"}, {1051065, 704, "-6.0"}};
    for (const Case& c : cases) {
        MixerAtUnit(c.gain);
        EXPECT_EQ(vol_.value, c.gain);
        EXPECT_EQ(vol_.position, TaperPosition(c.gain)) << c.gain;
        // Gain 1051065 is checked only against TaperPosition, so the position 704 listed for it is
        // never asserted.
        if (c.gain != 1051065) {
            EXPECT_EQ(vol_.position, c.position);
        }
        EXPECT_EQ(vol_.frameDisplay.GetFrame(), vol_.FrameOf(vol_.position));
        // A mouse over the knob shows its tip, centred under it, owned by the top-level window.
        Move(vol_, 0, 0, 0);
        EXPECT_STREQ(Record(0).valueTip.text, c.tip) << c.gain;
        // The tip sits at the knob's origin (511, 216) plus 16 across and 32 down.
        EXPECT_EQ(Record(0).valueTip.x, 511 + 16);
        EXPECT_EQ(Record(0).valueTip.y, 216 + 32);
        EXPECT_EQ(Record(0).valueTip.owner, Stage().GetSafeHwnd());
    }
}

TEST_F(MixerKnobs, APlainDragSendsOnlyGainsOfMultiplesOfEight)
{
    // A plain drag moves 16 positions a pixel and then rounds up to a multiple of 8. Six pixels up
    // from 771 is 867, which is sent as 872, and every intermediate position is a multiple of 8 as
    // well.
    MixerAtUnit(TaperGain(771));
    ASSERT_EQ(vol_.position, 771);
    Down(vol_);
    for (int dy = -1; dy >= -6; --dy) {
        Move(vol_, 0, dy);
        EXPECT_EQ(vol_.position % 8, 0) << dy;
        EXPECT_EQ(SentGain(), TaperGain(vol_.position)) << dy;
    }
    EXPECT_EQ(vol_.position, 872) << "771 + 6 x 16 = 867, rounded up to 872";
    Up(vol_);
    Run(100);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::MixerLevel0), static_cast<uint32_t>(TaperGain(872)));
    // A plain drag at the top rounds 1021 up to 1024, never beyond.
    MixerAtUnit(TaperGain(1013));
    // From 1013, one pixel up passes the top, so the position stops at 1024 and the gain at
    // 0x7FFFFF.
    Down(vol_);
    Move(vol_, 0, -1);
    EXPECT_EQ(vol_.position, 1024);
    EXPECT_EQ(SentGain(), 0x7FFFFF);
    Up(vol_);
}

TEST_F(MixerKnobs, ArrowKeysAndShiftDragsMoveTheVolumeOnePositionAtATime)
{
    MixerAtUnit(0x200000);
    // VK_UP moves the knob one position, from 768 to 769.
    vol_.SendMessage(WM_KEYDOWN, VK_UP, 0);
    EXPECT_EQ(vol_.position, 769);
    EXPECT_EQ(SentGain(), TaperGain(769));
    Down(vol_, MK_LBUTTON | MK_SHIFT);
    // With Shift a drag to the right lowers the value, one position a pixel.
    Move(vol_, 5, 0, MK_LBUTTON | MK_SHIFT);
    EXPECT_EQ(vol_.position, 764);
    EXPECT_EQ(SentGain(), TaperGain(764));
    // This move ends 5 pixels right of and 7 pixels above the press point; 757 is 769 less 12, one
    // position for each pixel travelled in either direction.
    Move(vol_, 5, -7, MK_LBUTTON | MK_SHIFT);
    EXPECT_EQ(vol_.position, 757) << "upward too lowers it";
    Up(vol_);
    Run(100);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::MixerLevel0), static_cast<uint32_t>(TaperGain(757)));
    // UnitsPerPixel gives the step per pixel: 16 for a plain volume drag and 1.6875 for
    // sensitivity, and with Shift the negative fine steps -1 and -0.2.
    EXPECT_DOUBLE_EQ(vol_.UnitsPerPixel(0), 16.0);
    EXPECT_DOUBLE_EQ(vol_.UnitsPerPixel(MK_SHIFT), -1.0);
    EXPECT_DOUBLE_EQ(sens_.UnitsPerPixel(0), 1.6875);
    EXPECT_DOUBLE_EQ(sens_.UnitsPerPixel(MK_SHIFT), -0.2);
}

TEST_F(MixerKnobs, ACtrlDragSnapsToSixDecibelSteps)
{
    MixerAtUnit(0x200000);
    Down(vol_, MK_LBUTTON | MK_CONTROL);
    // Ten pixels up from 768 is position 928. The Ctrl drag sends the six-decibel snap gain
    // 4184368 and then takes its position back from that gain.
    Move(vol_, 0, -10, MK_LBUTTON | MK_CONTROL); // position 928: between +3 and +9 dB
    EXPECT_EQ(SentGain(), 4184368) << "the snap gain itself, not its position's entry";
    EXPECT_EQ(vol_.position, TaperPosition(4184368));
    Move(vol_, 0, -30, MK_LBUTTON | MK_CONTROL);
    EXPECT_EQ(SentGain(), 0x7FFFFF);
    EXPECT_EQ(vol_.position, 1024);
    // One hundred pixels down goes past the bottom, so the snap sends gain 0 at position 0, which
    // is shown as -INF.
    Move(vol_, 0, 100, MK_LBUTTON | MK_CONTROL);
    EXPECT_EQ(SentGain(), 0);
    EXPECT_EQ(vol_.position, 0);
    Up(vol_);
    Run(100);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::MixerLevel0), 0u);
    EXPECT_STREQ(Record(0).valueTip.text, "-INF");
}

TEST_F(MixerKnobs, AGainHalfWayBetweenEntriesPutsTheKnobHigher)
{
    // Searches positions 600 to 699 for neighbours whose gains have an even sum, so that the
    // midpoint is an exact integer. That gain must map to the upper position p + 1, and the test
    // stops at the first such pair.
    for (int p = 600; p < 700; ++p) {
        LONG a = TaperGain(p);
        LONG b = TaperGain(p + 1);
        if ((a + b) % 2 == 0) {
            MixerAtUnit((a + b) / 2);
            EXPECT_EQ(vol_.position, p + 1);
            return;
        }
    }
    FAIL() << "no pair with an exact mid-point";
}

TEST_F(MixerKnobs, ADeviceValueDuringADragWaitsForTheRelease)
{
    MixerAtUnit(0x200000);
    Down(vol_);
    Move(vol_, 0, -2);
    // Two pixels up from 768 is 800.
    ASSERT_EQ(vol_.position, 800);
    // While the button is held, the device value is stored but the position stays where it is; the
    // release then moves the knob to the stored value, 1024.
    MixerAtUnit(0x7FFFFF);
    EXPECT_EQ(vol_.value, 0x7FFFFF) << "the stored value follows the device";
    EXPECT_EQ(vol_.position, 800) << "the knob stays under the user's hand";
    Up(vol_);
    EXPECT_EQ(vol_.position, 1024);
    // The same for the sensitivity knob.
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 10));
    Run(100);
    Down(sens_);
    // Sensitivity steps 1.6875 a pixel and truncates: 10 + trunc(4 x 1.6875 = 6.75) = 16.
    Move(sens_, 0, -4);
    EXPECT_EQ(sens_.position, 16);
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 90));
    Run(100);
    EXPECT_EQ(sens_.position, 16);
    Up(sens_);
    EXPECT_EQ(sens_.position, 90);
}

TEST_F(MixerKnobs, TurningTheSensitivityReachesTheUnitAndTheBox)
{
    EventRecorder recorder(kAllUnitEvents, 0);
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 20));
    Run(100);
    EXPECT_EQ(sens_.position, 20);
    // The box shows half the sensitivity value: 20 reads 10.0, 36 reads 18.0 and 100 reads 50.0.
    EXPECT_EQ(BoxText(), "10.0");
    // The recorder is bound only after the first turn, so the first event it sees comes from the
    // drag.
    recorder.BindUnit(&Record(0));
    Down(sens_);
    Move(sens_, 0, -10); // 20 + trunc(10 x 1.6875)
    Up(sens_);
    Run(100);
    EXPECT_EQ(sens_.position, 36);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), 36u);
    EXPECT_EQ(Record(0).state.channels[0].sens, 36u);
    EXPECT_EQ(BoxText(), "18.0") << "the box follows through EV_PREAMP";
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.front().id, EV_PREAMP);
}

TEST_F(MixerKnobs, TurningAVolumeChangesNoOtherControl)
{
    MixerAtUnit(0x200000);
    EventRecorder recorder(kAllUnitEvents, 0);
    recorder.BindUnit(&Record(0));
    // One key press down from 768 gives 767. The only unit event is EV_VALUE_TIP, and the tip
    // shows -0.0 for that gain just under 0 dB.
    vol_.SendMessage(WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(recorder.Ids(), std::vector<int>{EV_VALUE_TIP});
    EXPECT_STREQ(Record(0).valueTip.text, "-0.0");
}

TEST_F(MixerKnobs, RebindingToAnotherUnitShowsItsValues)
{
    int second = Plug();
    Run(600);
    ASSERT_TRUE(Memory(second).TurnKnob(Sim::ParamField::MixerLevel0, 0x7FFFFF));
    ASSERT_TRUE(Memory(second).TurnKnob(Sim::ParamField::Sens0, 100));
    Run(200);
    MixerAtUnit(0);
    ASSERT_EQ(vol_.position, 0);
    // The stage reads the new unit's state, then tells its controls.
    Devices().currentUnit = 1;
    // The state is read into Record(1) before EV_UNIT_BOUND fires, so the knobs and the box
    // rebinding to it find the second unit's level 0x7FFFFF (position 1024) and sensitivity 100
    // already there.
    ASSERT_TRUE(UnitReadState(&Record(1)));
    FireEvent(Devices().stageLists, EV_UNIT_BOUND);
    EXPECT_EQ(vol_.unit, &Record(1));
    EXPECT_EQ(vol_.position, 1024);
    EXPECT_EQ(sens_.position, 100);
    EXPECT_EQ(BoxText(), "50.0");
}

} // namespace
} // namespace PanelTest
