// The device's USB-MIDI codec.
#include "Sim/Device/UsbMidiCodec.h"

namespace Sim {

namespace {

// MIDI bytes per code index number: 0-1 reserved, 2-3 system common of two and three bytes,
// 4 exclusive start or continue, 5-7 single byte / exclusive end with one to three bytes,
// 8-E channel messages, F a single byte.
constexpr uint8_t kEventSizes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

// Bytes of a whole channel or system common message by its status.
size_t MessageSize(uint8_t status)
{
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 2;
    case 0xF0:
        return status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3) ? 2 : 1;
    default:
        return 3;
    }
}

} // namespace

size_t UsbMidiEventSize(uint8_t codeIndex)
{
    return kEventSizes[codeIndex & 0x0F];
}

void UsbMidiDecode(const UsbMidiEvent& event, std::vector<uint8_t>& out)
{
    size_t size = UsbMidiEventSize(event[0]);
    out.insert(out.end(), event.begin() + 1, event.begin() + 1 + static_cast<std::ptrdiff_t>(size));
}

void UsbMidiPacketizer::Emit(uint8_t codeIndex, const uint8_t* bytes, size_t count,
                             std::vector<UsbMidiEvent>& out)
{
    UsbMidiEvent event{static_cast<uint8_t>((cable_ << 4) | codeIndex), 0, 0, 0};
    for (size_t i = 0; i < count; ++i) {
        event[1 + i] = bytes[i];
    }
    out.push_back(event);
}

void UsbMidiPacketizer::PutExclusive(uint8_t byte, std::vector<UsbMidiEvent>& out)
{
    pending_[count_++] = byte;
    if (byte == 0xF7) {
        Emit(static_cast<uint8_t>(0x4 + count_), pending_.data(), count_, out); // 5, 6 or 7
        exclusive_ = false;
        count_ = 0;
    } else if (count_ == 3) {
        Emit(0x4, pending_.data(), 3, out);
        count_ = 0;
    }
}

void UsbMidiPacketizer::Put(uint8_t byte, std::vector<UsbMidiEvent>& out)
{
    if (byte >= 0xF8) {
        Emit(0xF, &byte, 1, out); // real time: never disturbs a message in progress
        return;
    }
    if (exclusive_) {
        if (byte < 0x80 || byte == 0xF7) {
            PutExclusive(byte, out);
            return;
        }
        // Another status cuts the exclusive message: what was gathered goes out as it is.
        if (count_ > 0) {
            Emit(static_cast<uint8_t>(0x4 + count_), pending_.data(), count_, out);
        }
        exclusive_ = false;
        count_ = 0;
    }
    if (byte == 0xF0) {
        exclusive_ = true;
        running_ = 0;
        count_ = 0;
        PutExclusive(byte, out);
        return;
    }
    if (byte >= 0x80) {
        count_ = 0;
        running_ = 0;
        if (byte == 0xF6) {
            Emit(0x5, &byte, 1, out);
            return;
        }
        if (byte == 0xF4 || byte == 0xF5 || byte == 0xF7) {
            return; // undefined, or an end without a start
        }
        running_ = byte;
        needed_ = MessageSize(byte);
        pending_[count_++] = byte;
        return;
    }
    if (running_ == 0) {
        return; // data without a status
    }
    if (count_ == 0) {
        pending_[count_++] = running_; // running status
    }
    pending_[count_++] = byte;
    if (count_ < needed_) {
        return;
    }
    uint8_t codeIndex = running_ < 0xF0 ? static_cast<uint8_t>(running_ >> 4)
                                        : static_cast<uint8_t>(needed_ == 3 ? 0x3 : 0x2);
    Emit(codeIndex, pending_.data(), count_, out);
    count_ = 0;
    if (running_ >= 0xF0) {
        running_ = 0; // system common messages have no running status
    }
}

} // namespace Sim
