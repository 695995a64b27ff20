// Request codes of the private control device that every unit of the kernel driver offers to
// the package's user-mode parts (the ASIO driver and the control panel).
//
// Every code is CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
// IOCTL_ASIO_OUTPUT_READY alone uses METHOD_NEITHER and carries no buffer. The values are
// computed here without any platform header, so that the kernel driver, the ASIO driver and
// the panel share one definition in every build.
#pragma once

#include <stdint.h>

namespace ControlCode {

constexpr uint32_t kDeviceTypeUnknown = 0x22; // FILE_DEVICE_UNKNOWN
constexpr uint32_t kMethodBuffered = 0;       // METHOD_BUFFERED
constexpr uint32_t kMethodNeither = 3;        // METHOD_NEITHER
constexpr uint32_t kAnyAccess = 0;            // FILE_ANY_ACCESS

constexpr uint32_t Make(uint32_t function, uint32_t method)
{
    return (kDeviceTypeUnknown << 16) | (kAnyAccess << 14) | (function << 2) | method;
}
constexpr uint32_t FunctionOf(uint32_t code)
{
    return (code >> 2) & 0xFFF;
}
constexpr uint32_t MethodOf(uint32_t code)
{
    return code & 3;
}

} // namespace ControlCode

// Device information.
constexpr uint32_t IOCTL_DEVICE_GET_INF_PATH = ControlCode::Make(0x80D, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_IN_USE = ControlCode::Make(0x80E, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_HOST_NAME = ControlCode::Make(0x80F, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_CHANNELS = ControlCode::Make(0x810, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_HIGH_SPEED = ControlCode::Make(0x811, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_EXPANSION_SET_VALUE = ControlCode::Make(0x812, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_RESERVED = ControlCode::Make(0x813, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_RATE = ControlCode::Make(0x814, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_BCD = ControlCode::Make(0x990, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_DEVICE_GET_VERSION = ControlCode::Make(0x992, ControlCode::kMethodBuffered);

// ASIO session.
constexpr uint32_t IOCTL_ASIO_START = ControlCode::Make(0x847, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_STOP = ControlCode::Make(0x848, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_UNMAP_BUFFER = ControlCode::Make(0x849, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_LATENCIES = ControlCode::Make(0x84A, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_RESERVED_84B = ControlCode::Make(0x84B, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_BUFFER_SIZE = ControlCode::Make(0x84C, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_RESERVED_84D = ControlCode::Make(0x84D, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_SIZE = ControlCode::Make(0x84E, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_POSITION = ControlCode::Make(0x84F, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_MAP_BUFFER = ControlCode::Make(0x850, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_SET_INPUT_MONITOR = ControlCode::Make(0x851, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_REGISTER = ControlCode::Make(0x854, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_UNREGISTER = ControlCode::Make(0x855, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_SET_BUS_TIME = ControlCode::Make(0x856, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_SET_SESSION_INFO = ControlCode::Make(0x857, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_SESSION_INFO = ControlCode::Make(0x858, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_OUTPUT_READY = ControlCode::Make(0x859, ControlCode::kMethodNeither);
constexpr uint32_t IOCTL_ASIO_SET_SAMPLE_RATE = ControlCode::Make(0x8FA, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_CAN_SAMPLE_RATE = ControlCode::Make(0x8FB, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_STATUS = ControlCode::Make(0x8FC, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_RATE = ControlCode::Make(0x8FD, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_ASIO_GET_LOW_LATENCY = ControlCode::Make(0x991, ControlCode::kMethodBuffered);

// Driver settings.
constexpr uint32_t IOCTL_SETTINGS_GET = ControlCode::Make(0x87A, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_SETTINGS_SET = ControlCode::Make(0x87B, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_SETTINGS_GET_PENDING = ControlCode::Make(0x87E, ControlCode::kMethodBuffered);

// Device parameters.
constexpr uint32_t IOCTL_PARAM_REQUEST = ControlCode::Make(0x897, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_PARAM_SET_STREAM = ControlCode::Make(0x898, ControlCode::kMethodBuffered);

// Clock.
constexpr uint32_t IOCTL_CLOCK_GET_RATE = ControlCode::Make(0x8C8, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_CLOCK_GET_REPORTED_RATE = ControlCode::Make(0x8C9, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_CLOCK_SET_RATE = ControlCode::Make(0x8CA, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_CLOCK_CAN_RATE = ControlCode::Make(0x8CB, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_CLOCK_GET_STATUS = ControlCode::Make(0x8D0, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_CLOCK_GET_ASIO_ACTIVE = ControlCode::Make(0x8D1, ControlCode::kMethodBuffered);
constexpr uint32_t IOCTL_CLOCK_GET_WDM_ACTIVE = ControlCode::Make(0x8D2, ControlCode::kMethodBuffered);

static_assert(IOCTL_DEVICE_GET_INF_PATH == 0x222034);
static_assert(IOCTL_EXPANSION_SET_VALUE == 0x222048);
static_assert(IOCTL_ASIO_START == 0x22211C);
static_assert(IOCTL_ASIO_GET_SESSION_INFO == 0x222160);
static_assert(IOCTL_ASIO_OUTPUT_READY == 0x222167);
static_assert(IOCTL_SETTINGS_GET == 0x2221E8);
static_assert(IOCTL_SETTINGS_GET_PENDING == 0x2221F8);
static_assert(IOCTL_PARAM_REQUEST == 0x22225C);
static_assert(IOCTL_CLOCK_GET_RATE == 0x222320);
static_assert(IOCTL_CLOCK_GET_WDM_ACTIVE == 0x222348);
static_assert(IOCTL_ASIO_SET_SAMPLE_RATE == 0x2223E8);
static_assert(IOCTL_ASIO_GET_SAMPLE_RATE == 0x2223F4);
static_assert(IOCTL_DEVICE_GET_BCD == 0x222640);
static_assert(IOCTL_DEVICE_GET_VERSION == 0x222648);
