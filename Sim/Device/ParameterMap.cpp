// The address map, the whole block's layout and the factory values.
#include "Sim/Device/ParameterMap.h"

#include "Sim/Device/ExclusiveFormat.h"

#include <cstring>

namespace Sim {

namespace {

using K = ParamKind;

// In ParamField order.
constexpr ParamFieldInfo kFields[kParamFieldCount] = {
    {"biosVersion", K::Wide32, {0x00, 0x01, 0x00, 0x01}, false, false},
    {"mainVersion", K::Wide32, {0x00, 0x01, 0x00, 0x09}, false, false},
    {"systemMode", K::Byte, {0x00, 0x02, 0x00, 0x01}, true, true},
    {"systemSwitch", K::Switch, {0x00, 0x02, 0x00, 0x02}, true, true},
    {"digitalInAuto", K::Flag, {0x00, 0x02, 0x00, 0x04}, true, true},
    {"autoSensAuto", K::Flag, {0x00, 0x02, 0x01, 0x00}, true, true},
    {"autoSensMargin", K::Byte, {0x00, 0x02, 0x01, 0x01}, true, true},
    {"autoSensState", K::Byte, {0x00, 0x02, 0x01, 0x03}, false, false},
    {"digitalOutSource", K::Byte, {0x00, 0x03, 0x00, 0x00}, true, false},
    {"loCut[0]", K::Flag, {0x00, 0x05, 0x00, 0x01}, true, false},
    {"loCut[1]", K::Flag, {0x00, 0x05, 0x01, 0x01}, true, false},
    {"phase[0]", K::Flag, {0x00, 0x05, 0x00, 0x02}, true, false},
    {"phase[1]", K::Flag, {0x00, 0x05, 0x01, 0x02}, true, false},
    {"sens[0]", K::Byte, {0x00, 0x05, 0x00, 0x04}, true, false},
    {"sens[1]", K::Byte, {0x00, 0x05, 0x01, 0x04}, true, false},
    {"preampLink", K::Flag, {0x00, 0x05, 0x00, 0x05}, true, false},
    {"compOn[0]", K::Flag, {0x00, 0x05, 0x00, 0x06}, true, false},
    {"compOn[1]", K::Flag, {0x00, 0x05, 0x01, 0x06}, true, false},
    {"gate[0]", K::Byte, {0x00, 0x05, 0x00, 0x07}, true, false},
    {"gate[1]", K::Byte, {0x00, 0x05, 0x01, 0x07}, true, false},
    {"attack[0]", K::Byte, {0x00, 0x05, 0x00, 0x08}, true, false},
    {"attack[1]", K::Byte, {0x00, 0x05, 0x01, 0x08}, true, false},
    {"release[0]", K::Byte, {0x00, 0x05, 0x00, 0x09}, true, false},
    {"release[1]", K::Byte, {0x00, 0x05, 0x01, 0x09}, true, false},
    {"threshold[0]", K::Byte, {0x00, 0x05, 0x00, 0x0A}, true, false},
    {"threshold[1]", K::Byte, {0x00, 0x05, 0x01, 0x0A}, true, false},
    {"ratio[0]", K::Byte, {0x00, 0x05, 0x00, 0x0B}, true, false},
    {"ratio[1]", K::Byte, {0x00, 0x05, 0x01, 0x0B}, true, false},
    {"compGain[0]", K::Byte, {0x00, 0x05, 0x00, 0x0C}, true, false},
    {"compGain[1]", K::Byte, {0x00, 0x05, 0x01, 0x0C}, true, false},
    {"mixerLevel[0]", K::Wide24, {0x00, 0x06, 0x00, 0x08}, true, false},
    {"mixerLevel[1]", K::Wide24, {0x00, 0x06, 0x01, 0x08}, true, false},
    {"mixerLevel[2]", K::Wide24, {0x00, 0x06, 0x02, 0x08}, true, false},
};

ParamField FieldAt(size_t index)
{
    return static_cast<ParamField>(index);
}

uint32_t Get(const ParamValues& values, ParamField field)
{
    return values[static_cast<size_t>(field)];
}

// Block offsets of the fields that own a byte of their own (versions and mixer levels aside).
struct ByteSlot
{
    size_t offset;
    ParamField field;
};
constexpr ByteSlot kByteSlots[] = {
    {16, ParamField::SystemMode},       {17, ParamField::SystemSwitch},   {18, ParamField::DigitalInAuto},
    {19, ParamField::AutoSensAuto},     {20, ParamField::AutoSensMargin}, {21, ParamField::AutoSensState},
    {22, ParamField::DigitalOutSource}, {25, ParamField::Sens0},          {26, ParamField::Sens1},
    {27, ParamField::PreampLink},       {29, ParamField::Gate0},          {30, ParamField::Gate1},
    {31, ParamField::Attack0},          {32, ParamField::Attack1},        {33, ParamField::Release0},
    {34, ParamField::Release1},         {35, ParamField::Threshold0},     {36, ParamField::Threshold1},
    {37, ParamField::Ratio0},           {38, ParamField::Ratio1},         {39, ParamField::CompGain0},
    {40, ParamField::CompGain1},
};

// Offsets whose bit 0 is input 1's flag and bit 1 input 2's.
struct PairSlot
{
    size_t offset;
    ParamField first;
    ParamField second;
};
constexpr PairSlot kPairSlots[] = {
    {23, ParamField::LoCut0, ParamField::LoCut1},
    {24, ParamField::Phase0, ParamField::Phase1},
    {28, ParamField::CompOn0, ParamField::CompOn1},
};

struct WideSlot
{
    size_t offset;
    ParamField field;
    size_t nibbles;
};
constexpr WideSlot kWideSlots[] = {
    {0, ParamField::BiosVersion, 8},  {8, ParamField::MainVersion, 8},  {41, ParamField::MixerLevel0, 6},
    {47, ParamField::MixerLevel1, 6}, {53, ParamField::MixerLevel2, 6},
};

bool IsFlagKind(ParamKind kind)
{
    return kind == ParamKind::Flag || kind == ParamKind::Switch;
}

// The one-parameter entries, matched byte by byte; `anyByte` names a byte left free (or 4: none).
std::optional<MapEntry> LookUpValue(const uint8_t address[4])
{
    for (size_t i = 0; i < kParamFieldCount; ++i) {
        const uint8_t* own = kFields[i].address;
        size_t anyByte = 4;
        if (FieldAt(i) == ParamField::DigitalOutSource) {
            anyByte = 3;
        } else if (FieldAt(i) == ParamField::PreampLink) {
            anyByte = 2;
        }
        bool match = true;
        for (size_t b = 0; b < 4 && match; ++b) {
            match = b == anyByte || own[b] == address[b];
        }
        if (match) {
            return MapEntry{MapTarget::Value, FieldAt(i)};
        }
    }
    return std::nullopt;
}

} // namespace

const ParamFieldInfo& FieldInfo(ParamField field)
{
    return kFields[static_cast<size_t>(field)];
}

std::optional<ParamField> FieldByName(std::string_view name)
{
    for (size_t i = 0; i < kParamFieldCount; ++i) {
        if (name == kFields[i].name) {
            return FieldAt(i);
        }
    }
    return std::nullopt;
}

uint32_t MaxValue(ParamKind kind)
{
    switch (kind) {
    case ParamKind::Byte:
        return 0x7F;
    case ParamKind::Flag:
    case ParamKind::Switch:
        return 1;
    case ParamKind::Wide24:
        return 0xFFFFFF;
    case ParamKind::Wide32:
        break;
    }
    return 0xFFFFFFFF;
}

size_t DataBytes(ParamKind kind)
{
    switch (kind) {
    case ParamKind::Wide24:
        return 6;
    case ParamKind::Wide32:
        return 8;
    default:
        return 1;
    }
}

std::optional<MapEntry> LookUpAddress(const uint8_t address[4])
{
    auto is = [address](uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
        return address[0] == a0 && address[1] == a1 && address[2] == a2 && address[3] == a3;
    };
    if (is(0x00, 0x00, 0x00, 0x02)) {
        return MapEntry{MapTarget::Initialise};
    }
    if (is(0x00, 0x02, 0x01, 0x02)) {
        return MapEntry{MapTarget::StartAutoSens};
    }
    if (is(0x00, 0x0A, 0x00, 0x00)) {
        return MapEntry{MapTarget::Metering};
    }
    if (is(0x00, 0x0A, 0x00, 0x01)) {
        return MapEntry{MapTarget::Levels};
    }
    if (is(0x01, 0x00, 0x00, 0x00)) {
        return MapEntry{MapTarget::WholeBlock};
    }
    if (address[0] == 0x00 && address[1] == 0x06 && address[3] == 0x14 &&
        (address[2] < kMonitorInputs || address[2] == kAllInputs)) {
        return MapEntry{MapTarget::InputMonitor, ParamField::Count, address[2]};
    }
    return LookUpValue(address);
}

size_t DataBytes(const MapEntry& entry)
{
    switch (entry.target) {
    case MapTarget::Value:
        return DataBytes(FieldInfo(entry.field).kind);
    case MapTarget::Levels:
        return kLevelBytes;
    case MapTarget::InputMonitor:
        return kInputMonitorBytes;
    case MapTarget::WholeBlock:
        return kWholeBlockBytes;
    default:
        return 1;
    }
}

bool HostWrites(const MapEntry& entry)
{
    switch (entry.target) {
    case MapTarget::Value:
        return FieldInfo(entry.field).hostWrites;
    case MapTarget::Levels:
        return false;
    default:
        return true;
    }
}

bool Reportable(const MapEntry& entry)
{
    return entry.target == MapTarget::Value || entry.target == MapTarget::Levels ||
           entry.target == MapTarget::WholeBlock;
}

std::array<uint8_t, kWholeBlockBytes> EncodeBlock(const ParamValues& values)
{
    std::array<uint8_t, kWholeBlockBytes> block{};
    for (const WideSlot& slot : kWideSlots) {
        PutNibbles(Get(values, slot.field), slot.nibbles, block.data() + slot.offset);
    }
    for (const ByteSlot& slot : kByteSlots) {
        block[slot.offset] = static_cast<uint8_t>(Get(values, slot.field) & 0x7F);
    }
    for (const PairSlot& slot : kPairSlots) {
        block[slot.offset] =
            static_cast<uint8_t>((Get(values, slot.first) ? 1 : 0) | (Get(values, slot.second) ? 2 : 0));
    }
    return block;
}

bool DecodeBlock(const uint8_t* block, ParamValues& values)
{
    ParamValues taken = values;
    for (const WideSlot& slot : kWideSlots) {
        uint32_t value = 0;
        if (!GetNibbles(block + slot.offset, slot.nibbles, value)) {
            return false;
        }
        if (FieldInfo(slot.field).hostWrites) {
            taken[static_cast<size_t>(slot.field)] = value;
        }
    }
    for (const ByteSlot& slot : kByteSlots) {
        const ParamFieldInfo& info = FieldInfo(slot.field);
        if (info.hostWrites) {
            uint8_t byte = block[slot.offset];
            taken[static_cast<size_t>(slot.field)] = IsFlagKind(info.kind) ? (byte & 1) : byte;
        }
    }
    for (const PairSlot& slot : kPairSlots) {
        uint8_t byte = block[slot.offset];
        taken[static_cast<size_t>(slot.first)] = byte & 1;
        taken[static_cast<size_t>(slot.second)] = (byte >> 1) & 1;
    }
    values = taken;
    return true;
}

ParamValues FactoryValues()
{
    ParamValues values{};
    auto set = [&values](ParamField field, uint32_t value) { values[static_cast<size_t>(field)] = value; };
    set(ParamField::BiosVersion, 0x00010003);
    set(ParamField::MainVersion, 0x00020104);
    set(ParamField::DigitalInAuto, 1);
    set(ParamField::AutoSensMargin, 6);
    for (ParamField field : {ParamField::Sens0, ParamField::Sens1}) {
        set(field, 40);
    }
    set(ParamField::Attack0, 10);
    set(ParamField::Attack1, 10);
    set(ParamField::Release0, 20);
    set(ParamField::Release1, 20);
    set(ParamField::Threshold0, 30);
    set(ParamField::Threshold1, 30);
    set(ParamField::Ratio0, 2);
    set(ParamField::Ratio1, 2);
    set(ParamField::CompGain0, 37);
    set(ParamField::CompGain1, 37);
    for (ParamField field : {ParamField::MixerLevel0, ParamField::MixerLevel1, ParamField::MixerLevel2}) {
        set(field, 0x200000);
    }
    return values;
}

} // namespace Sim
