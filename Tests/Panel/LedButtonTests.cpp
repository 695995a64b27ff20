// LED buttons on a panel, bound to a unit: the optimistic redraw and send of a click, double
// clicks, the frame rule, refreshes that change nothing, and rebinding.
#include "PanelFixture.h"
#include "TestControls.h"

namespace PanelTest {
namespace {

class LedButton : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices();
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        button_.BindUnit(&Record(0));
        ASSERT_TRUE(button_.InitVisibility());
        ASSERT_TRUE(button_.CreateAt(panel_, POINT{300, 200}, &set_.clips[0], 1200, button_.shown));
        Run(20);
    }
    void TearDown() override
    {
        button_.DestroyWindow();
        PanelFixture::TearDown();
    }
    // The low cut of channel 0 at the unit, reported to the panel.
    void LoCutAtUnit(uint32_t on)
    {
        ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::LoCut0, on));
        Run(100);
    }
    POINT Centre() { return Platform::HostCentreOf(button_.GetSafeHwnd()); }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    LoCutSwitch button_;
};

TEST_F(LedButton, ADeviceChangeLightsTheButtonThroughItsEvent)
{
    // The switch listens to EV_ALL_PARAMS and EV_REFRESH_ALL only (a real switch adds its own).
    Memory(unit_).TurnKnob(Sim::ParamField::LoCut0, 1);
    Run(100);
    EXPECT_FALSE(button_.lit) << "a single low-cut report fires EV_PREAMP only";
    // A new system mode makes the driver report every change bit.
    Memory(unit_).TurnKnob(Sim::ParamField::SystemMode, 1);
    Run(200);
    EXPECT_TRUE(button_.lit);
    EXPECT_EQ(button_.lastFrame, 2) << "lit, not pressed";
}

TEST_F(LedButton, AClickShowsTheNewStateAtOnceAndSendsIt)
{
    Record(0).state.channels[0].loCut = 1;
    button_.RefreshState();
    Run(20);
    ASSERT_TRUE(button_.lit);
    Platform::HostClick(Centre());
    Run(0);
    EXPECT_FALSE(button_.lit) << "dark before the device answered";
    EXPECT_EQ(button_.sent, (std::vector<BOOL>{FALSE}));
    EXPECT_EQ(button_.lastFrame, 0);
    Run(100);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::LoCut0), 0u);
}

TEST_F(LedButton, AClickOnAStateTheDeviceAlreadyChangedSendsWithoutRedrawing)
{
    // Drawn dark while the copy already says lit: the toggle gives the drawn state.
    Record(0).state.channels[0].loCut = 1;
    ASSERT_FALSE(button_.lit);
    Run(20);
    int paints = button_.paints;
    button_.OnClick();
    Run(20);
    EXPECT_EQ(button_.paints, paints);
    EXPECT_EQ(button_.sent, (std::vector<BOOL>{FALSE}));
}

TEST_F(LedButton, ADoubleClickActsAsTwoClicks)
{
    Platform::HostClick(Centre());
    Platform::HostClick(Centre());
    Run(50);
    EXPECT_EQ(button_.sent, (std::vector<BOOL>{TRUE, FALSE}));
    EXPECT_FALSE(button_.lit);
    Run(100);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::LoCut0), 0u);
}

TEST_F(LedButton, ADisabledButtonIgnoresClicksAndShowsTheDisabledColumn)
{
    Record(0).state.channels[0].loCut = 1;
    button_.drawDisabled = TRUE;
    button_.RefreshState();
    button_.Disable();
    Run(20);
    EXPECT_EQ(button_.GetFrameIndex(FALSE), 6) << "rows 4 x disabled + 2 x lit";
    EXPECT_EQ(button_.lastFrame, 6);
    POINT cell = set_.clips[0].CellOrigin(6 / 4, 6 % 4);
    EXPECT_EQ(cell.x, 24);
    EXPECT_EQ(cell.y, 42);
    button_.OnClick();
    EXPECT_TRUE(button_.sent.empty());
}

TEST_F(LedButton, ARefreshThatFindsNothingNewDoesNotRepaint)
{
    Run(20);
    int paints = button_.paints;
    button_.RefreshState();
    Run(20);
    EXPECT_EQ(button_.paints, paints);
    Record(0).state.channels[0].loCut = 1;
    button_.RefreshState();
    Run(20);
    EXPECT_EQ(button_.paints, paints + 1);
}

TEST_F(LedButton, ARightReleaseWhileTheLeftIsHeldDoesNothing)
{
    button_.SendMessage(WM_RBUTTONUP, MK_LBUTTON, MAKELPARAM(3, 3));
    EXPECT_EQ(button_.rightClicks, 0);
    button_.SendMessage(WM_RBUTTONUP, 0, MAKELPARAM(3, 3));
    EXPECT_EQ(button_.rightClicks, 1);
}

TEST_F(LedButton, RebindingFollowsTheCurrentUnitAndLeavesNoDeadEntry)
{
    Devices().currentUnit = -1;
    FireEvent(Devices().stageLists, EV_UNIT_BOUND);
    EXPECT_EQ(button_.unit, nullptr);
    EXPECT_NE(Devices().stageLists[EV_UNIT_BOUND].Find(&button_), nullptr);
    Devices().currentUnit = 0;
    FireEvent(Devices().stageLists, EV_UNIT_BOUND);
    EXPECT_EQ(button_.unit, &Record(0));
    EXPECT_NE(Record(0).eventLists[EV_ALL_PARAMS].Find(&button_), nullptr);
    // Bound to no unit and destroyed: no stage list keeps it.
    Devices().currentUnit = -1;
    FireEvent(Devices().stageLists, EV_UNIT_BOUND);
    button_.DestroyWindow();
    EXPECT_EQ(Devices().stageLists[EV_UNIT_BOUND].Find(&button_), nullptr);
}

} // namespace
} // namespace PanelTest
