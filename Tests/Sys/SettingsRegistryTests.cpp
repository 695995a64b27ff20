// Loading and saving the driver settings under the service key, and the per-rate values with
// their fallback to the installation's product key.
#include "DriverFixture.h"

#include "Platform/Nt/AllocationFaultHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/SettingsRegistry.h"
#include "Sys/sysw10/SettingsService.h"

#include <cstring>
#include <optional>

namespace SysTest {
namespace {

class SettingsRegistryTest : public DriverFixture
{
protected:
    GlobalSettings* Settings() { return g_Driver.settings; }
    void Load() { LoadSettings(Settings(), &g_Driver.registryPath); }
    void Save() { SaveSettings(Settings(), &g_Driver.registryPath); }
    // Dereferences FindRateRow's result, so only rates that have a row may be asked for.
    const RateTimingRow& Row(ULONG rate) { return *FindRateRow(&Settings()->timing, rate); }
    static void DeleteProductKey() { Platform::DeleteRegistryKey(ProductInfoKeyPath()); }

    // Registry names in the same order as Saved lists the fields, so Stored and Saved compare slot
    // by slot.
    static constexpr const char* kSevenNames[] = {"BufSize2",    "AsioSmaller", "FsSyncOff", "MidiInLite",
                                                  "AsioMonitor", "AsioLL2",     "Use2ch"};
    static std::vector<ULONG> Saved(const UnitSettingsBlock& b)
    {
        return {b.bufSize2, b.asioSmaller, b.fsSyncOff, b.midiInLite, b.asioMonitor, b.asioLL2, b.use2ch};
    }
    static std::vector<ULONG> Stored()
    {
        std::vector<ULONG> values;
        for (const char* name : kSevenNames) {
            // 0xFFFFFFFF marks a missing value, so a missing one is told apart from a stored zero.
            values.push_back(Platform::GetRegistryDword(CommonKeyPath(), name).value_or(0xFFFFFFFF));
        }
        return values;
    }
    // The settings as driver entry builds them: nothing loaded yet.
    static void FreshSettings()
    {
        GlobalSettings* old = g_Driver.settings;
        // The new block is in place before the old one is freed, so g_Driver.settings never points
        // at freed memory.
        g_Driver.settings = GlobalSettingsCreate();
        GlobalSettingsFree(old);
    }
};

struct LoadCase
{
    const char* name;
    ULONG stored;
    // A pointer to member, so one table checks a different field on each row through .*.
    ULONG UnitSettingsBlock::*field;
    ULONG expected;
};

TEST_F(SettingsRegistryTest, SevenValuesLoadAsTheirLowSixteenBits)
{
    // Each row rewrites its value and reloads; BufSize2 12 loads as 9, so that value is also
    // limited beyond its low sixteen bits, while 0x10003 loads as 3.
    const LoadCase cases[] = {
        {"BufSize2", 12, &UnitSettingsBlock::bufSize2, 9},
        {"BufSize2", 0x10003, &UnitSettingsBlock::bufSize2, 3},
        {"BufSize2", 0, &UnitSettingsBlock::bufSize2, 0},
        {"AsioSmaller", 0x20001, &UnitSettingsBlock::asioSmaller, 1},
        {"FsSyncOff", 1, &UnitSettingsBlock::fsSyncOff, 1},
        {"MidiInLite", 0x10000, &UnitSettingsBlock::midiInLite, 0},
        {"AsioMonitor", 5, &UnitSettingsBlock::asioMonitor, 5},
        {"AsioLL2", 0, &UnitSettingsBlock::asioLL2, 0},
        {"Use2ch", 0x1FFFF, &UnitSettingsBlock::use2ch, 0xFFFF},
    };
    for (const LoadCase& c : cases) {
        ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), c.name, c.stored));
        Load();
        EXPECT_EQ(c.expected, Settings()->active.*c.field) << c.stored;
        // The load sets both blocks alike.
        EXPECT_EQ(c.expected, Settings()->requested.*c.field) << c.stored;
    }
}

TEST_F(SettingsRegistryTest, ValueOfAnotherTypeOrSizeGetsTheDefault)
{
    const char text[] = "7\0";
    const UCHAR twoBytes[] = {7, 0};
    const ULONG64 quad = 7;
    ASSERT_TRUE(Platform::SetRegistryValue(CommonKeyPath(), "BufSize2", REG_SZ, text, sizeof(text)));
    ASSERT_TRUE(
        Platform::SetRegistryValue(CommonKeyPath(), "AsioLL2", REG_BINARY, twoBytes, sizeof(twoBytes)));
    ASSERT_TRUE(Platform::SetRegistryValue(CommonKeyPath(), "Use2ch", REG_QWORD, &quad, sizeof(quad)));
    ASSERT_TRUE(Platform::SetRegistryValue(CommonKeyPath(), "FsSyncOff", REG_BINARY, &quad, sizeof(ULONG)));
    // Only a four-byte REG_DWORD is taken: a string, two bytes of binary, a quad word and even
    // four bytes of binary holding 7 all leave the defaults 5, 1, 1 and 0.
    Load();
    EXPECT_EQ(5u, Settings()->active.bufSize2);
    EXPECT_EQ(1u, Settings()->active.asioLL2);
    EXPECT_EQ(1u, Settings()->active.use2ch);
    EXPECT_EQ(0u, Settings()->active.fsSyncOff);
}

TEST_F(SettingsRegistryTest, MissingParametersKeyIsCreatedAndTheNextSaveWritesEveryValue)
{
    EXPECT_EQ(std::nullopt, Platform::GetRegistryDword(CommonKeyPath(), "BufSize2"));
    Load();
    UnitSettingsBlock defaults = DefaultUnitSettings();
    // From asioMonitor to the end of the block, the active settings are the compiled defaults.
    EXPECT_EQ(0, std::memcmp(&defaults.asioMonitor, &Settings()->active.asioMonitor,
                             sizeof(UnitSettingsBlock) - offsetof(UnitSettingsBlock, asioMonitor)));

    Settings()->requested.bufSize2 = 7;
    Settings()->requested.asioSmaller = 5;
    Settings()->requested.asioMonitor = 9;
    Settings()->requested.fsSyncOff = 2;
    Settings()->requested.midiInLite = 3;
    Settings()->requested.asioLL2 = 0;
    Settings()->requested.use2ch = 0;
    // AsioSmaller 5 and AsioMonitor 9 are stored as 1, while FsSyncOff 2 and MidiInLite 3 are
    // stored as they are.
    Save();
    const std::pair<const char*, ULONG> expected[] = {
        {"BufSize2", 7},    {"AsioSmaller", 1}, {"FsSyncOff", 2}, {"MidiInLite", 3},
        {"AsioMonitor", 1}, {"AsioLL2", 0},     {"Use2ch", 0},
    };
    for (const auto& [name, stored] : expected) {
        EXPECT_EQ(std::optional<ULONG>(stored), Platform::GetRegistryDword(CommonKeyPath(), name))
            << static_cast<int>(stored);
    }
    // The save writes no per-rate value here.
    EXPECT_EQ(std::nullopt, Platform::GetRegistryDword(CommonKeyPath(), "As44"));
}

// Each allocation of a first load failed in turn (a key's handle, a value's query buffer): the
// seven values are taken whole or not at all, and the save that follows never writes defaults
// the driver did not read over the stored values. Before, a failed open loaded the defaults and
// the next save (a power-down, a stop) stored them.
TEST_F(SettingsRegistryTest, ALoadShortOfResourcesLeavesTheStoredValuesToTheNextSave)
{
    const std::vector<ULONG> stored = {7, 1, 1, 1, 1, 0, 0};
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), kSevenNames[i], stored[i]));
    }
    DeleteProductKey(); // every load makes the same allocations
    const std::string scope = "Sys/sysw10/SettingsRegistry.cpp";
    // With 0 the sweep fails nothing and lists the allocation sites a load reaches in this file;
    // the loop then fails site k in turn.
    Platform::AllocationSweepStart(scope, 0);
    Load();
    Platform::AllocationSweepStop();
    const std::vector<Platform::AllocationSite> sites = Platform::AllocationSweepSites();
    // The unfailed load took the stored values.
    ASSERT_EQ(Saved(Settings()->requested), stored);
    int keys = 0;
    for (ULONG k = 1; k <= sites.size(); ++k) {
        SCOPED_TRACE(Platform::AllocationKindName(sites[k - 1].kind) +
                     (" at line " + std::to_string(sites[k - 1].line)));
        keys += sites[k - 1].kind == Platform::AllocationKind::RegistryKey ? 1 : 0;
        // Each round starts from settings as driver entry builds them, so nothing from the
        // previous load hides a failure.
        FreshSettings();
        Platform::AllocationSweepStart(scope, k);
        Load();
        Platform::AllocationSweepStop();
        ASSERT_TRUE(Platform::AllocationSweepFailed().has_value());
        // Per-rate values come after the seven: a failure there loads them all.
        std::vector<ULONG> expected = k <= 10 ? Saved(DefaultUnitSettings()) : stored;
        EXPECT_EQ(Saved(Settings()->requested), expected);
        EXPECT_EQ(Saved(Settings()->active), expected);
        Save();
        // Defaults in the blocks or not, the save leaves the stored values unchanged.
        EXPECT_EQ(Stored(), stored);
    }
    // The service key, Parameters and Common, then the seven values' buffers, then the per-rate
    // values.
    EXPECT_EQ(keys, 3 + 9 * 1);
}

TEST_F(SettingsRegistryTest, FieldsThatAreNeverSavedComeBackAsDefaults)
{
    // Each is set away from its default; after the save and load they come back as 0, 1, 0 and 0.
    Settings()->requested.restartValue = 1;
    Settings()->requested.asio32BitSamples = 0;
    Settings()->requested.offsetA = 4;
    Settings()->requested.midiAltOverride = 1;
    Save();
    Load();
    for (const UnitSettingsBlock* block : {&Settings()->active, &Settings()->requested}) {
        EXPECT_EQ(0u, block->restartValue);
        EXPECT_EQ(1u, block->asio32BitSamples);
        EXPECT_EQ(0, block->offsetA);
        EXPECT_EQ(0u, block->midiAltOverride);
    }
}

TEST_F(SettingsRegistryTest, PerRateValueFallsBackToTheProductKeyAndIsCopied)
{
    // Only the product key holds As44; the Common key has none.
    ASSERT_TRUE(Platform::SetRegistryDword(ProductInfoKeyPath(), "As44", 120));
    Load();
    const RateTimingRow& row = Row(44100);
    EXPECT_EQ(120, row.extraSamples);
    EXPECT_EQ(2, row.extraMs);           // 120 x 1000 / 44100
    EXPECT_EQ(21, row.extraMicroframes); // 120 x 8000 / 44100
    // The load copies the product value into the Common key.
    EXPECT_EQ(std::optional<ULONG>(120u), Platform::GetRegistryDword(CommonKeyPath(), "As44"));
    EXPECT_EQ(0, std::memcmp(Settings()->requested.rateRows, Settings()->timing.rows,
                             sizeof(Settings()->timing.rows)));
}

TEST_F(SettingsRegistryTest, DriversOwnPerRateValueWinsOverTheProductKey)
{
    // The product key's 300 is ignored and the Common value stays 200: 200 x 1000 / 48000 = 4.17
    // and 200 x 8000 / 48000 = 33.3, both truncated.
    ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), "As48", 200));
    ASSERT_TRUE(Platform::SetRegistryDword(ProductInfoKeyPath(), "As48", 300));
    Load();
    EXPECT_EQ(200, Row(48000).extraSamples);
    EXPECT_EQ(4, Row(48000).extraMs);
    EXPECT_EQ(33, Row(48000).extraMicroframes);
    EXPECT_EQ(std::optional<ULONG>(200u), Platform::GetRegistryDword(CommonKeyPath(), "As48"));
}

TEST_F(SettingsRegistryTest, PerRateValueMissingEverywhereKeepsTheCompiledRow)
{
    Load();
    // The compiled 32000 row holds 3 and 23 where 90 x 1000 / 32000 = 2.8 and 90 x 8000 / 32000 =
    // 22.5; nothing is written to the Common key.
    EXPECT_EQ(90, Row(32000).extraSamples);
    EXPECT_EQ(3, Row(32000).extraMs);
    EXPECT_EQ(23, Row(32000).extraMicroframes);
    EXPECT_EQ(std::nullopt, Platform::GetRegistryDword(CommonKeyPath(), "As32"));
}

TEST_F(SettingsRegistryTest, PerRateValueOfTheWrongTypeOrSizeFallsBackToTheProductKeyAndIsRepaired)
{
    ASSERT_TRUE(Platform::SetRegistryDword(ProductInfoKeyPath(), "As96", 96));
    struct Case
    {
        const char* what;
        ULONG type;
        ULONG bytes;
    };
    // Any As96 in the Common key that is not a four-byte REG_DWORD counts as missing, four bytes
    // of binary included.
    const Case cases[] = {
        {"two bytes of binary", REG_BINARY, 2},
        {"four bytes of binary", REG_BINARY, 4},
        {"a quad word", REG_QWORD, 8},
        {"a double word of two bytes", REG_DWORD, 2},
        {"a double word of eight", REG_DWORD, 8},
        {"an empty double word", REG_DWORD, 0},
        {"a long binary", REG_BINARY, 64},
        {"a string", REG_SZ, 4},
    };
    // Only the first eight bytes are nonzero; each case stores c.bytes of them.
    const UCHAR data[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        ASSERT_TRUE(Platform::SetRegistryValue(CommonKeyPath(), "As96", c.type, data, c.bytes));
        Load();
        // The product key's value, as for a missing one: 96 x 1000 / 96000 and 96 x 8000 / 96000.
        EXPECT_EQ(96, Row(96000).extraSamples) << c.what;
        EXPECT_EQ(1, Row(96000).extraMs) << c.what;
        EXPECT_EQ(8, Row(96000).extraMicroframes) << c.what;
        // Index 4 of the requested rows is the 96000 row.
        EXPECT_EQ(96, Settings()->requested.rateRows[4].extraSamples) << c.what;
        // The bad value is replaced by a good one.
        EXPECT_EQ(std::optional<ULONG>(96), Platform::GetRegistryDword(CommonKeyPath(), "As96")) << c.what;
        // Back to the compiled tables, so the next case cannot pass on the 96 this one loaded.
        Settings()->timing = kDefaultRateTimingTables;
    }
}

TEST_F(SettingsRegistryTest, BadPerRateValueWithoutAProductValueKeepsTheCompiledRow)
{
    const UCHAR twoBytes[] = {1, 2};
    const ULONG64 quad = 200;
    struct Case
    {
        const char* what;
        bool productKey;
        bool productValueBad;
    };
    const Case cases[] = {
        {"no product key", false, false},
        {"no product value", true, false},
        {"a bad product value", true, true},
    };
    for (const Case& c : cases) {
        // Each case starts without a product key and with the compiled rows, so cases do not leak
        // into each other.
        DeleteProductKey();
        Settings()->timing = kDefaultRateTimingTables;
        if (c.productKey) {
            ASSERT_TRUE(Platform::CreateRegistryKey(ProductInfoKeyPath()));
        }
        if (c.productValueBad) {
            ASSERT_TRUE(
                Platform::SetRegistryValue(ProductInfoKeyPath(), "As192", REG_QWORD, &quad, sizeof(quad)));
        }
        ASSERT_TRUE(
            Platform::SetRegistryValue(CommonKeyPath(), "As192", REG_BINARY, twoBytes, sizeof(twoBytes)));
        Load();
        // 145 is the compiled 192000 row, kept because no product value of the right form exists.
        EXPECT_EQ(145, Row(192000).extraSamples) << c.what;
        // Nothing better was found: the value stays as it was.
        auto stored = Platform::GetRegistryValue(CommonKeyPath(), "As192");
        ASSERT_TRUE(stored.has_value()) << c.what;
        EXPECT_EQ(static_cast<ULONG>(REG_BINARY), stored->type) << c.what;
        EXPECT_EQ(std::vector<UCHAR>(twoBytes, twoBytes + 2), stored->data) << c.what;
    }
}

TEST_F(SettingsRegistryTest, PerRateValueOfTheWrongTypeInTheProductKeyIsIgnored)
{
    const UCHAR twoBytes[] = {1, 2};
    const ULONG64 quad = 200;
    ASSERT_TRUE(
        Platform::SetRegistryValue(ProductInfoKeyPath(), "As96", REG_BINARY, twoBytes, sizeof(twoBytes)));
    ASSERT_TRUE(Platform::SetRegistryValue(ProductInfoKeyPath(), "As192", REG_QWORD, &quad, sizeof(quad)));
    Load();
    // 112 and 145 are the compiled rows: a two-byte binary and a quad word in the product key are
    // both passed over and nothing is copied to the Common key.
    EXPECT_EQ(112, Row(96000).extraSamples);
    EXPECT_EQ(145, Row(192000).extraSamples);
    EXPECT_EQ(std::nullopt, Platform::GetRegistryDword(CommonKeyPath(), "As96"));
    EXPECT_EQ(std::nullopt, Platform::GetRegistryDword(CommonKeyPath(), "As192"));
}

TEST_F(SettingsRegistryTest, RewrittenRowsTruncate)
{
    // 90 at 32000 recomputes to 2 ms and 22 microframes, 2.8 and 22.5 truncated, below the
    // compiled 3 and 23.
    UpdateRateRow(Settings(), 32000, 90);
    EXPECT_EQ(2, Row(32000).extraMs);
    EXPECT_EQ(22, Row(32000).extraMicroframes);
    RateTimingTables before = Settings()->timing;
    // 22050 has no row, so the call changes nothing in the timing tables.
    UpdateRateRow(Settings(), 22050, 500);
    EXPECT_EQ(0, std::memcmp(&before, &Settings()->timing, sizeof(before)));
}

TEST_F(SettingsRegistryTest, LoadWhileAStreamHoldsTheSettingsUpdatesOnlyTheRows)
{
    // While a client is attached, the load keeps the seven values but still loads the per-rate
    // rows.
    SettingsService(Settings(), SETTINGS_ATTACH_CLIENT, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), "BufSize2", 2));
    ASSERT_TRUE(Platform::SetRegistryDword(CommonKeyPath(), "As88", 150));
    Load();
    // The stored BufSize2 of 2 is not taken: both blocks keep 5.
    EXPECT_EQ(5u, Settings()->active.bufSize2);
    EXPECT_EQ(5u, Settings()->requested.bufSize2);
    EXPECT_EQ(150, Row(88200).extraSamples);
    // Index 3 of the requested rows is the 88200 row, updated together with the timing table.
    EXPECT_EQ(150, Settings()->requested.rateRows[3].extraSamples);
    // Detaches the client attached at the start of the test.
    SettingsService(Settings(), SETTINGS_DETACH_CLIENT, 0, 0, nullptr, nullptr);
}

} // namespace
} // namespace SysTest
