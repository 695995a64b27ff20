// The unit's parameter address map: every parameter it keeps, its address, how its value
// travels, and what the host may do with it; the whole 59-byte block at 01 00 00 00.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Sim {

// Every value of the parameter memory, in the order of the whole block.
enum class ParamField : uint8_t
{
    BiosVersion,
    MainVersion,
    SystemMode,
    SystemSwitch,
    DigitalInAuto,
    AutoSensAuto,
    AutoSensMargin,
    AutoSensState,
    DigitalOutSource,
    LoCut0,
    LoCut1,
    Phase0,
    Phase1,
    Sens0,
    Sens1,
    PreampLink,
    CompOn0,
    CompOn1,
    Gate0,
    Gate1,
    Attack0,
    Attack1,
    Release0,
    Release1,
    Threshold0,
    Threshold1,
    Ratio0,
    Ratio1,
    CompGain0,
    CompGain1,
    MixerLevel0,
    MixerLevel1,
    MixerLevel2,
    Count,
};
constexpr size_t kParamFieldCount = static_cast<size_t>(ParamField::Count);
using ParamValues = std::array<uint32_t, kParamFieldCount>;

enum class ParamKind : uint8_t
{
    Byte,   // 0-127, one data byte
    Flag,   // 0 or 1; a nonzero data byte sets it
    Switch, // 0 or 1; bit 0 of the data byte
    Wide24, // six nibbles
    Wide32, // eight nibbles
};

struct ParamFieldInfo
{
    const char* name;
    ParamKind kind;
    uint8_t address[4]; // the address the unit reports it at
    bool hostWrites;    // a data set from the host may change it
    bool echoed;        // the unit answers a host data set of it with a report of the value taken
};

const ParamFieldInfo& FieldInfo(ParamField field);
// "sens[1]", "mixerLevel[2]", "systemMode", ...
std::optional<ParamField> FieldByName(std::string_view name);
uint32_t MaxValue(ParamKind kind);
// Data bytes of the field's data set or report.
size_t DataBytes(ParamKind kind);

// What an address of the map names.
enum class MapTarget : uint8_t
{
    Value,         // one parameter (field)
    Initialise,    // 00 00 00 02: back to the factory values
    StartAutoSens, // 00 02 01 02
    Metering,      // 00 0A 00 00: level reports on or off
    Levels,        // 00 0A 00 01: the eight meter levels (reports only)
    InputMonitor,  // 00 06 ch 14: monitor of input ch (0-5, 0x7F all)
    WholeBlock,    // 01 00 00 00
};

struct MapEntry
{
    MapTarget target;
    ParamField field = ParamField::Count; // for Value
    uint8_t channel = 0;                  // for InputMonitor
};

// Looks up a four-byte address; nothing when the map has no such address. Where the map leaves
// a byte free (digitalOutSource's last byte, preampLink's third) any value matches.
std::optional<MapEntry> LookUpAddress(const uint8_t address[4]);

// Data bytes of a data set of the entry (and of its report).
size_t DataBytes(const MapEntry& entry);
// Whether the host may write the entry, and whether the unit can report it (answer a request).
bool HostWrites(const MapEntry& entry);
bool Reportable(const MapEntry& entry);

constexpr size_t kWholeBlockBytes = 59;
constexpr size_t kInputMonitorBytes = 11;
constexpr size_t kLevelBytes = 16;
constexpr size_t kMonitorInputs = 6;
constexpr uint8_t kAllInputs = 0x7F;

// The block as the unit reports it.
std::array<uint8_t, kWholeBlockBytes> EncodeBlock(const ParamValues& values);
// Takes a block written by the host into `values`: every host-writable field (flags from their
// bits); the versions and autoSensState stay. False, and nothing taken, when a nibble is above
// 0x0F.
bool DecodeBlock(const uint8_t* block, ParamValues& values);

// The values the unit leaves the factory with (and returns to on initialise).
ParamValues FactoryValues();

} // namespace Sim
