// Reads a fuzz input front to back; past its end every read gives zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return position_ >= size_; }
    uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint32_t Word16()
    {
        uint32_t low = Byte();
        return low | (uint32_t(Byte()) << 8);
    }
    uint32_t Word32()
    {
        uint32_t low = Word16();
        return low | (Word16() << 16);
    }
    // Copies up to `count` bytes and fills the rest of `out` with zeros.
    void Fill(uint8_t* out, size_t count)
    {
        size_t take = std::min(count, Remaining());
        std::memcpy(out, data_ + position_, take);
        std::memset(out + take, 0, count - take);
        position_ += take;
    }
    // Up to `count` bytes, fewer at the input's end.
    std::vector<uint8_t> Bytes(size_t count)
    {
        size_t take = std::min(count, Remaining());
        std::vector<uint8_t> bytes(data_ + position_, data_ + position_ + take);
        position_ += take;
        return bytes;
    }

private:
    size_t Remaining() const { return size_ - std::min(position_, size_); }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};
