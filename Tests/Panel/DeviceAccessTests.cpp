// The panel's requests through a unit's control device: present and absent slots, a unit pulled
// between two requests, and the registration of the notification event.
#include "PanelFixture.h"

#include <cstring>

namespace PanelTest {
namespace {

// No unit is plugged by default, so a slot stays absent unless the test calls Plug().
class DeviceAccess : public PanelFixture
{
};

// The block is compared byte for byte against one filled by PresetState.
bool IsPreset(const DeviceStateBlock& state)
{
    DeviceStateBlock preset;
    PresetState(&preset);
    return std::memcmp(&state, &preset, sizeof(state)) == 0;
}

TEST_F(DeviceAccess, TheSlotsPathsNameTheDriversUnits)
{
    // Slot n's path ends in n + 1: Record(0) ends in 0001, Record(3) in 0004, and paths_[2] in
    // 0003.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Record(0).devicePath)), u"\\\\.\\Vxwm4420001");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(Record(3).devicePath)), u"\\\\.\\Vxwm4420004");
    EXPECT_EQ(paths_[2].index, 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(paths_[2].devicePath)), u"\\\\.\\Vxwm4420003");
    // A fresh record: the preset state and the two quiet meter channels at full scale.
    EXPECT_TRUE(IsPreset(Record(0).state));
    // A fresh mixer level is 0x200000, the kGainUnity the panel tests start from.
    EXPECT_EQ(Record(0).state.mixerLevel[2], 0x200000u);
    EXPECT_EQ(Record(0).levelRequest.levels.level[6], 16383u);
    EXPECT_EQ(Record(0).levelRequest.levels.level[5], 0u);
}

TEST_F(DeviceAccess, AnAbsentSlotAnswersNothingAndKeepsThePresetState)
{
    // Slot 1 is never plugged. The non-preset values written next show that a failed read resets
    // them.
    UnitRecord& record = Record(1);
    record.state.mixerLevel[0] = 5;
    record.state.deviceUsable = 0;
    EXPECT_FALSE(UnitReadState(&record));
    EXPECT_TRUE(IsPreset(record.state)) << "a failed read leaves the preset values";
    // The request fails, but the copy still takes 40, so the panel shows the user's value without
    // a unit.
    EXPECT_FALSE(UnitSetSens(&record, 0, 40));
    EXPECT_EQ(record.state.channels[0].sens, 40u) << "the copy keeps the new value";
    // With an absent unit or a null path, the rate read falls back to 44100, and setting a rate
    // fails.
    EXPECT_EQ(UnitGetRate(&paths_[1]), 44100);
    EXPECT_FALSE(UnitSetRate(&paths_[1], 48000));
    EXPECT_EQ(UnitGetRate(nullptr), 44100);
    EXPECT_FALSE(UnitSetRate(nullptr, 48000));
    ULONG value = 0;
    EXPECT_FALSE(UnitIoctl(record.devicePath, IOCTL_CLOCK_GET_RATE, &value, sizeof(value)));
}

TEST_F(DeviceAccess, APresentUnitAnswersAndTakesTheSensitivity)
{
    int unit = Plug();
    UnitRecord& record = Record(0);
    ASSERT_TRUE(UnitReadState(&record));
    EXPECT_EQ(record.state.deviceUsable, 1u);
    // Channel 1's sensitivity reaches the unit's memory within 50 ms. The re-read confirms the
    // unit reports it back.
    EXPECT_TRUE(UnitSetSens(&record, 1, 77));
    EXPECT_EQ(record.state.channels[1].sens, 77u);
    Run(50);
    EXPECT_EQ(Memory(unit).Value(Sim::ParamField::Sens1), 77u);
    ASSERT_TRUE(UnitReadState(&record));
    EXPECT_EQ(record.state.channels[1].sens, 77u);
}

TEST_F(DeviceAccess, ChannelTwoIsSentButLeavesTheCopyAlone)
{
    Plug();
    UnitRecord& record = Record(0);
    ASSERT_TRUE(UnitReadState(&record));
    DeviceStateBlock before = record.state;
    // Channel index 2 is past the two channels. The call's result is not checked; only the copy's
    // bytes are.
    UnitSetSens(&record, 2, 50);
    EXPECT_EQ(std::memcmp(&before, &record.state, sizeof(before)), 0);
}

TEST_F(DeviceAccess, AUnitPulledBetweenTwoRequestsFailsTheNextOne)
{
    int unit = Plug();
    UnitRecord& record = Record(0);
    ASSERT_TRUE(UnitSetSens(&record, 0, 30));
    ASSERT_TRUE(UnitReadState(&record));
    // A marker value is stored in the registration, so the check can show that the failed request
    // leaves the rest of the record as it was.
    record.registration = 0x1234;
    Unplug(unit);
    Run(50);
    EXPECT_FALSE(UnitSetSens(&record, 0, 31));
    EXPECT_EQ(record.registration, 0x1234u) << "nothing else in the record is touched";
    EXPECT_EQ(UnitGetRate(&paths_[0]), 44100);
    // After the unplug, the read fails and puts the preset state back into the copy.
    EXPECT_FALSE(UnitReadState(&record));
    EXPECT_TRUE(IsPreset(record.state));
}

TEST_F(DeviceAccess, TheRatePairSetsAndReadsTheRunningRate)
{
    Plug();
    EXPECT_TRUE(UnitSetRate(&paths_[0], 48000));
    // The new rate is read back only after a wait of 500 ms.
    Run(500);
    EXPECT_EQ(UnitGetRate(&paths_[0]), 48000);
    ClockStatusBlock status;
    ASSERT_TRUE(UnitGetClockStatus(&paths_[0], &status));
    EXPECT_EQ(status.reportedRate, 48000u);
}

TEST_F(DeviceAccess, ARefusedRegistrationKeepsTheOwnHandleAsItsValue)
{
    Plug();
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DeviceParamRequest reply = {};
    // The first registration is accepted with a non-zero result. Its object is the registration
    // value that the later unregister needs.
    ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                          static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(first)), &reply));
    EXPECT_NE(reply.result, 0u);
    ULONG64 registration = reply.object;
    // The unit already has a registration: the driver answers result 0 and leaves object alone.
    ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                          static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(second)), &reply));
    EXPECT_EQ(reply.result, 0u);
    // The refused reply still carries the handle sent, so the object of a reply with result 0 must
    // not be taken as a registration.
    EXPECT_EQ(reply.object, static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(second)));
    EXPECT_TRUE(UnitParam(Record(0).devicePath, PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, registration));
    CloseHandle(first);
    CloseHandle(second);
}

// A refusal is no registration: the device thread keeps none (and reads the unit's state instead).
TEST_F(DeviceAccess, TheDeviceThreadKeepsNoRegistrationTheDriverRefused)
{
    Plug();
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DeviceParamRequest reply = {};
    // A foreign event is registered before the device thread starts, so the thread's own
    // registration is refused.
    ASSERT_TRUE(UnitParam(Record(0).devicePath, PARAM_REGISTER_EVENT, 0, 0, 0, 0,
                          static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(other)), &reply));
    ULONG64 foreign = reply.object;
    StartDevices();
    EXPECT_EQ(Record(0).present, 1u);
    // The unit is present, but the thread keeps 0 rather than the echoed handle.
    EXPECT_EQ(Record(0).registration, 0u);
    // The foreign registration is removed, so the unit is not left holding it.
    UnitParam(Record(0).devicePath, PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, foreign);
    CloseHandle(other);
}

} // namespace
} // namespace PanelTest
