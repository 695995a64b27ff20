// Settings requests of two units run in parallel; the driver-wide blocks never mix them. A
// client's write racing another unit's start, and the saves of several units, over seeds of the
// deterministic schedule: the block written last is the one kept and stored.
#include "DriverFixture.h"

#include "Platform/Nt/RegistryHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Tests/Support/SystemThreads.h"

#include <cstring>
#include <functional>
#include <vector>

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

// Each seed boots a machine of its own, in the deterministic schedule.
class SettingsRaceConcurrencyTest : public ::testing::Test, public DriverBench
{
protected:
    void TearDown() override
    {
        if (booted_) {
            Finish();
            booted_ = false;
        }
    }

    void Boot(uint64_t seed)
    {
        Sim::PnpMachineOptions options;
        options.schedule = Sim::Schedule::Deterministic;
        options.seed = seed;
        Start(options);
        booted_ = true;
    }

    // A request on a user thread of the 64-bit process, or a step on a system thread.
    struct Step
    {
        std::function<void()> run;
    };
    static DWORD WINAPI RunUser(LPVOID context)
    {
        static_cast<Step*>(context)->run();
        return 0;
    }
    static void RunSystem(PVOID context)
    {
        static_cast<Step*>(context)->run();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    // Runs the user steps and the system steps at once and waits for all of them.
    void Race(std::vector<Step>& user, std::vector<Step>& system)
    {
        std::vector<HANDLE> systemThreads;
        for (Step& step : system) {
            systemThreads.push_back(TestSupport::StartSystemThread(RunSystem, &step));
        }
        Sim::ProcessScope scope(Process64());
        std::vector<HANDLE> userThreads;
        for (Step& step : user) {
            userThreads.push_back(CreateThread(nullptr, 0, RunUser, &step, 0, nullptr));
        }
        WaitForMultipleObjects((DWORD)userThreads.size(), userThreads.data(), TRUE, INFINITE);
        for (HANDLE thread : userThreads) {
            CloseHandle(thread);
        }
        for (HANDLE thread : systemThreads) {
            TestSupport::JoinSystemThread(thread);
        }
    }

    SettingsRequest Get(ULONG unit)
    {
        SettingsRequest request = {};
        EXPECT_TRUE(UserIoctl(Process64(), unit, IOCTL_SETTINGS_GET, &request, 344, 344).ok);
        return request;
    }
    void Set(ULONG unit, const UnitSettingsBlock& block)
    {
        SettingsRequest request = {};
        request.settings = block;
        EXPECT_TRUE(UserIoctl(Process64(), unit, IOCTL_SETTINGS_SET, &request, 344, 344).ok);
    }

    // The seven saved values of a block, and those the registry holds.
    static std::vector<ULONG> Saved(const UnitSettingsBlock& b)
    {
        return {b.bufSize2, b.asioSmaller, b.fsSyncOff, b.midiInLite, b.asioMonitor, b.asioLL2, b.use2ch};
    }
    static std::vector<ULONG> Stored()
    {
        std::vector<ULONG> values;
        for (const char* name :
             {"BufSize2", "AsioSmaller", "FsSyncOff", "MidiInLite", "AsioMonitor", "AsioLL2", "Use2ch"}) {
            values.push_back(Platform::GetRegistryDword(CommonKeyPath(), name).value_or(0xFFFFFFFF));
        }
        return values;
    }
    static std::vector<ULONG> Requested() { return Saved(g_Driver.settings->requested); }

    // A block as the panel writes it: what it read, with its own values.
    static UnitSettingsBlock Edited(UnitSettingsBlock block, ULONG bufSize2, ULONG flag)
    {
        block.bufSize2 = bufSize2;
        block.asioSmaller = flag;
        block.fsSyncOff = flag;
        block.asioMonitor = flag;
        block.asioLL2 = 1 - flag;
        return block;
    }

    bool booted_ = false;
};

// Unit 1's client writes a block while unit 2 starts (its bring-up loads the settings) and a
// reader reads them: the write is kept and stored, and no read finds the loaded block without
// its rate rows.
TEST_F(SettingsRaceConcurrencyTest, AClientsWriteOutlivesAnotherUnitsStart)
{
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Boot(seed);
        StartUnit();
        UnitSettingsBlock read = Get(1).settings;
        Set(1, Edited(read, 2, 0));
        UnitSettingsBlock written = Edited(read, 7, 1);
        int rowless = 0;
        std::vector<Step> user = {
            {[&] { Set(1, written); }},
            {[&] {
                for (int i = 0; i < 3; ++i) {
                    rowless += Get(1).settings.rateRows[0].sampleRate != 32000 ? 1 : 0;
                }
            }},
        };
        std::vector<Step> system = {{[&] { ASSERT_NE(nullptr, StartUnit()); }}};
        Race(user, system);
        EXPECT_EQ(0, rowless);
        EXPECT_EQ(Saved(written), Requested());
        EXPECT_EQ(Saved(written), Stored());
        Finish();
        booted_ = false;
    }
}

// The clients of two units write their blocks at once, round after round: whichever is kept,
// the registry ends with that block, never with an older one or a mix of both.
TEST_F(SettingsRaceConcurrencyTest, WritesOfTwoUnitsLeaveTheRegistryWithTheBlockKept)
{
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Boot(seed);
        StartUnit();
        StartUnit();
        UnitSettingsBlock read = Get(1).settings;
        for (ULONG round = 0; round < 12; ++round) {
            UnitSettingsBlock first = Edited(read, round % 10, round % 2);
            UnitSettingsBlock second = Edited(read, 9 - round % 10, 1 - round % 2);
            std::vector<Step> user = {{[&] { Set(1, first); }}, {[&] { Set(2, second); }}};
            std::vector<Step> system;
            Race(user, system);
            EXPECT_TRUE(Requested() == Saved(first) || Requested() == Saved(second)) << "round " << round;
            EXPECT_EQ(Requested(), Stored()) << "round " << round;
        }
        Finish();
        booted_ = false;
    }
}

} // namespace
} // namespace SysTest
