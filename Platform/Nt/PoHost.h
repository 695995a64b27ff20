// Host side of the power manager: what tests read of the power states drivers record.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Po.h"

namespace Platform {

// The device power state the device's driver last recorded with PoSetPowerState
// (PowerDeviceUnspecified before any).
DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT device);

} // namespace Platform
