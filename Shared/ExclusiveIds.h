// The id bytes of the unit's exclusive messages on USB-MIDI cable 1: the header that the kernel
// driver writes and expects, and that the unit's parameter memory expects and writes, is
// F0, kExclusiveManufacturerId, kExclusiveDeviceId, kExclusiveModelId[0..2].
#pragma once

#include <stdint.h>

// The MIDI manufacturer id reserved for non-commercial use.
constexpr uint8_t kExclusiveManufacturerId = 0x7D;
constexpr uint8_t kExclusiveDeviceId = 0x10;
constexpr uint8_t kExclusiveModelId[3] = {0x00, 0x42, 0x20};
