// The generic records of the control device's requests. In every request with a record the
// client passes one buffer as both input and output buffer, of the record's size. Fields are
// little-endian; "reserved" fields are neither read nor written by the kernel driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One value: a rate in Hz, a sample size in bytes, an on/off switch or status flags.
struct ValueBlock
{
    uint32_t reserved;
    uint32_t value;
};
static_assert(sizeof(ValueBlock) == 8);
static_assert(offsetof(ValueBlock, value) == 4);

struct RateRequest
{
    uint32_t reserved;
    uint32_t rate;     // sample rate in Hz
    uint32_t rateFlag; // in or out, depending on the request
};
static_assert(sizeof(RateRequest) == 12);
static_assert(offsetof(RateRequest, rate) == 4);
static_assert(offsetof(RateRequest, rateFlag) == 8);

// Answer of IOCTL_DEVICE_GET_CHANNELS.
struct ChannelCountBlock
{
    uint32_t valid;
    uint8_t outputCount;
    uint8_t inputCount;
    uint16_t reserved;
};
static_assert(sizeof(ChannelCountBlock) == 8);
static_assert(offsetof(ChannelCountBlock, outputCount) == 4);
static_assert(offsetof(ChannelCountBlock, inputCount) == 5);
static_assert(offsetof(ChannelCountBlock, reserved) == 6);

constexpr uint32_t kHostNameMaxBytes = 2042;

// Answer of IOCTL_DEVICE_GET_HOST_NAME: the name of the USB host controller the unit hangs
// on, UTF-16, followed by a UTF-16 zero.
struct HostNameBlock
{
    uint32_t reserved;
    uint32_t nameBytes; // without the terminator; at most kHostNameMaxBytes
    uint16_t name[1024];
};
static_assert(sizeof(HostNameBlock) == 2056);
static_assert(offsetof(HostNameBlock, nameBytes) == 4);
static_assert(offsetof(HostNameBlock, name) == 8);
