// Builds configuration descriptors byte by byte for the tests and the fuzz target: interfaces,
// class-specific general and format type descriptors, endpoints, and whole unit layouts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace SysTest {

class DescriptorBuilder
{
public:
    DescriptorBuilder() { bytes_ = {9, 2, 0, 0, 4, 1, 0, 0x80, 250}; }

    DescriptorBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t endpoints)
    {
        return Add({9, 4, number, alternate, endpoints, 1, 2, 0, 0});
    }
    // The class-specific general descriptor of a streaming alternate.
    DescriptorBuilder& General() { return Add({7, 0x24, 1, 1, 1, 1, 0}); }
    // A format type descriptor with its first sampling frequency (and more when asked).
    DescriptorBuilder& Format(std::initializer_list<uint32_t> rates, uint8_t channels = 6)
    {
        std::vector<uint8_t> d = {uint8_t(8 + 3 * rates.size()), 0x24, 2, 1, channels, 4, 24,
                                  uint8_t(rates.size())};
        for (uint32_t rate : rates) {
            d.push_back(uint8_t(rate));
            d.push_back(uint8_t(rate >> 8));
            d.push_back(uint8_t(rate >> 16));
        }
        return AddBytes(d);
    }
    // A format type descriptor of exactly 11 bytes whose bSamFreqType says `count` frequencies.
    DescriptorBuilder& FormatCount(uint32_t firstRate, uint8_t count)
    {
        return Add({11, 0x24, 2, 1, 6, 4, 24, count, uint8_t(firstRate), uint8_t(firstRate >> 8),
                    uint8_t(firstRate >> 16)});
    }
    DescriptorBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket)
    {
        return Add({7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 1});
    }
    // One streaming alternate: interface, general, format and isochronous endpoint.
    DescriptorBuilder& Streaming(uint8_t number, uint8_t alternate, uint32_t rate, uint16_t maxPacket)
    {
        Interface(number, alternate, 1).General();
        FormatCount(rate, 1);
        return Endpoint(number == 1 ? 0x82 : 0x01, 0x05, maxPacket);
    }
    DescriptorBuilder& Add(std::initializer_list<uint8_t> d) { return AddBytes(std::vector<uint8_t>(d)); }
    DescriptorBuilder& AddBytes(const std::vector<uint8_t>& d)
    {
        bytes_.insert(bytes_.end(), d.begin(), d.end());
        return *this;
    }

    // The bytes with wTotalLength set to their length.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> result = bytes_;
        result[2] = uint8_t(result.size());
        result[3] = uint8_t(result.size() >> 8);
        return result;
    }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace SysTest
