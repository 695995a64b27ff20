// The mixer panel's switches bound to a plugged unit: a click reaching the unit's parameter
// memory and the events it fires, a change at the unit lighting the switch, LINK naming pair 0,
// and AUTO-SENS starting the automatic setting and blinking every 510 ms of virtual time.
#include "DrvProp3/MixerSwitches.h"
#include "PanelFixture.h"

#include <functional>
#include <memory>

namespace PanelTest {
namespace {

struct SwitchCase
{
    const char* name;
    std::function<bool(CBtnLEDBase*&, std::unique_ptr<CBtnLEDBase>&, CWnd*, CBmpClip*, UnitRecord*)> make;
    Sim::ParamField field;
    std::function<uint32_t(const DeviceStateBlock&)> copy;
    int fired; // event fired after the request, or -1
};

template <class T>
std::function<bool(CBtnLEDBase*&, std::unique_ptr<CBtnLEDBase>&, CWnd*, CBmpClip*, UnitRecord*)>
Channel(ULONG ch)
{
    return [ch](CBtnLEDBase*& out, std::unique_ptr<CBtnLEDBase>& owner, CWnd* parent, CBmpClip* clip,
                UnitRecord* unit) {
        auto button = std::make_unique<T>();
        bool ok = button->CreateSwitch(parent, POINT{64, 65}, clip, 514, ch, unit);
        out = button.get();
        owner = std::move(button);
        return ok;
    };
}

std::function<bool(CBtnLEDBase*&, std::unique_ptr<CBtnLEDBase>&, CWnd*, CBmpClip*, UnitRecord*)> Link()
{
    return [](CBtnLEDBase*& out, std::unique_ptr<CBtnLEDBase>& owner, CWnd* parent, CBmpClip* clip,
              UnitRecord* unit) {
        auto button = std::make_unique<CBtnPreLink>();
        bool ok = button->CreateSwitch(parent, POINT{184, 196}, clip, 522, unit);
        out = button.get();
        owner = std::move(button);
        return ok;
    };
}

const SwitchCase kSwitches[] = {
    {"LO-CUT 1", Channel<CBtnPreLoCut>(1), Sim::ParamField::LoCut1,
     [](const DeviceStateBlock& s) { return s.channels[1].loCut; }, -1},
    {"PHASE 0", Channel<CBtnPrePhase>(0), Sim::ParamField::Phase0,
     [](const DeviceStateBlock& s) { return s.channels[0].phase; }, -1},
    {"COMP 1", Channel<CBtnPreComp>(1), Sim::ParamField::CompOn1,
     [](const DeviceStateBlock& s) { return s.channels[1].compOn; }, EV_COMP},
    {"LINK", Link(), Sim::ParamField::PreampLink, [](const DeviceStateBlock& s) { return s.preampLink; },
     EV_COMP},
};

class MixerSwitches : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices(true);
        ASSERT_TRUE(set_.LoadImages());
        panel_ = &MakePanel();
    }
    void TearDown() override
    {
        if (owner_ != nullptr) {
            owner_->DestroyWindow();
        }
        asens_.DestroyWindow();
        PanelFixture::TearDown();
    }
    void Click(CWnd& button)
    {
        Platform::HostClick(Platform::HostCentreOf(button.GetSafeHwnd()));
        Run(600); // past the double-click time, so the next click is a click of its own
    }

    int unit_ = 0;
    CRsVrRR set_;
    TestPanel* panel_ = nullptr;
    std::unique_ptr<CBtnLEDBase> owner_;
    CBtnASens asens_;
};

TEST_F(MixerSwitches, AClickReachesTheUnitAndAUnitChangeLightsTheSwitch)
{
    for (const SwitchCase& c : kSwitches) {
        CBtnLEDBase* button = nullptr;
        ASSERT_TRUE(c.make(button, owner_, panel_, &set_.clips[0], &Record(0))) << c.name;
        Run(20);
        ASSERT_EQ(Memory(unit_).Value(c.field), 0u) << c.name;
        EXPECT_FALSE(button->lit) << c.name;
        EventRecorder recorder(kAllUnitEvents, 0);
        recorder.BindUnit(&Record(0));
        button->OnClick();
        EXPECT_TRUE(button->lit) << c.name;
        EXPECT_EQ(c.copy(Record(0).state), 1u) << c.name;
        if (c.fired >= 0) {
            EXPECT_EQ(recorder.Ids(), std::vector<int>{c.fired}) << c.name;
        } else {
            EXPECT_TRUE(recorder.seen.empty()) << c.name;
        }
        recorder.LeaveAll();
        Run(200);
        EXPECT_EQ(Memory(unit_).Value(c.field), 1u) << c.name;
        Click(*button);
        EXPECT_EQ(Memory(unit_).Value(c.field), 0u) << c.name;
        EXPECT_FALSE(button->lit) << c.name;
        // The unit's own change shows in the switch.
        ASSERT_TRUE(Memory(unit_).TurnKnob(c.field, 1));
        Run(200);
        EXPECT_TRUE(button->lit) << c.name;
        ASSERT_TRUE(Memory(unit_).TurnKnob(c.field, 0));
        Run(200);
        EXPECT_FALSE(button->lit) << c.name;
        owner_->DestroyWindow();
        owner_.reset();
    }
}

TEST_F(MixerSwitches, LinkNamesPairZero)
{
    CBtnLEDBase* button = nullptr;
    ASSERT_TRUE(Link()(button, owner_, panel_, &set_.clips[0], &Record(0)));
    auto* link = static_cast<CBtnPreLink*>(button);
    EXPECT_EQ(link->index, 0u);
    Click(*link);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::PreampLink), 1u);
    // Another index sends nothing but still tells the compressor views.
    link->index = 1;
    EXPECT_FALSE(link->IsLit());
    EventRecorder recorder(kAllUnitEvents, 0);
    recorder.BindUnit(&Record(0));
    link->SendState(FALSE);
    Run(200);
    EXPECT_EQ(recorder.Ids(), std::vector<int>{EV_COMP});
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::PreampLink), 1u);
    recorder.LeaveAll();
}

TEST_F(MixerSwitches, AutoSensStartsAndNeverStops)
{
    ASSERT_TRUE(asens_.CreateSwitch(panel_, POINT{64, 196}, &set_.clips[0], 513, &Record(0)));
    Run(20);
    EXPECT_FALSE(asens_.lit);
    Click(asens_);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::AutoSensState), 1u);
    EXPECT_EQ(Record(0).state.autoSensState, 1u) << "the state comes back from the unit";
    EXPECT_TRUE(asens_.lit);
    // Clicking the lit button starts again: the unit stays running, the button lit.
    Click(asens_);
    EXPECT_EQ(Memory(unit_).Value(Sim::ParamField::AutoSensState), 1u);
    EXPECT_TRUE(asens_.lit);
}

TEST_F(MixerSwitches, AutoSensBlinksEvery510Milliseconds)
{
    ASSERT_TRUE(asens_.CreateSwitch(panel_, POINT{64, 196}, &set_.clips[0], 513, &Record(0)));
    ASSERT_TRUE(Memory(unit_).TurnKnob(Sim::ParamField::AutoSensState, 2));
    // Find the first change of the lit state, then measure the next ones in ticks.
    BOOL last = asens_.lit;
    int ticks = 0;
    std::vector<int> changes;
    while (changes.size() < 5 && ticks < 200) {
        Run(30);
        ++ticks;
        if (asens_.lit != last) {
            last = asens_.lit;
            changes.push_back(ticks);
        }
    }
    ASSERT_EQ(changes.size(), 5u);
    for (size_t i = 1; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i] - changes[i - 1], 17) << "510 ms at 30 ms a tick";
    }
    // A state that is not blinking shows at once with EV_ALL_PARAMS.
    Record(0).state.autoSensState = 1;
    FireEvent(Record(0).eventLists, EV_ALL_PARAMS);
    EXPECT_TRUE(asens_.lit);
    Record(0).state.autoSensState = 7;
    FireEvent(Record(0).eventLists, EV_ALL_PARAMS);
    EXPECT_FALSE(asens_.lit);
}

} // namespace
} // namespace PanelTest
