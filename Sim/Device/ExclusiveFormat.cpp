// Header, checksum and nibbles of the unit's exclusive messages.
#include "Sim/Device/ExclusiveFormat.h"

#include "Shared/ExclusiveIds.h"

namespace Sim {

namespace {

constexpr uint8_t kIds[5] = {kExclusiveManufacturerId, kExclusiveDeviceId, kExclusiveModelId[0],
                             kExclusiveModelId[1], kExclusiveModelId[2]};

} // namespace

bool ExclusiveIdsMatch(const uint8_t* message, size_t count)
{
    // Bytes 1-5, but never the closing F7.
    size_t present = count >= 2 ? count - 2 : 0;
    for (size_t i = 0; i < sizeof(kIds) && i < present; ++i) {
        if (message[1 + i] != kIds[i]) {
            return false;
        }
    }
    return true;
}

uint8_t ExclusiveChecksum(const uint8_t* bytes, size_t count)
{
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>((0u - sum) & 0x7F);
}

void PutNibbles(uint32_t value, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>((value >> (4 * (count - 1 - i))) & 0x0F);
    }
}

bool GetNibbles(const uint8_t* in, size_t count, uint32_t& value)
{
    uint32_t result = 0;
    for (size_t i = 0; i < count; ++i) {
        if (in[i] > 0x0F) {
            return false;
        }
        result = (result << 4) | in[i];
    }
    value = result;
    return true;
}

std::vector<uint8_t> BuildDataSet(const uint8_t address[4], const uint8_t* data, size_t count)
{
    std::vector<uint8_t> message;
    message.reserve(kFramingBytes + count);
    message.push_back(kExclusiveStatus);
    message.insert(message.end(), kIds, kIds + sizeof(kIds));
    message.push_back(kDataSetCommand);
    message.insert(message.end(), address, address + 4);
    message.insert(message.end(), data, data + count);
    message.push_back(ExclusiveChecksum(message.data() + kAddressAt, 4 + count));
    message.push_back(kExclusiveEnd);
    return message;
}

} // namespace Sim
