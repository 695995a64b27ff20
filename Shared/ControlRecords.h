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

// ---- The ASIO session's records.

// The ASIO buffer sizes: three equal sizes and granularity 0.
struct BufferSizeBlock
{
    uint32_t minFrames;
    uint32_t maxFrames;
    uint32_t preferredFrames;
    uint32_t granularity;
};
static_assert(sizeof(BufferSizeBlock) == 16);

// Answer of IOCTL_ASIO_GET_LATENCIES, in frames.
struct LatencyBlock
{
    uint32_t reserved;
    uint32_t inputLatency;
    uint32_t outputLatency;
};
static_assert(sizeof(LatencyBlock) == 12);
static_assert(offsetof(LatencyBlock, inputLatency) == 4);

// IOCTL_ASIO_GET_POSITION: the last period boundary in the client's own millisecond clock.
struct PositionBlock
{
    uint32_t reserved;
    uint32_t clientTimeMs; // in: the client's clock now
    uint32_t periodTimeMs; // out
    uint32_t periodIndex;  // out: 0 to 63
};
static_assert(sizeof(PositionBlock) == 16);
static_assert(offsetof(PositionBlock, periodIndex) == 12);

// IOCTL_ASIO_SET_INPUT_MONITOR; the kernel driver reads bytes 8-27 only.
struct InputMonitorRequest
{
    uint32_t reserved;
    uint16_t monitorWord;
    uint16_t pad;
    int32_t input; // 0-5, or -1 for all
    int32_t output;
    int32_t gain;
    int32_t state;
    int32_t pan;
};
static_assert(sizeof(InputMonitorRequest) == 28);
static_assert(offsetof(InputMonitorRequest, input) == 8);

// IOCTL_ASIO_REGISTER (in and out) and IOCTL_ASIO_UNREGISTER (in and out). A 32-bit client
// sign-extends its handles into the 64-bit fields.
struct RegisterBlock
{
    uint32_t reserved;
    uint8_t isMaster;
    uint8_t pad[3];
    uint64_t statusEvent; // master only
    uint64_t statusToken; // out at register, in at unregister
    uint64_t unitEvent;
    uint64_t unitToken;
    uint64_t clientThread;
};
static_assert(sizeof(RegisterBlock) == 48);
static_assert(offsetof(RegisterBlock, isMaster) == 4);
static_assert(offsetof(RegisterBlock, statusEvent) == 8);
static_assert(offsetof(RegisterBlock, unitToken) == 32);
static_assert(offsetof(RegisterBlock, clientThread) == 40);

// IOCTL_ASIO_START: 0 attaches the unit's stream, non-zero arms the period event.
struct StartRequest
{
    uint32_t reserved;
    uint32_t reserved2;
    uint32_t armPeriodEvent;
    uint32_t pad;
    uint64_t periodEvent;
};
static_assert(sizeof(StartRequest) == 24);
static_assert(offsetof(StartRequest, armPeriodEvent) == 8);
static_assert(offsetof(StartRequest, periodEvent) == 16);

// IOCTL_ASIO_STOP: 0 detaches the unit's stream, non-zero stops the period notification.
struct StopRequest
{
    uint32_t reserved;
    uint32_t stopPeriodEvents;
    uint32_t reserved2;
};
static_assert(sizeof(StopRequest) == 12);

// IOCTL_ASIO_SET_SESSION_INFO writes unitCount and sampleRate only; periodFrames and sizes come
// from the last IOCTL_ASIO_MAP_BUFFER.
struct SessionInfoBlock
{
    uint32_t reserved;
    uint32_t unitCount;
    uint32_t sampleRate;
    uint32_t periodFrames;
    BufferSizeBlock sizes;
};
static_assert(sizeof(SessionInfoBlock) == 32);
static_assert(offsetof(SessionInfoBlock, sizes) == 16);

// IOCTL_ASIO_MAP_BUFFER from a 64-bit process.
struct BufferMapRequest
{
    uint32_t reserved;
    uint32_t periodFrames; // the ASIO buffer size
    uint32_t ringFrames;   // 64 x periodFrames
    uint32_t pad;
    uint64_t bufferAddress; // user address of the SharedBuffer
    uint32_t bufferBytes;
    uint32_t pad2;
};
static_assert(sizeof(BufferMapRequest) == 32);
static_assert(offsetof(BufferMapRequest, bufferAddress) == 16);
static_assert(offsetof(BufferMapRequest, bufferBytes) == 24);

// IOCTL_ASIO_MAP_BUFFER from a 32-bit process; the kernel driver widens it.
struct BufferMapRequest32
{
    uint32_t reserved;
    uint32_t periodFrames;
    uint32_t ringFrames;
    uint32_t bufferAddress;
    uint32_t bufferBytes;
};
static_assert(sizeof(BufferMapRequest32) == 20);

// The positions of one direction's rings, offsets in bytes within one channel ring.
struct RingState
{
    uint64_t clientStart; // the client's own scratch
    uint64_t clientEnd;   // the client's own scratch
    uint32_t readOffset;
    int32_t readWraps;
    uint32_t writeOffset;
    int32_t writeWraps;
    uint32_t ringBytes; // ringFrames x bytesPerSample; the client fills it in
    uint32_t reserved;
};
static_assert(sizeof(RingState) == 40);
static_assert(offsetof(RingState, readOffset) == 16);
static_assert(offsetof(RingState, ringBytes) == 32);

// The header of the SharedBuffer; ten rings follow from dataOffset: input channels 0-5, then
// output channels 0-3, each ringFrames samples of 2 or 4 bytes.
struct SharedBufferHeader
{
    uint32_t dataOffset; // client: at least 104
    uint32_t driverFrame;
    uint32_t driverStopped;
    uint32_t clientStopped;
    uint32_t driverPeriod; // 0 to 63
    uint32_t clientPeriod; // 0 to 63; the driver resets it
    RingState inputRing;   // the driver writes, the client reads
    RingState outputRing;  // the client writes, the driver reads
};
static_assert(sizeof(SharedBufferHeader) == 104);
static_assert(offsetof(SharedBufferHeader, clientPeriod) == 20);
static_assert(offsetof(SharedBufferHeader, inputRing) == 24);
static_assert(offsetof(SharedBufferHeader, outputRing) == 64);

constexpr uint32_t kSharedHeaderBytes = sizeof(SharedBufferHeader);
constexpr uint32_t kAsioInputRings = 6;
constexpr uint32_t kAsioOutputRings = 4;
constexpr uint32_t kAsioRings = kAsioInputRings + kAsioOutputRings;
constexpr uint32_t kAsioPeriodsPerRing = 64;

// The ASIO status flags that IOCTL_ASIO_GET_STATUS reads and clears.
constexpr uint32_t kAsioStatusSettingsChanged = 0x1;
constexpr uint32_t kAsioStatusRateChanged = 0x2;
