// Level reports every 50 ms of virtual time while metering is on, none while it is off; the
// metering clock leaves no timer, DPC or pool behind.
#include "Platform/Nt/ExHost.h"
#include "Tests/Device/ParamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace DeviceTest;

constexpr uint64_t kPeriod = 50 * Sim::kMillisecond;
constexpr ULONG kParamMemoryTag = 'mPvD';
const Bytes kMeteringAddress = {0x00, 0x0A, 0x00, 0x00};

// Keeps only level reports. These are 29 bytes long, with 0x0A at index 8 and 0x01 at index 10.
// The 7 bytes before the address, the 4 address bytes, 16 level bytes (two for each of eight
// levels), the checksum and F7 add up to 29.
std::vector<SentMessage> LevelReports(const std::vector<SentMessage>& sent)
{
    std::vector<SentMessage> levels;
    for (const SentMessage& message : sent) {
        if (message.bytes.size() == 29 && message.bytes[8] == 0x0A && message.bytes[10] == 0x01) {
            levels.push_back(message);
        }
    }
    return levels;
}

struct CadenceCase
{
    const char* name;
    ULONG resolution; // 0: the default 15.625 ms
};

TEST_F(ParamMemoryTest, LevelsEveryFiftyMillisecondsWhileMeteringIsOn)
{
    const CadenceCase cases[] = {{"default resolution", 0}, {"1 ms resolution", 10000}};
    for (const CadenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Renew gives each case a fresh memory. The resolution is set before the switch-on and put
        // back at the end, so the next case starts at the default.
        Renew();
        if (c.resolution != 0) {
            ExSetTimerResolution(c.resolution, TRUE);
        }
        machine.RunFor(20 * Sim::kMillisecond + 3); // off a tick: reports count from the switch-on
        // Resolutions are in 100 ns units, as ExSetTimerResolution takes them: 156250 is 15.625 ms
        // and 10000 is 1 ms.
        ULONG tick = c.resolution != 0 ? c.resolution : 156250;
        memory->SetLevels({100, 16383, 200, 0, 1, 2, 0xFFFF, 0});

        Send(DataSet(kMeteringAddress, {0x01}));
        uint64_t on = machine.Now();
        EXPECT_TRUE(memory->MeteringOn());
        machine.RunFor(kPeriod * 20 + 10 * Sim::kMillisecond);

        std::vector<SentMessage> levels = LevelReports(Sent());
        ASSERT_EQ(levels.size(), 20u);
        // Sent holding exactly the 20 reports shows that the metering data set itself gets no
        // answer.
        EXPECT_EQ(Sent().size(), 20u);
        for (size_t k = 0; k < levels.size(); ++k) {
            SCOPED_TRACE("report " + std::to_string(k));
            // Report k is due k+1 periods after the switch-on and may come up to one timer tick
            // late.
            uint64_t due = on + (k + 1) * kPeriod;
            EXPECT_GE(levels[k].at, due);
            EXPECT_LT(levels[k].at, due + tick);
            EXPECT_TRUE(WellFormedReport(levels[k].bytes));
        }
        // Each level goes out as two 7-bit bytes, high first. 100 gives 00 64, 200 gives 01 48 and
        // 16383 gives 7F 7F, and 0xFFFF comes out as the same 7F 7F.
        EXPECT_EQ(Bytes(levels[0].bytes.begin() + 7, levels[0].bytes.end() - 2),
                  (Bytes{0x00, 0x0A, 0x00, 0x01, 0x00, 0x64, 0x7F, 0x7F, 0x01, 0x48,
                         0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x7F, 0x7F, 0x00, 0x00}));
        EXPECT_EQ(memory->Counters().levelReports, 20u);

        // Off: nothing more, however long.
        Send(DataSet(kMeteringAddress, {0x00}));
        EXPECT_FALSE(memory->MeteringOn());
        machine.RunFor(10 * kPeriod);
        EXPECT_EQ(Sent().size(), 20u);

        // On again: the first report one period after the new switch-on.
        ClearSent();
        Send(DataSet(kMeteringAddress, {0x01}));
        uint64_t again = machine.Now();
        machine.RunFor(kPeriod + tick);
        levels = LevelReports(Sent());
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_GE(levels[0].at, again + kPeriod);
        Send(DataSet(kMeteringAddress, {0x00}));
        if (c.resolution != 0) {
            ExSetTimerResolution(0, FALSE);
        }
    }
}

TEST_F(ParamMemoryTest, NoLevelsWhileMeteringIsOff)
{
    machine.RunFor(20 * kPeriod);
    Send(DataSet(kMeteringAddress, {0x00})); // off while off
    machine.RunFor(20 * kPeriod);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(memory->Counters().levelReports, 0u);
}

TEST_F(ParamMemoryTest, SwitchingOnTwiceKeepsThePhase)
{
    // At 1 ms resolution with the switch-on on a whole millisecond, the due times fall on ticks,
    // so report times are checked exactly. The second switch-on 30 ms later leaves them at on + 50
    // ms and on + 100 ms.
    ExSetTimerResolution(10000, TRUE);
    machine.RunFor(20 * Sim::kMillisecond);
    Send(DataSet(kMeteringAddress, {0x01}));
    uint64_t on = machine.Now();
    machine.RunFor(30 * Sim::kMillisecond);
    Send(DataSet(kMeteringAddress, {0x7F})); // any nonzero value is on
    machine.RunFor(2 * kPeriod + 5 * Sim::kMillisecond);
    std::vector<SentMessage> levels = LevelReports(Sent());
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].at, on + kPeriod);
    EXPECT_EQ(levels[1].at, on + 2 * kPeriod);
    Send(DataSet(kMeteringAddress, {0x00}));
    ExSetTimerResolution(0, FALSE);
}

TEST_F(ParamMemoryTest, LevelsComeFromTheSourceAtEachReport)
{
    int calls = 0;
    // The source counts its calls and returns 1000 times the count for all eight levels, so report
    // k must carry (k+1)*1000. This is read from the first level's two bytes, where 1000 gives 7
    // and 0x68.
    memory->SetLevelSource([&calls] {
        ++calls;
        uint16_t v = static_cast<uint16_t>(calls * 1000);
        return Sim::MeterLevelSet{v, v, v, v, v, v, v, v};
    });
    Send(DataSet(kMeteringAddress, {0x01}));
    // Three periods plus 20 ms bring three reports, and switching off at 170 ms comes before a
    // fourth would be due.
    machine.RunFor(3 * kPeriod + 20 * Sim::kMillisecond);
    Send(DataSet(kMeteringAddress, {0x00}));
    std::vector<SentMessage> levels = LevelReports(Sent());
    ASSERT_EQ(levels.size(), 3u);
    for (size_t k = 0; k < levels.size(); ++k) {
        uint16_t v = static_cast<uint16_t>((k + 1) * 1000);
        EXPECT_EQ(levels[k].bytes[11], v >> 7) << k;
        EXPECT_EQ(levels[k].bytes[12], v & 0x7F) << k;
    }
}

// The memory's lock, timer and DPC are one pool allocation, gone with the memory even while
// metering runs; the machine's shutdown then finds no pool and no armed timer.
TEST_F(ParamMemoryTest, DestroyedWhileMeteringLeavesNothingBehind)
{
    // Before any metering the memory holds one allocation under its tag.
    EXPECT_EQ(Platform::PoolOutstandingForTag(kParamMemoryTag).allocations, 1u);
    Send(DataSet(kMeteringAddress, {0x01}));
    machine.RunFor(kPeriod + 20 * Sim::kMillisecond);
    ASSERT_EQ(LevelReports(Sent()).size(), 1u);

    // Resetting while metering runs must free that allocation at once, and five more periods bring
    // no further report.
    memory.reset();
    EXPECT_EQ(Platform::PoolOutstandingForTag(kParamMemoryTag).allocations, 0u);
    machine.RunFor(5 * kPeriod);
    EXPECT_EQ(LevelReports(Sent()).size(), 1u);
}

} // namespace
