// Settings requests of two units run in parallel; the driver-wide blocks never mix them.
#include "DriverFixture.h"

#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sys/sysw10/DriverGlobals.h"

#include <cstring>

namespace SysTest {
namespace {

class SettingsConcurrencyTest : public DriverFixture
{
protected:
    struct Writer
    {
        SettingsConcurrencyTest* test;
        ULONG unit;
        UnitSettingsBlock block;
        ULONG code;
        int rounds;
        int mixed;
    };

    static UnitSettingsBlock Pattern(LONG mark)
    {
        UnitSettingsBlock block = DefaultUnitSettings();
        for (RateTimingRow& row : block.rateRows) {
            row.extraSamples = mark;
            row.fixedMicroframes = mark;
        }
        block.bufSize2 = static_cast<ULONG>(mark);
        block.offsetA = mark;
        block.offsetB = -mark;
        block.midiAltValue = static_cast<ULONG>(mark);
        return block;
    }

    // Whether a block read back is one of the two written ones, whole.
    static bool IsOneOf(const UnitSettingsBlock& block)
    {
        UnitSettingsBlock first = Pattern(1);
        UnitSettingsBlock second = Pattern(2);
        return std::memcmp(&block, &first, sizeof(block)) == 0 ||
               std::memcmp(&block, &second, sizeof(block)) == 0;
    }

    static DWORD WINAPI Run(LPVOID context)
    {
        auto* writer = static_cast<Writer*>(context);
        for (int i = 0; i < writer->rounds; ++i) {
            SettingsRequest request = {};
            request.settings = writer->block;
            writer->test->UserIoctl(writer->test->Process64(), writer->unit, writer->code, &request, 344,
                                    344);
            if (writer->code == IOCTL_SETTINGS_GET && !IsOneOf(request.settings)) {
                ++writer->mixed;
            }
        }
        return 0;
    }
};

TEST_F(SettingsConcurrencyTest, WritesOfTwoUnitsNeverMixTheBlocks)
{
    StartUnit();
    StartUnit();
    Writer writers[4] = {
        {this, 1, Pattern(1), IOCTL_SETTINGS_SET, 30, 0},
        {this, 2, Pattern(2), IOCTL_SETTINGS_SET, 30, 0},
        {this, 1, {}, IOCTL_SETTINGS_GET, 30, 0},
        {this, 2, {}, IOCTL_SETTINGS_GET, 30, 0},
    };
    // Start from one of the two blocks, so that every read has a whole block to find.
    SettingsRequest initial = {};
    initial.settings = Pattern(1);
    ASSERT_TRUE(UserIoctl(Process64(), 1, IOCTL_SETTINGS_SET, &initial, 344, 344).ok);
    Sim::ProcessScope scope(Process64());
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = CreateThread(nullptr, 0, Run, &writers[i], 0, nullptr);
    }
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    EXPECT_EQ(0, writers[2].mixed);
    EXPECT_EQ(0, writers[3].mixed);
    const UnitSettingsBlock& requested = g_Driver.settings->requested;
    EXPECT_TRUE(IsOneOf(requested));
    // What became active is the same block's first 324 bytes.
    EXPECT_EQ(0, std::memcmp(&g_Driver.settings->active, &requested, kSettingsActiveCopyBytes));
}

} // namespace
} // namespace SysTest
