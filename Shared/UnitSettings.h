// The driver settings that the kernel driver keeps for all units, as the ASIO driver and the
// panel read and write them with IOCTL_SETTINGS_GET and IOCTL_SETTINGS_SET.
#pragma once

#include "Shared/RateTimingTables.h"

#include <stddef.h>
#include <stdint.h>

struct UnitSettingsBlock
{
    RateTimingRow rateRows[kRateRowCount];
    uint32_t asioMonitor;      // ASIO direct monitoring allowed
    uint32_t asioSmaller;      // client option; compared and saved only
    uint32_t bufSize2;         // buffer-size index 0 to 9 into every per-index table
    uint32_t asio32BitSamples; // 1: 4-byte samples in the ASIO shared buffer; 0: 2-byte
    uint32_t fsSyncOff;        // 1: the wave filters do not follow session or stream rates
    uint32_t offsetAOn;
    int32_t offsetA;
    uint32_t offsetBOn;
    int32_t offsetB;
    uint32_t asioLL2;         // low-latency mode
    uint32_t midiInLite;      // nonzero: the MIDI interface runs on alternate setting 1
    uint32_t use2ch;          // the panel's multichannel switch
    uint32_t restartValue;    // compared only
    uint32_t midiAltOverride; // nonzero: midiAltValue replaces midiInLite in the alternate choice
    uint32_t midiAltValue;
};
static_assert(sizeof(UnitSettingsBlock) == 340);
static_assert(offsetof(UnitSettingsBlock, rateRows) == 0);
static_assert(offsetof(UnitSettingsBlock, asioMonitor) == 280);
static_assert(offsetof(UnitSettingsBlock, asioSmaller) == 284);
static_assert(offsetof(UnitSettingsBlock, bufSize2) == 288);
static_assert(offsetof(UnitSettingsBlock, asio32BitSamples) == 292);
static_assert(offsetof(UnitSettingsBlock, fsSyncOff) == 296);
static_assert(offsetof(UnitSettingsBlock, offsetAOn) == 300);
static_assert(offsetof(UnitSettingsBlock, offsetA) == 304);
static_assert(offsetof(UnitSettingsBlock, offsetBOn) == 308);
static_assert(offsetof(UnitSettingsBlock, offsetB) == 312);
static_assert(offsetof(UnitSettingsBlock, asioLL2) == 316);
static_assert(offsetof(UnitSettingsBlock, midiInLite) == 320);
static_assert(offsetof(UnitSettingsBlock, use2ch) == 324);
static_assert(offsetof(UnitSettingsBlock, restartValue) == 328);
static_assert(offsetof(UnitSettingsBlock, midiAltOverride) == 332);
static_assert(offsetof(UnitSettingsBlock, midiAltValue) == 336);

// The part of the block that a settings write makes active while no stream holds the
// settings: everything before use2ch.
constexpr uint32_t kSettingsActiveCopyBytes = offsetof(UnitSettingsBlock, use2ch);
static_assert(kSettingsActiveCopyBytes == 324);

// The largest buffer-size index; a written bufSize2 above it is stored as it.
constexpr uint32_t kMaxBufSizeIndex = 9;

// The buffer of IOCTL_SETTINGS_GET and IOCTL_SETTINGS_SET.
struct SettingsRequest
{
    UnitSettingsBlock settings;
    uint32_t result; // 1 after a get; the pending state after a set
};
static_assert(sizeof(SettingsRequest) == 344);
static_assert(offsetof(SettingsRequest, result) == 340);

// Pending state of IOCTL_SETTINGS_SET and IOCTL_SETTINGS_GET_PENDING.
constexpr uint32_t kSettingsPendingStream = 0x1;  // waits until no stream holds the settings
constexpr uint32_t kSettingsPendingRestart = 0x2; // needs the device to be restarted

// The defaults of both copies when the driver loads; the rows hold zeros.
constexpr UnitSettingsBlock DefaultUnitSettings()
{
    UnitSettingsBlock block{};
    block.bufSize2 = 5;
    block.asio32BitSamples = 1;
    block.offsetAOn = 1;
    block.offsetBOn = 1;
    block.asioLL2 = 1;
    block.use2ch = 1;
    return block;
}
