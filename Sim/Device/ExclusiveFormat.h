// The unit's side of the exclusive-message format on cable 1: the header it expects and writes,
// the command bytes, the checksum over address and data, and wide values as 4-bit nibbles. Kept
// apart from the kernel driver's message code on purpose: the two halves are checked against
// each other, so neither may borrow the other's builder or parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Sim {

constexpr uint8_t kExclusiveStatus = 0xF0;
constexpr uint8_t kExclusiveEnd = 0xF7;
// Command byte (message byte 6).
constexpr uint8_t kDataSetCommand = 0x12;
constexpr uint8_t kDataRequestCommand = 0x11;

// Message byte positions.
constexpr size_t kCommandAt = 6;
constexpr size_t kAddressAt = 7;
constexpr size_t kDataAt = 11;
// F0, the five id bytes, the command, four address bytes, checksum and F7: a message without data.
constexpr size_t kFramingBytes = 13;
// The longest message the unit takes: the whole block (59 data bytes).
constexpr size_t kLongestMessage = 72;

// Whether bytes 1-5 of the message (as many of them as `count` holds before F7) are the unit's ids.
bool ExclusiveIdsMatch(const uint8_t* message, size_t count);

// (0 - the sum of the bytes) & 0x7F.
uint8_t ExclusiveChecksum(const uint8_t* bytes, size_t count);

// Writes the low 4 x count bits of value, most significant nibble first, one per byte.
void PutNibbles(uint32_t value, size_t count, uint8_t* out);
// Reads count nibble bytes; false when a byte is above 0x0F.
bool GetNibbles(const uint8_t* in, size_t count, uint32_t& value);

// A complete data-set message (F0 ... F7) of the unit: header, 0x12, address, data, checksum.
std::vector<uint8_t> BuildDataSet(const uint8_t address[4], const uint8_t* data, size_t count);

} // namespace Sim
