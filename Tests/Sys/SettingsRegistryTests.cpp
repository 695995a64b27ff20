// Loading and saving the driver settings under the service key, and the per-rate values with
// their fallback to the installation's product key.
#include "DriverFixture.h"

#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/SettingsRegistry.h"
#include "Sys/sysw10/SettingsService.h"

#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"

namespace SysTest {
namespace {

class SettingsRegistryTest : public DriverFixture
{
protected:
    GlobalSettings* Settings() { return g_Driver.settings; }
    void Load() { LoadSettings(Settings(), &g_Driver.registryPath); }
    void Save() { SaveSettings(Settings(), &g_Driver.registryPath); }
    const RateTimingRow& Row(ULONG rate) { return *FindRateRow(&Settings()->timing, rate); }
    static std::string Narrow(const std::u16string& path) { return Platform::Utf16ToUtf8(path); }
    static void DeleteProductKey() { Platform::DeleteRegistryKey(Narrow(ProductInfoKeyPath())); }
};

struct LoadCase
{
    const char16_t* name;
    ULONG stored;
    ULONG UnitSettingsBlock::*field;
    ULONG expected;
};

TEST_F(SettingsRegistryTest, SevenValuesLoadAsTheirLowSixteenBits)
{
    const LoadCase cases[] = {
        {u"BufSize2", 12, &UnitSettingsBlock::bufSize2, 9},
        {u"BufSize2", 0x10003, &UnitSettingsBlock::bufSize2, 3},
        {u"BufSize2", 0, &UnitSettingsBlock::bufSize2, 0},
        {u"AsioSmaller", 0x20001, &UnitSettingsBlock::asioSmaller, 1},
        {u"FsSyncOff", 1, &UnitSettingsBlock::fsSyncOff, 1},
        {u"MidiInLite", 0x10000, &UnitSettingsBlock::midiInLite, 0},
        {u"AsioMonitor", 5, &UnitSettingsBlock::asioMonitor, 5},
        {u"AsioLL2", 0, &UnitSettingsBlock::asioLL2, 0},
        {u"Use2ch", 0x1FFFF, &UnitSettingsBlock::use2ch, 0xFFFF},
    };
    for (const LoadCase& c : cases) {
        SetDword(CommonKeyPath(), c.name, c.stored);
        Load();
        EXPECT_EQ(c.expected, Settings()->active.*c.field) << c.stored;
        EXPECT_EQ(c.expected, Settings()->requested.*c.field) << c.stored;
    }
}

TEST_F(SettingsRegistryTest, ValueOfAnotherTypeOrSizeGetsTheDefault)
{
    const char text[] = "7\0";
    const UCHAR twoBytes[] = {7, 0};
    const ULONG64 quad = 7;
    SetValue(CommonKeyPath(), u"BufSize2", REG_SZ, text, sizeof(text));
    SetValue(CommonKeyPath(), u"AsioLL2", REG_BINARY, twoBytes, sizeof(twoBytes));
    SetValue(CommonKeyPath(), u"Use2ch", REG_QWORD, &quad, sizeof(quad));
    SetValue(CommonKeyPath(), u"FsSyncOff", REG_BINARY, &quad, sizeof(ULONG));
    Load();
    EXPECT_EQ(5u, Settings()->active.bufSize2);
    EXPECT_EQ(1u, Settings()->active.asioLL2);
    EXPECT_EQ(1u, Settings()->active.use2ch);
    EXPECT_EQ(0u, Settings()->active.fsSyncOff);
}

TEST_F(SettingsRegistryTest, MissingParametersKeyIsCreatedAndTheNextSaveWritesEveryValue)
{
    ULONG value = 0;
    EXPECT_FALSE(ReadDword(CommonKeyPath(), u"BufSize2", &value));
    Load();
    UnitSettingsBlock defaults = DefaultUnitSettings();
    EXPECT_EQ(0, std::memcmp(&defaults.asioMonitor, &Settings()->active.asioMonitor,
                             sizeof(UnitSettingsBlock) - offsetof(UnitSettingsBlock, asioMonitor)));

    Settings()->requested.bufSize2 = 7;
    Settings()->requested.asioSmaller = 5;
    Settings()->requested.asioMonitor = 9;
    Settings()->requested.fsSyncOff = 2;
    Settings()->requested.midiInLite = 3;
    Settings()->requested.asioLL2 = 0;
    Settings()->requested.use2ch = 0;
    Save();
    const std::pair<const char16_t*, ULONG> expected[] = {
        {u"BufSize2", 7},    {u"AsioSmaller", 1}, {u"FsSyncOff", 2}, {u"MidiInLite", 3},
        {u"AsioMonitor", 1}, {u"AsioLL2", 0},     {u"Use2ch", 0},
    };
    for (const auto& [name, stored] : expected) {
        ASSERT_TRUE(ReadDword(CommonKeyPath(), name, &value)) << static_cast<int>(stored);
        EXPECT_EQ(stored, value);
    }
    EXPECT_FALSE(ReadDword(CommonKeyPath(), u"As44", &value));
}

TEST_F(SettingsRegistryTest, FieldsThatAreNeverSavedComeBackAsDefaults)
{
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
    SetDword(ProductInfoKeyPath(), u"As44", 120);
    Load();
    const RateTimingRow& row = Row(44100);
    EXPECT_EQ(120, row.extraSamples);
    EXPECT_EQ(2, row.extraMs);           // 120 x 1000 / 44100
    EXPECT_EQ(21, row.extraMicroframes); // 120 x 8000 / 44100
    ULONG copied = 0;
    ASSERT_TRUE(ReadDword(CommonKeyPath(), u"As44", &copied));
    EXPECT_EQ(120u, copied);
    EXPECT_EQ(0, std::memcmp(Settings()->requested.rateRows, Settings()->timing.rows,
                             sizeof(Settings()->timing.rows)));
}

TEST_F(SettingsRegistryTest, DriversOwnPerRateValueWinsOverTheProductKey)
{
    SetDword(CommonKeyPath(), u"As48", 200);
    SetDword(ProductInfoKeyPath(), u"As48", 300);
    Load();
    EXPECT_EQ(200, Row(48000).extraSamples);
    EXPECT_EQ(4, Row(48000).extraMs);
    EXPECT_EQ(33, Row(48000).extraMicroframes);
    ULONG own = 0;
    ASSERT_TRUE(ReadDword(CommonKeyPath(), u"As48", &own));
    EXPECT_EQ(200u, own);
}

TEST_F(SettingsRegistryTest, PerRateValueMissingEverywhereKeepsTheCompiledRow)
{
    Load();
    EXPECT_EQ(90, Row(32000).extraSamples);
    EXPECT_EQ(3, Row(32000).extraMs);
    EXPECT_EQ(23, Row(32000).extraMicroframes);
    ULONG value = 0;
    EXPECT_FALSE(ReadDword(CommonKeyPath(), u"As32", &value));
}

TEST_F(SettingsRegistryTest, PerRateValueOfTheWrongTypeOrSizeFallsBackToTheProductKeyAndIsRepaired)
{
    SetDword(ProductInfoKeyPath(), u"As96", 96);
    struct Case
    {
        const char* what;
        ULONG type;
        ULONG bytes;
    };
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
    const UCHAR data[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        SetValue(CommonKeyPath(), u"As96", c.type, data, c.bytes);
        Load();
        // The product key's value, as for a missing one: 96 x 1000 / 96000 and 96 x 8000 / 96000.
        EXPECT_EQ(96, Row(96000).extraSamples) << c.what;
        EXPECT_EQ(1, Row(96000).extraMs) << c.what;
        EXPECT_EQ(8, Row(96000).extraMicroframes) << c.what;
        EXPECT_EQ(96, Settings()->requested.rateRows[4].extraSamples) << c.what;
        // The bad value is replaced by a good one.
        ULONG value = 0;
        EXPECT_TRUE(ReadDword(CommonKeyPath(), u"As96", &value)) << c.what;
        EXPECT_EQ(96u, value) << c.what;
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
        DeleteProductKey();
        Settings()->timing = kDefaultRateTimingTables;
        if (c.productKey) {
            CreateKeyPath(ProductInfoKeyPath());
        }
        if (c.productValueBad) {
            SetValue(ProductInfoKeyPath(), u"As192", REG_QWORD, &quad, sizeof(quad));
        }
        SetValue(CommonKeyPath(), u"As192", REG_BINARY, twoBytes, sizeof(twoBytes));
        Load();
        EXPECT_EQ(145, Row(192000).extraSamples) << c.what;
        // Nothing better was found: the value stays as it was.
        auto stored = Platform::GetRegistryValue(Narrow(CommonKeyPath()), "As192");
        ASSERT_TRUE(stored.has_value()) << c.what;
        EXPECT_EQ(static_cast<ULONG>(REG_BINARY), stored->type) << c.what;
        EXPECT_EQ(std::vector<UCHAR>(twoBytes, twoBytes + 2), stored->data) << c.what;
    }
}

TEST_F(SettingsRegistryTest, PerRateValueOfTheWrongTypeInTheProductKeyIsIgnored)
{
    const UCHAR twoBytes[] = {1, 2};
    const ULONG64 quad = 200;
    SetValue(ProductInfoKeyPath(), u"As96", REG_BINARY, twoBytes, sizeof(twoBytes));
    SetValue(ProductInfoKeyPath(), u"As192", REG_QWORD, &quad, sizeof(quad));
    Load();
    EXPECT_EQ(112, Row(96000).extraSamples);
    EXPECT_EQ(145, Row(192000).extraSamples);
    ULONG value = 0;
    EXPECT_FALSE(ReadDword(CommonKeyPath(), u"As96", &value));
    EXPECT_FALSE(ReadDword(CommonKeyPath(), u"As192", &value));
}

TEST_F(SettingsRegistryTest, RewrittenRowsTruncate)
{
    UpdateRateRow(Settings(), 32000, 90);
    EXPECT_EQ(2, Row(32000).extraMs);
    EXPECT_EQ(22, Row(32000).extraMicroframes);
    RateTimingTables before = Settings()->timing;
    UpdateRateRow(Settings(), 22050, 500);
    EXPECT_EQ(0, std::memcmp(&before, &Settings()->timing, sizeof(before)));
}

TEST_F(SettingsRegistryTest, LoadWhileAStreamHoldsTheSettingsUpdatesOnlyTheRows)
{
    SettingsService(Settings(), SETTINGS_ATTACH_CLIENT, 0, 0, nullptr, nullptr);
    SetDword(CommonKeyPath(), u"BufSize2", 2);
    SetDword(CommonKeyPath(), u"As88", 150);
    Load();
    EXPECT_EQ(5u, Settings()->active.bufSize2);
    EXPECT_EQ(5u, Settings()->requested.bufSize2);
    EXPECT_EQ(150, Row(88200).extraSamples);
    EXPECT_EQ(150, Settings()->requested.rateRows[3].extraSamples);
    SettingsService(Settings(), SETTINGS_DETACH_CLIENT, 0, 0, nullptr, nullptr);
}

} // namespace
} // namespace SysTest
