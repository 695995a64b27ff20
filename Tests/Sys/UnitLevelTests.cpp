// The panel's mixer levels reach the unit's outputs: a SET_MIXER_LEVEL request through the
// control device, the exclusive message on cable 1, the unit's parameter memory, and the levels
// its loopback applies.
#include "Tests/Sys/MidiTestSupport.h"

namespace SysTest {
namespace {

class UnitLevelTest : public MidiUnitFixture
{
protected:
    void SetLevel(ULONG index, ULONG level)
    {
        DeviceParamStateReply reply = {};
        reply.request.command = PARAM_SET_MIXER_LEVEL;
        reply.request.param3 = index;
        reply.request.param4 = level;
        UserResult result =
            UserIoctl(Process64(), 1, IOCTL_PARAM_REQUEST, &reply, kParamRequestBytes, kParamRequestBytes);
        EXPECT_TRUE(result.ok) << result.error;
    }
};

TEST_F(UnitLevelTest, MixerLevelsSetThroughTheDriverScaleTheUnitsOutputs)
{
    Sim::TaloAnalog& analog = unit_->station->Analog();
    EXPECT_EQ(analog.MixerLevels(), (std::array<uint32_t, 3>{0x200000, 0x200000, 0x200000}));
    struct Case
    {
        ULONG index;
        ULONG level;
    };
    const Case cases[] = {{0, 0x100000}, {2, 0x7FFFFF}, {1, 0}, {0, 0x200000}};
    std::array<uint32_t, 3> expected = {0x200000, 0x200000, 0x200000};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "=" + std::to_string(c.level));
        SetLevel(c.index, c.level);
        // The message crosses the MIDI pipe and the wire of cable 1.
        Machine().RunFor(20 * kMs);
        expected[c.index] = c.level;
        EXPECT_EQ(analog.MixerLevels(), expected);
    }
}

} // namespace
} // namespace SysTest
