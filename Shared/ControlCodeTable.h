// The table of the 44 request codes of the control device: which handler serves each code and
// the minimum sizes that the dispatcher requires of the input and of the output buffer. The
// kernel driver's dispatcher checks every request against it; clients size their buffers by
// the same records.
#pragma once

#include "Shared/ControlCodes.h"

#include <stdint.h>

// Who serves a code in the kernel driver.
enum class ControlHandler : uint8_t
{
    None,           // refused: IOCTL_EXPANSION_SET_VALUE
    DeviceInfo,     // device information and the settings requests
    Clock,          // the unit's clock manager
    Asio,           // the unit's ASIO session; only at USB high speed
    AsioPeakPaused, // as Asio, with the peak stream paused around the call
    InputMonitor,   // input monitor message to the device
    ParamRequest,   // device-parameter commands
    ParamSetStream, // peak stream on or off
};

struct ControlCodeInfo
{
    uint32_t code;
    ControlHandler handler;
    uint32_t minInputBytes;
    uint32_t minOutputBytes;
    // Minimum of both buffers when the requesting process is 32-bit; 0 when it is the same.
    uint32_t minBytes32Bit;
};

// IOCTL_PARAM_REQUEST: the command at this offset decides the size of the request.
constexpr uint32_t kParamRequestCommandOffset = 16;
constexpr uint32_t kParamRequestBytes = 40;
constexpr uint32_t kParamRequestLevelsBytes = 80;
constexpr uint32_t kParamRequestStateBytes = 184;
constexpr uint32_t kParamCommandReadState = 2;
constexpr uint32_t kParamCommandReadLevels = 3;

// IOCTL_DEVICE_GET_INF_PATH: the value's data follows this many bytes of the output buffer.
constexpr uint32_t kInfPathDataOffset = 4;

constexpr uint32_t kControlCodeCount = 44;

inline constexpr ControlCodeInfo kControlCodeTable[kControlCodeCount] = {
    {IOCTL_DEVICE_GET_INF_PATH, ControlHandler::DeviceInfo, 0, kInfPathDataOffset, 0},
    {IOCTL_DEVICE_GET_IN_USE, ControlHandler::DeviceInfo, 4, 4, 0},
    {IOCTL_DEVICE_GET_HOST_NAME, ControlHandler::DeviceInfo, 2056, 2056, 0}, // HostNameBlock
    {IOCTL_DEVICE_GET_CHANNELS, ControlHandler::DeviceInfo, 8, 8, 0},        // ChannelCountBlock
    {IOCTL_DEVICE_GET_HIGH_SPEED, ControlHandler::DeviceInfo, 4, 4, 0},
    {IOCTL_EXPANSION_SET_VALUE, ControlHandler::None, 4, 4, 0},
    {IOCTL_DEVICE_GET_RESERVED, ControlHandler::DeviceInfo, 4, 4, 0},
    {IOCTL_DEVICE_GET_RATE, ControlHandler::Clock, 8, 8, 0},      // ValueBlock
    {IOCTL_ASIO_START, ControlHandler::Asio, 24, 24, 0},          // StartRequest
    {IOCTL_ASIO_STOP, ControlHandler::AsioPeakPaused, 12, 12, 0}, // StopRequest
    {IOCTL_ASIO_UNMAP_BUFFER, ControlHandler::Asio, 0, 0, 0},
    {IOCTL_ASIO_GET_LATENCIES, ControlHandler::Asio, 12, 12, 0}, // LatencyBlock
    {IOCTL_ASIO_RESERVED_84B, ControlHandler::AsioPeakPaused, 0, 0, 0},
    {IOCTL_ASIO_GET_BUFFER_SIZE, ControlHandler::Asio, 16, 16, 0}, // BufferSizeBlock
    {IOCTL_ASIO_RESERVED_84D, ControlHandler::Asio, 0, 0, 0},
    {IOCTL_ASIO_GET_SAMPLE_SIZE, ControlHandler::Asio, 8, 8, 0},             // ValueBlock
    {IOCTL_ASIO_GET_POSITION, ControlHandler::Asio, 16, 16, 0},              // PositionBlock
    {IOCTL_ASIO_MAP_BUFFER, ControlHandler::Asio, 32, 32, 20},               // BufferMapRequest
    {IOCTL_ASIO_SET_INPUT_MONITOR, ControlHandler::InputMonitor, 28, 28, 0}, // InputMonitorRequest
    {IOCTL_ASIO_REGISTER, ControlHandler::Asio, 48, 48, 0},                  // RegisterBlock
    {IOCTL_ASIO_UNREGISTER, ControlHandler::Asio, 48, 48, 0},                // RegisterBlock
    {IOCTL_ASIO_SET_BUS_TIME, ControlHandler::Asio, 8, 8, 0},                // ValueBlock
    {IOCTL_ASIO_SET_SESSION_INFO, ControlHandler::Asio, 32, 32, 0},          // SessionInfoBlock
    {IOCTL_ASIO_GET_SESSION_INFO, ControlHandler::Asio, 32, 32, 0},          // SessionInfoBlock
    {IOCTL_ASIO_OUTPUT_READY, ControlHandler::Asio, 0, 0, 0},
    {IOCTL_SETTINGS_GET, ControlHandler::DeviceInfo, 344, 344, 0}, // UnitSettingsBlock and result
    {IOCTL_SETTINGS_SET, ControlHandler::DeviceInfo, 344, 344, 0},
    {IOCTL_SETTINGS_GET_PENDING, ControlHandler::DeviceInfo, 4, 4, 0},
    {IOCTL_PARAM_REQUEST, ControlHandler::ParamRequest, kParamRequestBytes, kParamRequestBytes, 0},
    {IOCTL_PARAM_SET_STREAM, ControlHandler::ParamSetStream, 8, 8, 0}, // ValueBlock
    {IOCTL_CLOCK_GET_RATE, ControlHandler::Clock, 8, 8, 0},            // ValueBlock
    {IOCTL_CLOCK_GET_REPORTED_RATE, ControlHandler::Clock, 8, 8, 0},
    {IOCTL_CLOCK_SET_RATE, ControlHandler::Clock, 8, 8, 0},
    {IOCTL_CLOCK_CAN_RATE, ControlHandler::Clock, 12, 12, 0},   // RateRequest
    {IOCTL_CLOCK_GET_STATUS, ControlHandler::Clock, 20, 20, 0}, // ClockStatusBlock
    {IOCTL_CLOCK_GET_ASIO_ACTIVE, ControlHandler::Clock, 4, 4, 0},
    {IOCTL_CLOCK_GET_WDM_ACTIVE, ControlHandler::Clock, 4, 4, 0},
    {IOCTL_ASIO_SET_SAMPLE_RATE, ControlHandler::Asio, 12, 12, 0}, // RateRequest
    {IOCTL_ASIO_CAN_SAMPLE_RATE, ControlHandler::Asio, 12, 12, 0}, // RateRequest
    {IOCTL_ASIO_GET_STATUS, ControlHandler::Asio, 8, 8, 0},        // ValueBlock
    {IOCTL_ASIO_GET_SAMPLE_RATE, ControlHandler::Asio, 8, 8, 0},   // ValueBlock
    {IOCTL_DEVICE_GET_BCD, ControlHandler::DeviceInfo, 4, 4, 0},
    {IOCTL_ASIO_GET_LOW_LATENCY, ControlHandler::Asio, 4, 4, 0},
    {IOCTL_DEVICE_GET_VERSION, ControlHandler::DeviceInfo, 4, 4, 0},
};

// The table entry of a code, or nullptr for a code outside the table.
constexpr const ControlCodeInfo* FindControlCode(uint32_t code)
{
    for (const ControlCodeInfo& info : kControlCodeTable) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}
