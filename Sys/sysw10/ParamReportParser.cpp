// The device's reports on cable 1: checked, decoded into the unit's cached state and meter
// levels, and turned into CHANGE_* bits and one signal of the registered event per batch.
#include "DeviceParamBlock.h"
#include "ExclusiveCollector.h"

namespace {

// Whole-block offsets from the first data byte.
constexpr ULONG kBlockBios = 0;
// Each version takes 8 bytes, read as 8 nibbles, so the main version follows the BIOS at 8.
constexpr ULONG kBlockMain = 8;
constexpr ULONG kBlockSystemMode = 16;
constexpr ULONG kBlockSystemSwitch = 17;
constexpr ULONG kBlockDigitalIn = 18;
constexpr ULONG kBlockAutoSensAuto = 19;
constexpr ULONG kBlockAutoSensMargin = 20;
constexpr ULONG kBlockAutoSensState = 21;
constexpr ULONG kBlockDigitalOut = 22;
constexpr ULONG kBlockLoCut = 23;
constexpr ULONG kBlockPhase = 24;
// Sensitivity takes two bytes, input 1 at 25 and input 2 at 26, which puts the link at 27.
constexpr ULONG kBlockSens = 25;
constexpr ULONG kBlockLink = 27;
constexpr ULONG kBlockCompOn = 28;
constexpr ULONG kBlockGate = 29; // gate to compGain: two bytes each, input 1 then input 2
// Six two-byte compressor values after 29 end at 40, so the mixer levels start at 41, six bytes
// each.
constexpr ULONG kBlockMixer = 41;

// Stores a value; answers the bits when it changed.
ULONG Store(uint32_t* field, ULONG value, ULONG bits)
{
    // An equal value leaves the field as it is and answers 0, so a repeated report raises no bits.
    if (*field == value) {
        return 0;
    }
    *field = value;
    return bits;
}

// Any nonzero byte is stored as 1.
ULONG Flag(UCHAR byte)
{
    return byte != 0 ? 1 : 0;
}

// The one-byte compressor values of ChannelParams, in address order 07 to 0C.
uint32_t* CompressorField(ChannelParams* channel, ULONG index)
{
    // `index` must be 0 to 5; callers pass item - 0x07 for items 07 to 0C, or loop 0 to 5.
    uint32_t* fields[] = {&channel->gate,      &channel->attack, &channel->release,
                          &channel->threshold, &channel->ratio,  &channel->compGain};
    return fields[index];
}

// A report at one address; answers the bits raised.
ULONG ParseSingle(DeviceParamBlock* block, const UCHAR* m, ULONG n)
{
    DeviceStateBlock* state = &block->state;
    // m[8] to m[10] are the three address bytes, m[11] the first data byte; each area checks the
    // exact length it expects and answers 0 otherwise.
    UCHAR area = m[8];
    UCHAR sub = m[9];
    UCHAR item = m[10];
    UCHAR data = m[11];
    switch (area) {
    case 0x01:
        if (n != kExclusiveVersionBytes) {
            return 0;
        }
        if (item == 0x01) {
            return Store(&state->biosVersion, ExclusiveReadNibbles(m + 11, 8), CHANGE_SYSTEM);
        }
        if (item == 0x09) {
            return Store(&state->mainVersion, ExclusiveReadNibbles(m + 11, 8), CHANGE_SYSTEM);
        }
        return 0;
    case 0x02:
        if (n != kExclusiveOneByteBytes) {
            return 0;
        }
        // Sub 0x01 holds the auto-sensitivity items; any other sub falls through to the system
        // items, where only the mode raises CHANGE_ALL.
        if (sub == 0x01) {
            switch (item) {
            case 0x00:
                return Store(&state->autoSensAuto, Flag(data), CHANGE_SYSTEM);
            case 0x01:
                return Store(&state->autoSensMargin, data, CHANGE_SYSTEM);
            case 0x03:
                return Store(&state->autoSensState, data, CHANGE_SYSTEM);
            default:
                return 0;
            }
        }
        switch (item) {
        case 0x01:
            return Store(&state->systemMode, data, CHANGE_ALL);
        case 0x02:
            return Store(&state->systemSwitch, data & 1, CHANGE_SYSTEM);
        case 0x04:
            return Store(&state->digitalInAuto, Flag(data), CHANGE_SYSTEM);
        default:
            return 0;
        }
    case 0x03:
        if (n != kExclusiveOneByteBytes || sub != 0x00) {
            return 0;
        }
        return Store(&state->digitalOutSource, data, CHANGE_DIGITAL_OUT);
    case 0x05: {
        if (n != kExclusiveOneByteBytes) {
            return 0;
        }
        // The link is checked before the sub range, so it is taken at any sub.
        if (item == 0x05) {
            return Store(&state->preampLink, Flag(data), CHANGE_COMP);
        }
        // Sub selects the input, 0 or 1.
        if (sub >= 2) {
            return 0;
        }
        ChannelParams* channel = &state->channels[sub];
        switch (item) {
        case 0x01:
            return Store(&channel->loCut, Flag(data), CHANGE_PREAMP);
        case 0x02:
            return Store(&channel->phase, Flag(data), CHANGE_PREAMP);
        case 0x04:
            return Store(&channel->sens, data, CHANGE_PREAMP);
        case 0x06:
            return Store(&channel->compOn, Flag(data), CHANGE_COMP);
        default:
            // Items 07 to 0C map in order: 0x09 gives index 2, the release.
            if (item >= 0x07 && item <= 0x0C) {
                return Store(CompressorField(channel, item - 0x07), data, CHANGE_COMP);
            }
            return 0;
        }
    }
    case 0x06: {
        // Only the low nibble of sub picks the level; the high nibble is ignored.
        ULONG index = sub & 0x0F;
        if (n != kExclusiveMixerBytes || item != 0x08 || index >= kMixerLevels) {
            return 0;
        }
        return Store(&state->mixerLevel[index], ExclusiveReadNibbles(m + 11, 6), CHANGE_MIXER);
    }
    case 0x0A:
        if (n != kExclusiveLevelsBytes || sub != 0x00 || item != 0x01) {
            return 0;
        }
        for (ULONG k = 0; k < kMeterLevelCount; ++k) {
            // Two 7-bit bytes, high first, make a 14-bit level: 0x01 then 0x02 gives 130.
            ULONG level = ((ULONG)(m[11 + 2 * k] & 0x7F) << 7) | (m[12 + 2 * k] & 0x7F);
            uint32_t* stored = &block->levels.level[k];
            // The first kMeterMaxLevels slots keep the highest value seen, the rest the lowest;
            // CHANGE_LEVELS is answered even when nothing moved.
            if (k < kMeterMaxLevels ? level > *stored : level < *stored) {
                *stored = level;
            }
        }
        return CHANGE_LEVELS;
    default:
        return 0;
    }
}

// The whole-block report; any changed field raises CHANGE_DUMP alone.
ULONG ParseWholeBlock(DeviceParamBlock* block, const UCHAR* m)
{
    DeviceStateBlock* state = &block->state;
    const UCHAR* d = m + kExclusiveDataIndex;
    ULONG changed = 0;
    // Bit 1 only marks a change; the per-field bits of a single report are not used here.
    changed |= Store(&state->biosVersion, ExclusiveReadNibbles(d + kBlockBios, 8), 1);
    changed |= Store(&state->mainVersion, ExclusiveReadNibbles(d + kBlockMain, 8), 1);
    changed |= Store(&state->systemMode, d[kBlockSystemMode], 1);
    changed |= Store(&state->systemSwitch, d[kBlockSystemSwitch] & 1, 1);
    changed |= Store(&state->digitalInAuto, d[kBlockDigitalIn] & 1, 1);
    changed |= Store(&state->autoSensAuto, d[kBlockAutoSensAuto] & 1, 1);
    changed |= Store(&state->autoSensMargin, d[kBlockAutoSensMargin], 1);
    changed |= Store(&state->autoSensState, d[kBlockAutoSensState], 1);
    changed |= Store(&state->digitalOutSource, d[kBlockDigitalOut], 1);
    changed |= Store(&state->preampLink, d[kBlockLink] & 1, 1);
    for (ULONG c = 0; c < 2; ++c) {
        ChannelParams* channel = &state->channels[c];
        // On/off values are packed one bit per input, bit 0 for input 1; sensitivity is a byte per
        // input.
        changed |= Store(&channel->loCut, (d[kBlockLoCut] >> c) & 1, 1);
        changed |= Store(&channel->phase, (d[kBlockPhase] >> c) & 1, 1);
        changed |= Store(&channel->sens, d[kBlockSens + c], 1);
        changed |= Store(&channel->compOn, (d[kBlockCompOn] >> c) & 1, 1);
        for (ULONG i = 0; i < 6; ++i) {
            // The inputs interleave: gate of input 1 at 29, of input 2 at 30, attack at 31 and 32,
            // and so on.
            changed |= Store(CompressorField(channel, i), d[kBlockGate + 2 * i + c], 1);
        }
    }
    for (ULONG i = 0; i < kMixerLevels; ++i) {
        changed |= Store(&state->mixerLevel[i], ExclusiveReadNibbles(d + kBlockMixer + 6 * i, 6), 1);
    }
    return changed != 0 ? CHANGE_DUMP : 0;
}

// The exact length of a report at this address, or 0 for one that is not taken.
bool WellFormed(const UCHAR* m, ULONG n)
{
    // Needs at least a one-byte report's length and the end byte last; the byte before it must
    // equal the checksum of everything from the address up to it.
    if (n < kExclusiveOneByteBytes || m[n - 1] != kExclusiveEnd) {
        return false;
    }
    return ExclusiveChecksum(m + kExclusiveAddressIndex, n - 2 - kExclusiveAddressIndex) == m[n - 2];
}

} // namespace

void DeviceParamParseReport(DeviceParamBlock* block, const UCHAR* message, ULONG length)
{
    // The length is checked before the command byte is read.
    if (!ExclusiveHeaderMatches(message, length) || length <= kExclusiveCommandIndex ||
        message[kExclusiveCommandIndex] != kExcDataSet) {
        return;
    }
    if (!WellFormed(message, length)) {
        return;
    }
    UCHAR first = message[kExclusiveAddressIndex];
    if (first != 0x00 && first != 0x01) {
        return;
    }
    // Address 0x01 is the whole block and is taken only at its exact length.
    if (first == 0x01 && length != kExclusiveBlockBytes) {
        return;
    }
    KIRQL oldIrql;
    // Parsing and notifying run under one hold of the lock, so the bits match the state they
    // describe; the notify runs even when no bits are raised.
    KeAcquireSpinLock(&block->lock, &oldIrql);
    ULONG bits = first == 0x01 ? ParseWholeBlock(block, message) : ParseSingle(block, message, length);
    DeviceParamNotifyLocked(block, bits);
    KeReleaseSpinLock(&block->lock, oldIrql);
}
