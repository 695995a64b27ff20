// The identity bytes of the unit's exclusive messages: the manufacturer id byte (the MIDI id for
// non-commercial use), the device id and the three model id bytes. The driver writes and expects
// exactly these; the simulated device answers with them.
#pragma once

#include <stdint.h>

// The MIDI manufacturer id reserved for non-commercial use.
constexpr uint8_t kExclusiveManufacturerId = 0x7D;
constexpr uint8_t kExclusiveDeviceId = 0x10;
constexpr uint8_t kExclusiveModelId[3] = {0x00, 0x42, 0x20};
