// The device-parameter records that the kernel driver and the control panel share: the cached
// device state (DeviceStateBlock with its ChannelParams), the meter levels, the CHANGE_* bits,
// and the request record of IOCTL_PARAM_REQUEST with its command numbers. Fields are
// little-endian, unsigned 32-bit unless said otherwise.
#pragma once

#include "Shared/ControlCodeTable.h"

#include <stddef.h>
#include <stdint.h>

// One input's pre-amp and compressor.
struct ChannelParams
{
    uint32_t loCut; // 0/1
    uint32_t phase; // 0/1
    uint32_t sens;
    uint32_t compOn; // 0/1
    uint32_t gate;
    uint32_t attack;
    uint32_t release;
    uint32_t threshold;
    uint32_t ratio;
    uint32_t compGain;
};
static_assert(sizeof(ChannelParams) == 40);
static_assert(offsetof(ChannelParams, compOn) == 12);
static_assert(offsetof(ChannelParams, compGain) == 36);

constexpr uint32_t kMixerLevels = 3;
constexpr uint32_t kMixerLevelUnity = 0x200000;

// The device's parameters as the driver caches them; the answer of READ_STATE and the payload
// of WRITE_ALL.
struct DeviceStateBlock
{
    uint32_t changeFlags;  // CHANGE_* bits collected since the last READ_STATE
    uint32_t deviceUsable; // 1 at USB high speed
    uint32_t biosVersion;
    uint32_t mainVersion;
    uint32_t systemMode;
    uint32_t systemSwitch;  // 0/1
    uint32_t digitalInAuto; // 0/1
    uint32_t autoSensAuto;  // 0/1
    uint32_t autoSensMargin;
    uint32_t autoSensState; // reported only
    uint32_t digitalOutSource;
    uint32_t preampLink; // 0/1
    ChannelParams channels[2];
    uint32_t mixerLevel[kMixerLevels]; // 24-bit
    uint32_t reserved;
};
static_assert(sizeof(DeviceStateBlock) == 144);
static_assert(offsetof(DeviceStateBlock, biosVersion) == 8);
static_assert(offsetof(DeviceStateBlock, systemMode) == 16);
static_assert(offsetof(DeviceStateBlock, digitalOutSource) == 40);
static_assert(offsetof(DeviceStateBlock, preampLink) == 44);
static_assert(offsetof(DeviceStateBlock, channels) == 48);
static_assert(offsetof(DeviceStateBlock, channels[1]) == 88);
static_assert(offsetof(DeviceStateBlock, mixerLevel) == 128);
static_assert(offsetof(DeviceStateBlock, reserved) == 140);

// WRITE_ALL takes fields 4 to 34 (systemMode to the last mixer level) from the caller's block.
constexpr size_t kWriteAllFirstByte = offsetof(DeviceStateBlock, systemMode);
constexpr size_t kWriteAllEndByte = offsetof(DeviceStateBlock, reserved);

// Bits of changeFlags.
constexpr uint32_t CHANGE_DUMP = 0x4;
constexpr uint32_t CHANGE_LEVELS = 0x8;
constexpr uint32_t CHANGE_SYSTEM = 0x40;
constexpr uint32_t CHANGE_DIGITAL_OUT = 0x80;
constexpr uint32_t CHANGE_PREAMP = 0x200;
constexpr uint32_t CHANGE_COMP = 0x400;
constexpr uint32_t CHANGE_MIXER = 0x40000;
constexpr uint32_t CHANGE_ALL = 0xFFFFFFFF;

// Eight meter levels of 0-16383: 0-5 the largest since the last READ_LEVELS, 6-7 the smallest.
constexpr uint32_t kMeterLevelCount = 8;
constexpr uint32_t kMeterMaxLevels = 6;
constexpr uint32_t kMeterLevelTop = 0x3FFF;
struct MeterLevels
{
    uint32_t level[kMeterLevelCount];
};
static_assert(sizeof(MeterLevels) == 32);

// The buffer of IOCTL_PARAM_REQUEST: 40 bytes, 80 for READ_LEVELS, 184 for READ_STATE.
struct DeviceParamRequest
{
    uint32_t result; // out: answer of REGISTER_EVENT
    uint32_t reserved0;
    uint64_t object;  // an event handle, a registration value or a user address
    uint32_t command; // a DeviceParamCommand
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
    uint32_t param4;
    uint32_t reserved1;
};
static_assert(sizeof(DeviceParamRequest) == kParamRequestBytes);
static_assert(offsetof(DeviceParamRequest, object) == 0x08);
static_assert(offsetof(DeviceParamRequest, command) == kParamRequestCommandOffset);
static_assert(offsetof(DeviceParamRequest, param4) == 0x20);

// The 80-byte form: the reply of READ_LEVELS.
struct DeviceParamLevelsReply
{
    DeviceParamRequest request;
    uint32_t meteringOn;
    MeterLevels levels;
    uint32_t reserved;
};
static_assert(sizeof(DeviceParamLevelsReply) == kParamRequestLevelsBytes);
static_assert(offsetof(DeviceParamLevelsReply, meteringOn) == 0x28);
static_assert(offsetof(DeviceParamLevelsReply, levels) == 0x2C);

// The 184-byte form: the reply of READ_STATE.
struct DeviceParamStateReply
{
    DeviceParamRequest request;
    DeviceStateBlock state;
};
static_assert(sizeof(DeviceParamStateReply) == kParamRequestStateBytes);
static_assert(offsetof(DeviceParamStateReply, state) == 0x28);

// The commands; numbers without a name answer FALSE.
enum DeviceParamCommand : uint32_t
{
    PARAM_REGISTER_EVENT = 0,
    PARAM_UNREGISTER_EVENT = 1,
    PARAM_READ_STATE = kParamCommandReadState,
    PARAM_READ_LEVELS = kParamCommandReadLevels,
    PARAM_REQUEST_DUMP = 4,
    PARAM_WRITE_ALL = 5,
    PARAM_INITIALIZE = 9,
    PARAM_SET_SYSTEM_MODE = 10,
    PARAM_SET_SYSTEM_SWITCH = 11,
    PARAM_SET_DIGITAL_IN = 13,
    PARAM_SET_AUTO_SENS_MODE = 14,
    PARAM_SET_AUTO_SENS_MARGIN = 15,
    PARAM_START_AUTO_SENS = 16,
    PARAM_SET_METERING = 17,
    PARAM_SET_DIGITAL_OUT = 18,
    PARAM_SET_LINK = 22,
    PARAM_SET_COMP = 23,
    PARAM_SET_GATE = 24,
    PARAM_SET_ATTACK = 25,
    PARAM_SET_RELEASE = 26,
    PARAM_SET_THRESHOLD = 27,
    PARAM_SET_RATIO = 28,
    PARAM_SET_COMP_GAIN = 29,
    PARAM_SET_PHASE = 31,
    PARAM_SET_LO_CUT = 33,
    PARAM_SET_SENS = 34,
    PARAM_SET_MIXER_LEVEL = 41,
    PARAM_SET_PEAK_STREAM = 47,
    PARAM_READ_PEAKS = 48,
};
