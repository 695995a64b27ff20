// The compressor knobs of a channel bound to a plugged unit: each kind's range, field, command
// and labels; a change reaching the unit with EV_COMP and the tip; a change at the unit shown.
#include "DrvProp3/CompKnobs.h"
#include "PanelFixture.h"

#include <functional>
#include <memory>
#include <string>

namespace PanelTest {
namespace {

// A raw value turned at the unit and the label the knob must show for it.
struct LabelCase
{
    uint32_t value;
    const char* label;
};

// One compressor knob kind: its factory, its fields for channels 0 and 1, and its raw maximum.
struct KindCase
{
    const char* name;
    std::function<std::unique_ptr<CBarCompBase>()> make;
    Sim::ParamField field0;
    Sim::ParamField field1;
    // Member pointer into ChannelParams, so one test body can check the record's copy of whichever
    // field the kind drives.
    uint32_t ChannelParams::*copy;
    int max;
    std::vector<LabelCase> labels;
};

// Returns the concrete class through the base pointer, so kinds of different classes fit one
// table.
template <class T> std::function<std::unique_ptr<CBarCompBase>()> Make()
{
    return [] { return std::make_unique<T>(); };
}

// Gain and threshold labels are raw − 50 dB (gain 61 gives 11.0). Gate labels are raw − 70 dB, and
// a raw gate of 0 reads as −INF.
const KindCase kKinds[] = {
    {"gate",
     Make<CBarCompGate>(),
     Sim::ParamField::Gate0,
     Sim::ParamField::Gate1,
     &ChannelParams::gate,
     50,
     {{0, "-INF "}, {1, "-69.0"}, {50, "-20.0"}}},
    {"attack",
     Make<CBarCompAtk>(),
     Sim::ParamField::Attack0,
     Sim::ParamField::Attack1,
     &ChannelParams::attack,
     25,
     {{0, "0.2"}, {25, "100"}}},
    {"release",
     Make<CBarCompRel>(),
     Sim::ParamField::Release0,
     Sim::ParamField::Release1,
     &ChannelParams::release,
     45,
     {{0, "10"}, {45, "500"}}},
    {"threshold",
     Make<CBarCompThres>(),
     Sim::ParamField::Threshold0,
     Sim::ParamField::Threshold1,
     &ChannelParams::threshold,
     50,
     {{0, "-50.0"}, {50, "  0.0"}}},
    {"ratio",
     Make<CBarCompRatio>(),
     Sim::ParamField::Ratio0,
     Sim::ParamField::Ratio1,
     &ChannelParams::ratio,
     8,
     {{0, "1:1.0"}, {8, "1:INF"}}},
    {"gain",
     Make<CBarCompGain>(),
     Sim::ParamField::CompGain0,
     Sim::ParamField::CompGain1,
     &ChannelParams::compGain,
     74,
     {{74, " 24.0"}, {61, " 11.0"}, {41, "- 9.0"}, {0, "-50.0"}}},
};

class CompKnobs : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices();
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
    }
    void TearDown() override
    {
        if (knob_ != nullptr) {
            knob_->DestroyWindow();
        }
        PanelFixture::TearDown();
    }
    // Channel 0 sits at y = 154 and channel 1 at y = 334. Run(20) lets the knob pick up the unit's
    // current value.
    void Create(const KindCase& kind, ULONG channel)
    {
        knob_ = kind.make();
        ASSERT_TRUE(
            knob_->CreateKnob(panel_, POINT{180, channel == 0 ? 154 : 334}, &set_, 524, channel, &Record(0)));
        Run(20);
    }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    std::unique_ptr<CBarCompBase> knob_;
};

// Both limits and the step count are checked, so there is one step per raw value from 0 to max.
TEST_F(CompKnobs, EachKindShowsTheUnitsValueWithItsLabel)
{
    for (const KindCase& kind : kKinds) {
        Create(kind, 1);
        EXPECT_EQ(knob_->limitA, 0) << kind.name;
        EXPECT_EQ(knob_->limitB, kind.max) << kind.name;
        EXPECT_EQ(knob_->steps, kind.max) << kind.name;
        for (const LabelCase& c : kind.labels) {
            ASSERT_TRUE(Memory(unit_).TurnKnob(kind.field1, c.value)) << kind.name << " " << c.value;
            Run(100);
            EXPECT_EQ(knob_->position, static_cast<int>(c.value)) << kind.name;
            EXPECT_STREQ(knob_->GetLabel(), c.label) << kind.name << " at " << c.value;
        }
        // The knob is destroyed before the next kind, so only one knob is bound to the record at a
        // time.
        knob_->DestroyWindow();
        knob_.reset();
    }
}

TEST_F(CompKnobs, AChangeReachesTheUnitWithItsTipAndEvComp)
{
    for (const KindCase& kind : kKinds) {
        Create(kind, 0);
        // Starting at max / 2 leaves room for VK_DOWN to step down. For the gate this is 25, which
        // becomes 24.
        ASSERT_TRUE(Memory(unit_).TurnKnob(kind.field0, static_cast<uint32_t>(kind.max / 2)));
        Run(100);
        ASSERT_EQ(knob_->position, kind.max / 2) << kind.name;
        EventRecorder recorder(kAllUnitEvents, 0);
        recorder.BindUnit(&Record(0));
        knob_->SendMessage(WM_KEYDOWN, VK_DOWN, 0);
        int expected = kind.max / 2 - 1;
        EXPECT_EQ(recorder.Ids(), (std::vector<int>{EV_VALUE_TIP, EV_COMP})) << kind.name;
        // The record's copy is already updated when SendMessage returns, before Run; the unit's
        // memory follows only after Run.
        EXPECT_EQ(Record(0).state.channels[0].*kind.copy, static_cast<uint32_t>(expected)) << kind.name;
        EXPECT_STREQ(Record(0).valueTip.text, knob_->GetLabel()) << kind.name;
        Run(100);
        EXPECT_EQ(Memory(unit_).Value(kind.field0), static_cast<uint32_t>(expected)) << kind.name;
        // Channel 1 at the unit still matches the record, so the key changed channel 0 only.
        EXPECT_EQ(Memory(unit_).Value(kind.field1), Record(0).state.channels[1].*kind.copy) << kind.name;
        // The recorder leaves the record's lists before the knob is destroyed.
        recorder.LeaveAll();
        knob_->DestroyWindow();
        knob_.reset();
    }
}

TEST_F(CompKnobs, DragRatiosAndTheTipOnHover)
{
    Create(kKinds[0], 0);
    EXPECT_NEAR(knob_->UnitsPerPixel(0), 0.5208, 0.0001);
    EXPECT_NEAR(knob_->UnitsPerPixel(MK_SHIFT), 0.1953, 0.0001);
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::Gate0, 0));
    Run(100);
    knob_->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
    EXPECT_STREQ(Record(0).valueTip.text, "-INF ");
    // The tip is placed at the knob's position offset by (16, 32), not at the mouse position (3,
    // 3).
    EXPECT_EQ(Record(0).valueTip.x, 180 + 16);
    EXPECT_EQ(Record(0).valueTip.y, 154 + 32);
    // Twenty pixels up: 20 x 0.5208 = 10.4, truncated.
    knob_->SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(16, 16));
    knob_->SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(16, -4));
    knob_->SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(16, -4));
    Run(100);
    EXPECT_EQ(knob_->position, 10);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::Gate0), 10u);
    // Raw 10 gives the gate label 10 − 70 = −60.0.
    EXPECT_STREQ(Record(0).valueTip.text, "-60.0");
}

} // namespace
} // namespace PanelTest
