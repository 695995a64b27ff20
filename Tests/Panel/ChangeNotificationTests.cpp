// Change notification on the simulated machine: the device thread wakes on a unit's event, the
// UI thread reads the state and fires the unit's events per change bit; units plugged and pulled
// move the current unit and the stage events.
#include "PanelFixture.h"

#include "Sim/Core/Machine.h"

namespace PanelTest {
namespace {

class ChangeNotification : public PanelFixture
{
protected:
    // A recorder in the lists of unit index (all unit events), the stage lists untouched.
    std::unique_ptr<EventRecorder> UnitRecorder(int index)
    {
        auto recorder = std::make_unique<EventRecorder>(kAllUnitEvents, 0);
        recorder->from = &Record(index);
        recorder->Subscribe(Record(index).eventLists, kAllUnitEvents);
        recorder->unit = &Record(index);
        return recorder;
    }
    // A recorder of the stage's unit-list and current-unit events.
    std::unique_ptr<EventRecorder> StageRecorder()
    {
        auto recorder = std::make_unique<EventRecorder>(0, EventBit(EV_UNIT_LIST_CHANGED) |
                                                               EventBit(EV_CURRENT_UNIT_CHANGED));
        recorder->JoinStage(&Devices());
        return recorder;
    }
};

TEST_F(ChangeNotification, EveryChangeBitFiresItsEventsInBitOrder)
{
    int unit = Plug();
    StartDevices();
    Run(100);
    auto recorder = UnitRecorder(0);
    // A new system mode at the unit makes the driver set every change bit.
    ASSERT_TRUE(Memory(unit).TurnKnob(Sim::ParamField::SystemMode, 1));
    Run(200);
    EXPECT_EQ(recorder->Ids(), (std::vector<int>{13, 11, 14, 15, 11, 17, 18, 19, 20, 5,  21, 23,
                                                 22, 24, 7,  25, 9,  6,  26, 8,  10, 27, 28}));
    EXPECT_EQ(Stage().unitEventMessages, 1);
    EXPECT_EQ(Record(0).state.changeFlags, 0u) << "the record keeps no change bits";
    EXPECT_EQ(Record(0).state.systemMode, 1u);
}

TEST_F(ChangeNotification, OneKnobAtTheUnitFiresItsOneEvent)
{
    struct Case
    {
        Sim::ParamField field;
        uint32_t value;
        int event;
    };
    const Case cases[] = {
        {Sim::ParamField::Sens0, 60, EV_PREAMP},
        {Sim::ParamField::Gate1, 12, EV_COMP},
        {Sim::ParamField::DigitalOutSource, 2, EV_DIGITAL_OUT},
    };
    int unit = Plug();
    StartDevices();
    Run(100);
    auto recorder = UnitRecorder(0);
    for (const Case& c : cases) {
        recorder->seen.clear();
        ASSERT_TRUE(Memory(unit).TurnKnob(c.field, c.value));
        Run(100);
        EXPECT_EQ(recorder->Ids(), (std::vector<int>{c.event})) << int(c.field);
    }
    EXPECT_EQ(Record(0).state.channels[0].sens, 60u);
}

TEST_F(ChangeNotification, UnitsPulledOneByOneMoveTheCurrentUnit)
{
    int units[4];
    for (int& u : units) {
        u = Plug();
    }
    StartDevices();
    ASSERT_EQ(Devices().currentUnit, 0);
    auto stage = StageRecorder();
    // A unit that is not current: only the list changes.
    Unplug(units[2]);
    Run(200);
    EXPECT_EQ(Record(2).present, 0u);
    EXPECT_EQ(Devices().currentUnit, 0);
    EXPECT_EQ(stage->Ids(), (std::vector<int>{EV_UNIT_LIST_CHANGED}));
    // The current unit 1 while 2 and 4 are present: unit 2 becomes current, then the list changes.
    stage->seen.clear();
    Unplug(units[0]);
    Run(200);
    EXPECT_EQ(Devices().currentUnit, 1);
    EXPECT_EQ(stage->Ids(), (std::vector<int>{EV_CURRENT_UNIT_CHANGED, EV_UNIT_LIST_CHANGED}));
    EXPECT_EQ(Record(0).registration, 0u);
}

TEST_F(ChangeNotification, TheLastUnitComesBackAtTheNextRescan)
{
    int unit = Plug();
    StartDevices(true);
    auto stage = StageRecorder();
    Unplug(unit);
    Run(100);
    EXPECT_EQ(Devices().currentUnit, -1);
    EXPECT_EQ(stage->Ids(), (std::vector<int>{EV_CURRENT_UNIT_CHANGED, EV_UNIT_LIST_CHANGED}));
    stage->seen.clear();
    int rescansBefore = Stage().rescans;
    Plug();
    // Within 17 ticks a rescan finds it: the list changes first, then it becomes current.
    for (int i = 0; i < 40 && Devices().currentUnit == -1; ++i) {
        Run(30);
    }
    EXPECT_EQ(Devices().currentUnit, 0);
    EXPECT_LE(Stage().rescans - rescansBefore, 2);
    EXPECT_EQ(stage->Ids(), (std::vector<int>{EV_UNIT_LIST_CHANGED, EV_CURRENT_UNIT_CHANGED}));
    EXPECT_NE(Record(0).registration, 0u) << "registered again";
    // And its notifications reach the panel again.
    auto recorder = UnitRecorder(0);
    ASSERT_TRUE(Memory(1).TurnKnob(Sim::ParamField::Sens1, 20));
    Run(100);
    EXPECT_EQ(recorder->Ids(), (std::vector<int>{EV_PREAMP}));
}

TEST_F(ChangeNotification, TwoUnitsSignalledBeforeTheUiThreadRunsShareOneMessage)
{
    int first = Plug();
    int second = Plug();
    StartDevices();
    Run(100);
    auto one = UnitRecorder(0);
    auto two = UnitRecorder(1);
    ASSERT_TRUE(Memory(second).TurnKnob(Sim::ParamField::Sens0, 11));
    ASSERT_TRUE(Memory(first).TurnKnob(Sim::ParamField::Sens0, 22));
    int before = Stage().unitEventMessages;
    Idle(100); // the UI thread handles nothing meanwhile
    Run(0);
    EXPECT_EQ(Stage().unitEventMessages - before, 1);
    ASSERT_EQ(one->seen.size(), 1u);
    ASSERT_EQ(two->seen.size(), 1u);
    EXPECT_EQ(Record(0).state.channels[0].sens, 22u);
    EXPECT_EQ(Record(1).state.channels[0].sens, 11u);
}

TEST_F(ChangeNotification, TheUnitsAreRefreshedInIndexOrder)
{
    int first = Plug();
    int second = Plug();
    StartDevices();
    Run(100);
    // One recorder in both units' lists: the order of its entries is the order of the refresh.
    EventRecorder both(kAllUnitEvents, 0);
    both.Subscribe(Record(0).eventLists, EventBit(EV_PREAMP));
    both.Subscribe(Record(1).eventLists, EventBit(EV_COMP));
    ASSERT_TRUE(Memory(second).TurnKnob(Sim::ParamField::Gate0, 5));
    ASSERT_TRUE(Memory(first).TurnKnob(Sim::ParamField::Sens0, 5));
    Idle(100);
    Run(0);
    EXPECT_EQ(both.Ids(), (std::vector<int>{EV_PREAMP, EV_COMP}));
    both.Unsubscribe(Record(0).eventLists, EventBit(EV_PREAMP));
    both.Unsubscribe(Record(1).eventLists, EventBit(EV_COMP));
}

TEST_F(ChangeNotification, AUnitLostWhileAPopupIsOpenCountsWhenTheMenuCloses)
{
    int unit = Plug();
    StartDevices(true);
    auto stage = StageRecorder();
    EXPECT_EQ(Devices().SetMonitoring(&Record(0), 0), 1u);
    Unplug(unit);
    Run(100);
    EXPECT_EQ(Record(0).present, 0u) << "marked absent at once";
    EXPECT_EQ(Devices().currentUnit, 0) << "still names the lost unit";
    EXPECT_TRUE(stage->seen.empty());
    Run(600);
    EXPECT_FALSE(Devices().Rescan());
    EXPECT_TRUE(stage->seen.empty()) << "the rescan does nothing while monitoring is off";
    // The menu closes: the current unit is chosen again, and the list changes once per absent record.
    EXPECT_EQ(Devices().SetMonitoring(&Record(0), 1), 0u);
    EXPECT_EQ(Devices().currentUnit, -1);
    EXPECT_EQ(stage->Ids(),
              (std::vector<int>{EV_CURRENT_UNIT_CHANGED, EV_UNIT_LIST_CHANGED, EV_UNIT_LIST_CHANGED,
                                EV_UNIT_LIST_CHANGED, EV_UNIT_LIST_CHANGED}));
}

TEST_F(ChangeNotification, StopUnregistersSoTheDriverTakesANewRegistration)
{
    Plug();
    StartDevices();
    ULONG64 registration = Record(0).registration;
    ASSERT_NE(registration, 0u);
    Devices().Stop();
    EXPECT_EQ(Record(0).registration, 0u);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DeviceParamRequest reply = {};
    ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                          static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(event)), &reply));
    EXPECT_NE(reply.result, 0u) << "the panel's registration was given back";
    UnitParam(Record(0).devicePath, PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, reply.object);
    CloseHandle(event);
    ASSERT_TRUE(Devices().Init(&Stage())); // TearDown stops it again
}

// A panel killed before it could unregister (Task Manager, a crash): the next panel's
// registration replaces the ended process's, and the page follows the unit. Before, the driver
// refused it and the panel took the refusal for a registration: Sens0 turned to 60 at the unit
// stayed 40 on the page.
TEST_F(ChangeNotification, APanelStartedAfterAKilledOneFollowsTheUnit)
{
    int unit = Plug();
    Sim::Process& killed = machine_.Machine().CreateProcess("killed.exe", false);
    {
        Sim::ProcessScope scope(killed);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        DeviceParamRequest reply = {};
        ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                              static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(event)), &reply));
        ASSERT_NE(reply.result, 0u);
    }
    killed.Terminate(1);
    StartDevices();
    EXPECT_NE(Record(0).registration, 0u);
    Run(100);
    ASSERT_TRUE(Memory(unit).TurnKnob(Sim::ParamField::Sens0, 60));
    Run(200);
    EXPECT_EQ(Record(0).state.channels[0].sens, 60u);
}

// Another panel that still runs holds the unit's registration: this one keeps no registration
// (before, it kept the event handle the refusal handed back) and shows the state it read.
TEST_F(ChangeNotification, ARefusedRegistrationIsNotKeptAsOne)
{
    int unit = Plug();
    ASSERT_TRUE(Memory(unit).TurnKnob(Sim::ParamField::Sens0, 50));
    Run(100);
    Sim::Process& other = machine_.Machine().CreateProcess("other.exe", false);
    DeviceParamRequest held = {};
    {
        Sim::ProcessScope scope(other);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                              static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(event)), &held));
        ASSERT_NE(held.result, 0u);
    }
    StartDevices();
    EXPECT_EQ(Record(0).registration, 0u);
    EXPECT_EQ(Record(0).state.channels[0].sens, 50u);
    Sim::ProcessScope scope(other);
    UnitParam(Record(0).devicePath, PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, held.object);
}

} // namespace
} // namespace PanelTest
