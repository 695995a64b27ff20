// The device thread and the UI thread together, with units turned, pulled and plugged again
// while notifications flow (run under ThreadSanitizer by the concurrency suite).
#include "PanelFixture.h"
#include "TestControls.h"

namespace PanelTest {
namespace {

class PanelConcurrency : public PanelFixture
{
};

TEST_F(PanelConcurrency, NotificationsFlowWhileUnitsComeAndGo)
{
    int units[3] = {Plug(), Plug(), Plug()};
    StartDevices(true);
    ASSERT_TRUE(Devices().currentUnit == 0);
    auto stage = std::make_unique<EventRecorder>(0, EventBit(EV_UNIT_LIST_CHANGED) |
                                                        EventBit(EV_CURRENT_UNIT_CHANGED));
    stage->JoinStage(&Devices());
    EventRecorder last(EventBit(EV_PREAMP), 0);
    last.BindUnit(&Record(2));
    int replugged = -1;
    for (int round = 0; round < 12; ++round) {
        // Changes at every unit that is in: the device thread wakes for each batch.
        for (int i = 0; i < 3; ++i) {
            if (i == 1 && (round % 4 == 1 || round % 4 == 2)) {
                continue; // unit 2 is out
            }
            int unit = i == 1 && replugged >= 0 ? replugged : units[i];
            Memory(unit).TurnKnob(Sim::ParamField::Sens0, static_cast<uint32_t>(round * 3 + i));
        }
        if (round % 4 == 0) {
            Unplug(replugged >= 0 ? replugged : units[1]);
        } else if (round % 4 == 2) {
            replugged = Plug(); // takes the free number 2 again
        }
        // The UI thread sometimes runs, sometimes lets signals pile up.
        if (round % 2 == 0) {
            Idle(40);
        }
        Run(600);
    }
    Run(600);
    EXPECT_EQ(Record(0).present, 1u);
    EXPECT_EQ(Record(1).present, 1u);
    EXPECT_EQ(Record(2).present, 1u);
    EXPECT_EQ(Devices().currentUnit, 0);
    EXPECT_EQ(Record(0).state.channels[0].sens, 33u);
    EXPECT_EQ(Record(2).state.channels[0].sens, 35u);
    EXPECT_FALSE(last.seen.empty());
    EXPECT_FALSE(stage->seen.empty());
    // Every loss was seen, and every return.
    int losses = 0;
    for (int id : stage->Ids()) {
        losses += id == EV_UNIT_LIST_CHANGED ? 1 : 0;
    }
    EXPECT_EQ(losses, 6) << "three pulls and three returns";
}

} // namespace
} // namespace PanelTest
