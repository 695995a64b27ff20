// The unit's wave filters as port class registers them: their names per rate, the registration
// at the start, and the re-registration when the rate changes, deferred while a wave stream
// holds the rate and applied at the last release (with the sync switch's exceptions).
#include "Sys/sysw10/PoolTags.h"
#include "Tests/Sys/WaveTestSupport.h"

namespace SysTest {
namespace {

// Expected names per rate: 32000 and 44100 both give rate number 1, 96000 gives 4, 384000 gives 8,
// and the render row at 48000 gives 2. The names then keep each row's own middle part.
TEST(WaveFilterNames, FollowTheKindTheOrdinalAndTheRateNumber)
{
    struct Case
    {
        ULONG rate;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {96000, {u"Wave1-1-4", u"Wave1-2-4", u"WaveIn1-1-4"}},
        {32000, {u"Wave1-1-1", u"Wave1-2-1", u"WaveIn1-1-1"}},
        {44100, {u"Wave1-1-1", u"Wave1-2-1", u"WaveIn1-1-1"}},
        {384000, {u"Wave1-1-8", u"Wave1-2-8", u"WaveIn1-1-8"}},
    };
    // Two duplex rows and one capture row. Row i is checked against names[i] of every case, so
    // this order must match the order of the expected names.
    const WaveLayoutRow rows[] = {
        {kWaveKindDuplex, 0, 1, 2, 2}, {kWaveKindDuplex, 2, 2, 2, 2}, {kWaveKindCapture, 4, 1, 0, 2}};
    for (const Case& c : cases) {
        for (ULONG i = 0; i < 3; ++i) {
            WCHAR name[kWaveNameChars] = {};
            ASSERT_EQ(WaveFilterName(&rows[i], c.rate, name, kWaveNameChars), STATUS_SUCCESS);
            // The buffer starts zeroed, so the char16_t view ends at the first null. The streamed
            // rate labels a failing case.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), c.names[i]) << c.rate;
        }
    }
    WaveLayoutRow render = {kWaveKindRender, 0, 1, 2, 0};
    WCHAR name[kWaveNameChars] = {};
    ASSERT_EQ(WaveFilterName(&render, 48000, name, kWaveNameChars), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"WaveOut1-1-2");
}

class WaveFilterTest : public WaveFixture
{
protected:
    // The three names the fixture's unit registers at one rate number, in the order WaveNames
    // lists them.
    std::vector<std::u16string> Expected(ULONG number)
    {
        // One digit, '0' plus the number. It holds only for numbers 0 to 9, which covers the 1 to
        // 4 these tests use.
        std::u16string r = std::u16string(1, char16_t(u'0' + number));
        return {u"Wave1-1-" + r, u"Wave1-2-" + r, u"WaveIn1-1-" + r};
    }
};

TEST_F(WaveFilterTest, TheStartRegistersThreeFiltersWhichFollowThePanelRate)
{
    // The fixture's start has already registered all three filters before any panel change.
    EXPECT_EQ(set->registeredCount, 3u);
    ASSERT_TRUE(SetPanelRate(96000));
    EXPECT_EQ(set->registeredRate, 96000u);
    EXPECT_EQ(WaveNames(), Expected(4));
    ASSERT_TRUE(SetPanelRate(44100));
    EXPECT_EQ(WaveNames(), Expected(1));
    // Each filter also shows under its data flow's category.
    EXPECT_EQ(Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*unit), KSCATEGORY_CAPTURE).size(),
              4u);
}

class WaveFilterExtendedTest : public WaveFixture
{
protected:
    // Starts the unit with the station's extended-rate options instead of the fixture's default.
    // The 32000 Hz test below runs on this unit.
    void SetUp() override
    {
        Sim::PnpUnitOptions options;
        options.station = Sim::TaloStationOptions::ExtendedRates();
        SetUpWith(options);
    }
};

// 32000 shares rate number 1 with 44100, as the name table in the first test also shows.
TEST_F(WaveFilterExtendedTest, At32000TheRateNumberIs1)
{
    ASSERT_TRUE(SetPanelRate(32000));
    EXPECT_EQ(set->registeredRate, 32000u);
    std::vector<std::u16string> expected = {u"Wave1-1-1", u"Wave1-2-1", u"WaveIn1-1-1"};
    EXPECT_EQ(WaveNames(), expected);
}

// Only a stream-or-ASIO request (mark 1) made with the switch on is dropped when the last stream
// closes. The filters then stay at 48000; every other case ends at 96000.
TEST_F(WaveFilterTest, ARateChangeWaitsForTheLastStreamUnlessTheSyncSwitchKeepsIt)
{
    struct Case
    {
        const char* name;
        ULONG syncOff;
        ULONG mark; // 1: a stream start or the ASIO session, 0: the panel
        // The registered rate expected once both streams are released.
        ULONG afterClose;
    };
    const Case cases[] = {
        {"panel", 0, 0, 96000},
        {"stream start or ASIO", 0, 1, 96000},
        {"panel with the switch on", 1, 0, 96000},
        {"stream start or ASIO with the switch on", 1, 1, 48000},
    };
    ASSERT_TRUE(SetPanelRate(48000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock manager's entry brings the filters back to the engine's rate.
        set->RequestRate(48000, 0);
        ASSERT_EQ(set->registeredRate, 48000u);
        SetSyncOff(c.syncOff);
        // A render and a capture stream on the same duplex filter each hold the rate, so the
        // deferred change waits for both.
        WaveMiniport* miniport = Make(0);
        WaveTestStream first;
        WaveTestStream second;
        Open(miniport, kDuplexRender, false, WaveFormat(2, 32, 24, 48000), &first);
        Open(miniport, kDuplexCapture, true, WaveFormat(2, 32, 24, 48000), &second);
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        ASSERT_EQ(second.status, STATUS_SUCCESS);
        set->RequestRate(96000, c.mark);
        EXPECT_EQ(set->registeredRate, 48000u) << "held by the streams";
        // Rate number 2 belongs to 48000, so the names are unchanged while the request waits.
        EXPECT_EQ(WaveNames(), Expected(2));
        first.Release();
        EXPECT_EQ(set->registeredRate, 48000u) << "one stream still holds it";
        second.Release();
        EXPECT_EQ(set->registeredRate, c.afterClose);
        EXPECT_EQ(WaveNames(), Expected(WaveRateNumber(c.afterClose)));
        // Turns the switch off again so the next case starts from the same state.
        SetSyncOff(0);
    }
}

// With no stream open, a request applies at once unless the switch is on and the request carries
// mark 1. A panel request (mark 0) still moves the filters, here to 88200, rate number 3.
TEST_F(WaveFilterTest, WithoutStreamsTheSyncSwitchKeepsOnlyStreamAndSessionRates)
{
    ASSERT_TRUE(SetPanelRate(48000));
    SetSyncOff(1);
    set->RequestRate(88200, 1);
    EXPECT_EQ(set->registeredRate, 48000u);
    set->RequestRate(88200, 0);
    EXPECT_EQ(set->registeredRate, 88200u);
    EXPECT_EQ(WaveNames(), Expected(3));
    SetSyncOff(0);
}

// A re-registration that runs out of pool leaves no wave filter; the next rate request, the old
// rate included, registers the three again.
TEST_F(WaveFilterTest, ASetThatFailedToReregisterIsRepairedByTheNextRateRequest)
{
    ASSERT_TRUE(SetPanelRate(48000));
    struct Case
    {
        ULONG failed;
        ULONG next;
    };
    // The first case repairs with 48000, the rate registered before the failure. The second
    // repeats the failed 96000 itself, so a request for the same rate must not be skipped as
    // unchanged.
    for (Case c : {Case{44100, 48000}, Case{96000, 96000}}) {
        SCOPED_TRACE(testing::Message() << c.failed << " failed, then " << c.next);
        // Arms one failing allocation with the miniport tag so the re-registration fails. The call
        // with 0 after the request disarms it so the repair can allocate.
        Platform::PoolFailNextAllocationsWithTag(kTagMiniport, 1);
        set->RequestRate(c.failed, 0);
        Platform::PoolFailNextAllocationsWithTag(kTagMiniport, 0);
        EXPECT_EQ(set->registeredCount, 0u);
        EXPECT_TRUE(WaveNames().empty());
        set->RequestRate(c.next, 0);
        EXPECT_EQ(set->registeredCount, 3u);
        EXPECT_EQ(set->registeredRate, c.next);
        EXPECT_EQ(WaveNames(), Expected(WaveRateNumber(c.next)));
    }
}

} // namespace
} // namespace SysTest
