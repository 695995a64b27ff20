// The road through the whole machine: a knob turned at the unit reaches the panel's knob within
// one notification batch, and a knob dragged in the panel reaches the unit's parameter memory.
#include "PanelFixture.h"
#include "TestControls.h"

namespace PanelTest {
namespace {

class RoundTrip : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices();
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
        knob_.BindUnit(&Record(0));
        ASSERT_TRUE(knob_.CreateAt(panel_, POINT{120, 160}, &set_, 1100, TRUE));
        Run(20);
    }
    void TearDown() override
    {
        knob_.DestroyWindow();
        PanelFixture::TearDown();
    }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    SensKnob knob_;
};

TEST_F(RoundTrip, AKnobTurnedAtTheUnitTurnsThePanelsKnob)
{
    int messages = Stage().unitEventMessages;
    int paints = knob_.paints;
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 54));
    Run(100);
    EXPECT_EQ(Stage().unitEventMessages - messages, 1) << "one notification batch";
    EXPECT_EQ(knob_.position, 54);
    EXPECT_EQ(knob_.frameDisplay.GetFrame(), 32);
    EXPECT_GT(knob_.paints, paints) << "the new frame was drawn";
}

TEST_F(RoundTrip, AKnobDraggedInThePanelReachesTheUnit)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Sens0, 0));
    Run(100);
    ASSERT_EQ(knob_.position, 0);
    POINT centre = Platform::HostCentreOf(knob_.GetSafeHwnd());
    // Twenty pixels up at 108 steps over 64 frames: 20 x 1.6875 = 33.75, truncated to 33.
    Platform::HostDrag(centre, POINT{centre.x, centre.y - 20}, 1);
    Run(200);
    EXPECT_EQ(knob_.position, 33);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), 33u);
    EXPECT_EQ(Record(0).state.channels[0].sens, 33u);
    EXPECT_FALSE(knob_.dragging);
    // A longer drag in steps ends where the knob says, and so does the unit. (A press within the
    // double-click time would arrive as WM_LBUTTONDBLCLK, which starts no drag.)
    Run(600);
    Platform::HostDrag(Platform::HostCentreOf(knob_.GetSafeHwnd()), POINT{centre.x + 60, centre.y - 5}, 6);
    Run(200);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Sens0), static_cast<uint32_t>(knob_.position));
    EXPECT_GT(knob_.position, 33);
}

} // namespace
} // namespace PanelTest
