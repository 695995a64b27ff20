// Fuzz target: random registry values under the driver's Parameters\Common and the product key,
// loaded with LoadSettings on the driver's own settings, saved and loaded again. Any crash,
// sanitizer or verifier report is a finding; so is a loaded field or rate row that the stored
// values do not explain, a write over a value the load had to leave alone, a saved field that
// does not come back, or pool left behind by a load or a save.
//
// An input is:
//   byte 0      bits 0-1: keys made before the values (0: none, 1: Parameters, 2-3: Parameters
//               and Common); bit 2: an empty product key; bit 3: a client block follows
//   [14 bytes]  with bit 3: the seven fields of a client block (16 bits each, in save order),
//               stored as requested before the save
//   then up to 12 values, each:
//   byte        the name (an index into kNames)
//   byte        the key: 0-1 Common, 2 the product key, 3 Parameters
//   byte        the registry type
//   byte        the data length (modulo 17), then as many data bytes as the input holds
#include "Fuzz/FuzzInput.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/SettingsRegistry.h"
#include "Tests/Support/DriverBench.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxValues = 12;
constexpr size_t kSevenCount = 7;
constexpr size_t kRateCount = 9;

struct NameEntry
{
    const char* name;
    // The entry that names the same value (names match without regard to case).
    size_t same;
};

// The seven values, the nine per-rate values, then names the driver must not confuse with them.
const NameEntry kNames[] = {
    {"BufSize2", 0}, {"AsioSmaller", 1}, {"FsSyncOff", 2}, {"MidiInLite", 3}, {"AsioMonitor", 4},
    {"AsioLL2", 5},  {"Use2ch", 6},      {"As32", 7},      {"As44", 8},       {"As48", 9},
    {"As88", 10},    {"As96", 11},       {"As176", 12},    {"As192", 13},     {"As352", 14},
    {"As384", 15},   {"as44", 8},        {"ASIOLL2", 5},   {"As22", 18},      {"BufSize", 19},
    {"As3840", 20},  {"", 21},           {"Common", 22},
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

const ULONG kRates[kRateCount] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// The seven fields in save order, with whether the save writes them as 0 or 1.
struct SevenField
{
    ULONG UnitSettingsBlock::*field;
    bool asTruth;
};
const SevenField kSeven[kSevenCount] = {
    {&UnitSettingsBlock::bufSize2, false},   {&UnitSettingsBlock::asioSmaller, true},
    {&UnitSettingsBlock::fsSyncOff, false},  {&UnitSettingsBlock::midiInLite, false},
    {&UnitSettingsBlock::asioMonitor, true}, {&UnitSettingsBlock::asioLL2, false},
    {&UnitSettingsBlock::use2ch, false},
};

void Expect(bool condition, const char* what, const char* name = "")
{
    if (!condition) {
        std::fprintf(stderr, "*** settings registry fuzzer: %s %s\n", what, name);
        std::fflush(stderr);
        std::abort();
    }
}

// A value as the driver takes it: a REG_DWORD of four bytes.
std::optional<ULONG> Dword(const std::optional<Platform::RegistryValue>& value)
{
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(ULONG)) {
        return std::nullopt;
    }
    ULONG result;
    std::memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

bool SameValue(const std::optional<Platform::RegistryValue>& a,
               const std::optional<Platform::RegistryValue>& b)
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || (a->type == b->type && a->data == b->data);
}

bool SamePool(const std::map<std::string, Platform::PoolUsage>& a,
              const std::map<std::string, Platform::PoolUsage>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.allocations == y.second.allocations &&
               x.second.bytes == y.second.bytes;
    });
}

// The values of one key under every distinct name of kNames.
using KeyValues = std::array<std::optional<Platform::RegistryValue>, kNameCount>;

KeyValues ReadKey(const std::string& path)
{
    KeyValues values;
    for (size_t i = 0; i < kNameCount; ++i) {
        if (kNames[i].same == i) {
            values[i] = Platform::GetRegistryValue(path, kNames[i].name);
        }
    }
    return values;
}

// The row that a per-rate value of the given samples makes of the compiled one.
RateTimingRow RowWith(const RateTimingRow& compiled, ULONG rate, ULONG samples)
{
    RateTimingRow row = compiled;
    row.extraSamples = static_cast<LONG>(samples);
    row.extraMs = static_cast<LONG>(static_cast<ULONG>(samples * 1000u) / rate);
    row.extraMicroframes = static_cast<LONG>(static_cast<ULONG>(samples * 8000u) / rate);
    return row;
}

// The machine with the driver loaded lives for the whole run (never shut down: the process
// ends). Only the driver-wide settings are used; no unit is started.
class Environment : public SysTest::DriverBench
{
public:
    Environment()
    {
        Start();
        common_ = CommonKeyPath();
        parameters_ = common_.substr(0, common_.rfind('\\'));
        product_ = ProductInfoKeyPath();
    }

    void Run(FuzzInput& reader);

private:
    GlobalSettings* Settings() { return g_Driver.settings; }

    // Back to a driver that has just loaded: no Parameters key, no product key, defaults.
    void Reset()
    {
        Platform::DeleteRegistryKey(parameters_);
        Platform::DeleteRegistryKey(product_);
        GlobalSettings* settings = Settings();
        KIRQL oldIrql;
        KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
        settings->active = DefaultUnitSettings();
        settings->requested = DefaultUnitSettings();
        settings->timing = kDefaultRateTimingTables;
        KeReleaseSpinLock(&settings->settingsLock, oldIrql);
        Expect(settings->clientCount == 0, "a client holds the settings");
    }

    void Load()
    {
        auto before = Platform::PoolOutstanding();
        LoadSettings(Settings(), &g_Driver.registryPath);
        Expect(SamePool(before, Platform::PoolOutstanding()), "pool left behind by a load");
    }

    void Save()
    {
        auto before = Platform::PoolOutstanding();
        SaveSettings(Settings(), &g_Driver.registryPath);
        Expect(SamePool(before, Platform::PoolOutstanding()), "pool left behind by a save");
    }

    void CheckBlocks(const UnitSettingsBlock& expected);
    RateTimingTables ExpectedTiming(const KeyValues& common, const KeyValues& product);

    std::string common_;
    std::string parameters_;
    std::string product_;
};

// Both blocks hold the expected seven fields (and bufSize2 at most 9) and the defaults of the
// fields that are never saved.
void Environment::CheckBlocks(const UnitSettingsBlock& expected)
{
    const UnitSettingsBlock defaults = DefaultUnitSettings();
    for (const UnitSettingsBlock* block : {&Settings()->active, &Settings()->requested}) {
        Expect(block->bufSize2 <= kMaxBufSizeIndex, "bufSize2 above 9");
        for (size_t i = 0; i < kSevenCount; ++i) {
            Expect(block->*kSeven[i].field == expected.*kSeven[i].field,
                   "field not as stored:", kNames[i].name);
        }
        Expect(block->asio32BitSamples == defaults.asio32BitSamples, "asio32BitSamples changed");
        Expect(block->offsetAOn == defaults.offsetAOn && block->offsetA == defaults.offsetA &&
                   block->offsetBOn == defaults.offsetBOn && block->offsetB == defaults.offsetB,
               "an offset changed");
        Expect(block->restartValue == defaults.restartValue, "restartValue changed");
        Expect(block->midiAltOverride == defaults.midiAltOverride &&
                   block->midiAltValue == defaults.midiAltValue,
               "the MIDI alternate override changed");
    }
    Expect(std::memcmp(Settings()->requested.rateRows, Settings()->timing.rows,
                       sizeof(Settings()->timing.rows)) == 0,
           "requested rows differ from the timing rows");
}

// The driver's own value wins when it is good; a missing or bad one falls back to the product
// key's good value, else the compiled row stays.
RateTimingTables Environment::ExpectedTiming(const KeyValues& common, const KeyValues& product)
{
    RateTimingTables timing = kDefaultRateTimingTables;
    for (size_t i = 0; i < kRateCount; ++i) {
        size_t name = kSevenCount + i;
        std::optional<ULONG> samples = Dword(common[name]) ? Dword(common[name]) : Dword(product[name]);
        RateTimingRow* row = FindRateRow(&timing, kRates[i]);
        Expect(row != nullptr, "a compiled rate without a row");
        if (samples) {
            *row = RowWith(*row, kRates[i], *samples);
        }
    }
    return timing;
}

void Environment::Run(FuzzInput& reader)
{
    Reset();
    uint8_t flags = reader.Byte();
    if ((flags & 3) == 1) {
        Platform::CreateRegistryKey(parameters_);
    } else if ((flags & 3) >= 2) {
        Platform::CreateRegistryKey(common_);
    }
    if ((flags & 4) != 0) {
        Platform::CreateRegistryKey(product_);
    }
    std::optional<std::array<ULONG, kSevenCount>> client;
    if ((flags & 8) != 0) {
        client.emplace();
        for (ULONG& value : *client) {
            value = reader.Word16();
        }
    }
    for (size_t i = 0; i < kMaxValues && !reader.Empty(); ++i) {
        const char* name = kNames[reader.Byte() % kNameCount].name;
        uint8_t target = reader.Byte() & 3;
        ULONG type = reader.Byte();
        std::vector<uint8_t> data = reader.Bytes(reader.Byte() % 17);
        const std::string& path = target < 2 ? common_ : target == 2 ? product_ : parameters_;
        Expect(Platform::SetRegistryValue(path, name, type, data), "set a value:", name);
    }

    // The first load: every field and row follows from the stored values.
    const KeyValues commonBefore = ReadKey(common_);
    const KeyValues productBefore = ReadKey(product_);
    Load();
    Expect(Platform::RegistryKeyExists(common_), "Parameters\\Common not created");
    UnitSettingsBlock expected = DefaultUnitSettings();
    for (size_t i = 0; i < kSevenCount; ++i) {
        if (std::optional<ULONG> stored = Dword(commonBefore[i])) {
            expected.*kSeven[i].field = *stored & 0xFFFF;
        }
    }
    expected.bufSize2 = std::min<ULONG>(expected.bufSize2, kMaxBufSizeIndex);
    CheckBlocks(expected);
    const RateTimingTables timing = ExpectedTiming(commonBefore, productBefore);
    Expect(std::memcmp(&timing, &Settings()->timing, sizeof(timing)) == 0, "timing rows not as stored");

    // Values of Common stay as they were; a missing or bad per-rate value is replaced by the
    // product key's good one.
    const KeyValues commonAfter = ReadKey(common_);
    for (size_t i = 0; i < kNameCount; ++i) {
        if (kNames[i].same != i) {
            continue;
        }
        bool perRate = i >= kSevenCount && i < kSevenCount + kRateCount;
        if (Dword(commonBefore[i]) || !perRate || !Dword(productBefore[i])) {
            Expect(SameValue(commonBefore[i], commonAfter[i]), "the load wrote a value:", kNames[i].name);
        } else {
            Expect(Dword(commonAfter[i]) == Dword(productBefore[i]),
                   "product value not copied:", kNames[i].name);
        }
    }
    const KeyValues productAfter = ReadKey(product_);
    for (size_t i = 0; i < kNameCount; ++i) {
        Expect(SameValue(productBefore[i], productAfter[i]),
               "the load wrote the product key:", kNames[i].name);
    }

    // A client's block, then the save and a second load: the seven fields come back as saved.
    if (client) {
        UnitSettingsBlock block;
        SettingsReadRequested(Settings(), &block);
        for (size_t i = 0; i < kSevenCount; ++i) {
            block.*kSeven[i].field = (*client)[i];
        }
        SettingsStoreRequested(Settings(), &block);
    }
    UnitSettingsBlock saved;
    SettingsReadRequested(Settings(), &saved);
    for (const SevenField& seven : kSeven) {
        if (seven.asTruth) {
            saved.*seven.field = saved.*seven.field != 0 ? 1 : 0;
        }
    }
    Save();
    for (size_t i = 0; i < kSevenCount; ++i) {
        Expect(Platform::GetRegistryDword(common_, kNames[i].name) == saved.*kSeven[i].field,
               "saved value differs:", kNames[i].name);
    }
    Load();
    CheckBlocks(saved);
    Expect(std::memcmp(&timing, &Settings()->timing, sizeof(timing)) == 0, "timing rows changed on reload");
}

Environment& TheEnvironment()
{
    static Environment* environment = new Environment();
    return *environment;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput reader(data, size);
    TheEnvironment().Run(reader);
    return 0;
}
