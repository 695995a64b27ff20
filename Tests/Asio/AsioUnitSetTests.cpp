// The ASIO driver's unit set on the whole machine: which unit becomes the master, which units
// join it and on what conditions, a unit refused because another process holds it, the loss of
// the master, and the closing of every unit.
#include "Tests/Asio/AsioFixture.h"

#include "Asio2Ours/AsioTh.h"
#include "Shared/ControlCodes.h"

#include <memory>

namespace AsioTest {
namespace {

class AsioUnitSet : public AsioFixture
{
protected:
    void TearDown() override
    {
        for (auto& set : sets_) {
            Sim::ProcessScope scope(*set.process);
            set.unitSet->CloseUnits();
            set.unitSet.reset();
        }
        sets_.clear();
        AsioFixture::TearDown();
    }

    // A unit set made in the process, as the driver object makes it; it lives until the test ends.
    CAsioTh& Discover(Sim::Process& process, BOOL* found)
    {
        Sim::ProcessScope scope(process);
        sets_.push_back({&process, std::make_unique<CAsioTh>(nullptr)});
        *found = sets_.back().unitSet->Discover();
        return *sets_.back().unitSet;
    }

    static std::vector<ULONG> OpenSlots(const CAsioTh& set)
    {
        std::vector<ULONG> open;
        for (ULONG i = 0; i < kAsioSlots; ++i) {
            if (set.slots[i].IsOpen()) {
                open.push_back(i);
            }
        }
        return open;
    }

    struct OwnedSet
    {
        Sim::Process* process;
        std::unique_ptr<CAsioTh> unitSet;
    };
    std::vector<OwnedSet> sets_;
};

TEST_F(AsioUnitSet, NoUnitLeavesNothingOpenAndNoThread)
{
    BOOL found = TRUE;
    CAsioTh& set = Discover(Process64(), &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(set.unitCount, 0u);
    EXPECT_EQ(set.Master(), nullptr);
    EXPECT_TRUE(OpenSlots(set).empty());
    for (ULONG i = 0; i < kSessionEvents; ++i) {
        EXPECT_EQ(set.sessionEvents[i], nullptr);
    }
}

TEST_F(AsioUnitSet, OneUnitIsTheMasterWithItsSessionValues)
{
    StartUnits(1);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(set.unitCount, 1u);
    EXPECT_EQ(set.Master(), &set.slots[0]);
    EXPECT_EQ(set.inputsPerUnit, 6u);
    EXPECT_EQ(set.outputsPerUnit, 4u);
    EXPECT_EQ(set.bytesPerSample, 4u); // 32-bit samples are the settings' default
    EXPECT_EQ(set.sessionRate, 44100u);
    EXPECT_EQ(set.openFlag[0], 1u);
    EXPECT_EQ(set.slots[0].registration.isMaster, 1);
    EXPECT_NE(set.slots[0].registration.statusToken, 0u);
    EXPECT_EQ(OpenSlots(set), std::vector<ULONG>{0});
    EXPECT_EQ(set.slots[0].busTimeFlag, 0u);
}

// Slot 1 absent, slot 2 present: with low-latency mode off the third unit joins, and the channel
// numbers run over the units in slot order.
TEST_F(AsioUnitSet, AbsentUnitIsSkippedAndALaterUnitJoins)
{
    StartUnits(3);
    SetAsioSettings(false);
    StopUnit(units_[1]);
    RunFor(200 * Sim::kMillisecond);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(set.unitCount, 2u);
    EXPECT_EQ(OpenSlots(set), (std::vector<ULONG>{0, 2}));
    EXPECT_EQ(set.slots[2].registration.isMaster, 0);
    EXPECT_EQ(set.openFlag[1], 0u);
    ULONG slot = 9;
    ULONG channel = 9;
    ASSERT_TRUE(set.MapChannel(TRUE, 7, &slot, &channel));
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(channel, 1u);
    ASSERT_TRUE(set.MapChannel(FALSE, 3, &slot, &channel));
    EXPECT_EQ(slot, 0u);
    EXPECT_FALSE(set.MapChannel(FALSE, 8, &slot, &channel));
    EXPECT_FALSE(set.MapChannel(TRUE, -1, &slot, &channel));
}

TEST_F(AsioUnitSet, FullSpeedUnitIsPassedOverForTheMaster)
{
    units_.push_back(StartUnit(SysTest::FullSpeedOptions()));
    StartUnits(1);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(set.Master(), &set.slots[1]);
    EXPECT_EQ(OpenSlots(set), std::vector<ULONG>{1});
}

TEST_F(AsioUnitSet, LowLatencyModeKeepsTheMasterAlone)
{
    StartUnits(2);
    SetAsioSettings(true);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(set.unitCount, 1u);
    EXPECT_EQ(OpenSlots(set), std::vector<ULONG>{0});
}

TEST_F(AsioUnitSet, CandidateAtAnotherRateIsClosed)
{
    StartUnits(2);
    SetAsioSettings(false);
    ValueBlock rate{0, 48000};
    ASSERT_TRUE(
        UserIoctl(Process64(), units_[1]->number, IOCTL_CLOCK_SET_RATE, &rate, sizeof(rate), sizeof(rate))
            .ok);
    RunFor(500 * Sim::kMillisecond);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(set.unitCount, 1u);
    EXPECT_EQ(OpenSlots(set), std::vector<ULONG>{0});
}

// A unit that another process holds refuses the registration: as master the whole set serves no
// unit; as a joining unit it takes the master down with it. No handle stays open either way.
TEST_F(AsioUnitSet, UnitHeldByAnotherProcessIsRefused)
{
    StartUnits(2);
    SetAsioSettings(false);
    BOOL first = FALSE;
    CAsioTh& holder = Discover(Process32(), &first);
    ASSERT_TRUE(first);
    ASSERT_EQ(holder.unitCount, 2u);

    BOOL second = TRUE;
    CAsioTh& refused = Discover(Process64(), &second);
    EXPECT_FALSE(second);
    EXPECT_EQ(refused.unitCount, 0u);
    EXPECT_TRUE(OpenSlots(refused).empty());

    // Unit 1 free again, unit 2 still held: the master registers, the candidate is refused.
    {
        Sim::ProcessScope scope(Process32());
        holder.slots[0].Unregister();
        holder.slots[0].Close();
    }
    BOOL third = TRUE;
    CAsioTh& joinRefused = Discover(Process64(), &third);
    EXPECT_FALSE(third);
    EXPECT_TRUE(OpenSlots(joinRefused).empty());
    EXPECT_EQ(joinRefused.Master(), nullptr);
}

// Losing the master moves it to the other open unit; losing that leaves the master on a closed
// slot, and requests through it do nothing.
TEST_F(AsioUnitSet, LossOfTheMasterMovesItToTheNextOpenUnit)
{
    StartUnits(2);
    SetAsioSettings(false);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    ASSERT_EQ(set.unitCount, 2u);

    StopUnit(units_[0]);
    RunFor(500 * Sim::kMillisecond);
    EXPECT_EQ(set.Master(), &set.slots[1]);
    EXPECT_FALSE(set.slots[0].IsOpen());
    EXPECT_EQ(set.slots[0].registration.statusToken, 0u);
    EXPECT_EQ(set.unitCount, 2u); // the count stays
    EXPECT_EQ(set.openFlag[0], 1u);

    StopUnit(units_[1]);
    RunFor(500 * Sim::kMillisecond);
    EXPECT_EQ(set.Master(), &set.slots[1]);
    EXPECT_FALSE(set.MasterOpen());
    Sim::ProcessScope scope(Process64());
    ValueBlock value{0, 7};
    EXPECT_FALSE(set.slots[1].Request(IOCTL_CLOCK_GET_RATE, &value, sizeof(value)));
    EXPECT_EQ(value.value, 7u);
}

TEST_F(AsioUnitSet, ClosingFreesTheUnitsForTheNextSession)
{
    StartUnits(1);
    BOOL found = FALSE;
    CAsioTh& set = Discover(Process64(), &found);
    ASSERT_TRUE(found);
    {
        Sim::ProcessScope scope(Process64());
        set.CloseUnits();
    }
    EXPECT_EQ(set.unitCount, 0u);
    EXPECT_EQ(set.Master(), nullptr);
    EXPECT_TRUE(OpenSlots(set).empty());
    EXPECT_EQ(set.openFlag[0], 0u);
    BOOL again = FALSE;
    Discover(Process32(), &again);
    EXPECT_TRUE(again);
}

} // namespace
} // namespace AsioTest
