// Fuzz target: random MIDI byte streams, in random pieces and on a random cable, through the
// driver's USB-MIDI encoder. Any crash or sanitizer report is a finding; so is a packet of the
// wrong cable, an unknown code index, a non-zero unused byte, a packet the driver's own MIDI IN
// decoder would not take, or packets that do not decode back to the bytes given: the device
// model's decoder turns the packets into a byte stream, and an independent model of MIDI
// messages must read the same complete messages from it as from the input.
//
// An input: one byte for the cable, then the stream; a byte 0xF5 followed by 0x00 cuts the
// stream there into another piece (the encoder state carries over, as between writes).
#include "Sim/Device/UsbMidiCodec.h"
#include "Sys/sysw10/ExclusiveCollector.h"
#include "Sys/sysw10/UsbMidiEncoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** MIDI encoder fuzzer: %s\n", what);
        std::abort();
    }
}

// Complete MIDI messages of a byte stream, as the encoder is to keep them: running status,
// exclusive messages ended by any status byte, real-time bytes anywhere, system common messages
// without running status, F4, F5 and data without a status dropped, an F7 outside an exclusive
// message ignored.
class MessageModel
{
public:
    void Put(uint8_t b)
    {
        if (b >= 0xF8) {
            messages.push_back({b});
            return;
        }
        if (exclusive_ && b >= 0x80) {
            content_.insert(content_.begin(), 0xF0);
            content_.push_back(0xF7);
            messages.push_back(content_);
            content_.clear();
            exclusive_ = false;
            running_ = 0;
            if (b == 0xF7) {
                return;
            }
        } else if (exclusive_) {
            content_.push_back(b);
            return;
        }
        if (b == 0xF0) {
            exclusive_ = true;
            running_ = 0;
            return;
        }
        if (b == 0xF7) {
            return;
        }
        if (b >= 0x80) {
            data_.clear();
            running_ = (b == 0xF4 || b == 0xF5 || b == 0xF6) ? 0 : b;
            if (b == 0xF6) {
                messages.push_back({b});
            }
            return;
        }
        if (running_ == 0) {
            return;
        }
        data_.push_back(b);
        if (data_.size() + 1 < Size(running_)) {
            return;
        }
        std::vector<uint8_t> message = {running_};
        message.insert(message.end(), data_.begin(), data_.end());
        messages.push_back(message);
        data_.clear();
        if (running_ >= 0xF0) {
            running_ = 0;
        }
    }

    std::vector<std::vector<uint8_t>> messages;

private:
    static size_t Size(uint8_t status)
    {
        switch (status & 0xF0) {
        case 0xC0:
        case 0xD0:
            return 2;
        case 0xF0:
            return status == 0xF2 ? 3 : 2;
        default:
            return 3;
        }
    }

    bool exclusive_ = false;
    uint8_t running_ = 0;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> content_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    ULONG cable = data[0] & 0x0F;
    UsbMidiEncoderState state = {};
    MessageModel given;
    std::vector<uint8_t> decoded;
    for (size_t i = 1; i < size; ++i) {
        uint8_t b = data[i];
        if (b == 0xF5 && i + 1 < size && data[i + 1] == 0x00) {
            ++i; // a new piece: nothing to do but go on with the same state
            continue;
        }
        given.Put(b);
        UCHAR packets[kUsbMidiMaxPacketsPerByte][4];
        ULONG count = UsbMidiEncodeByte(cable, b, &state, packets);
        Expect(count <= kUsbMidiMaxPacketsPerByte, "too many packets for one byte");
        Expect(state.held <= 2, "more than two bytes held");
        for (ULONG p = 0; p < count; ++p) {
            Sim::UsbMidiEvent event = {packets[p][0], packets[p][1], packets[p][2], packets[p][3]};
            Expect(Sim::UsbMidiCable(event) == cable, "a packet on another cable");
            size_t eventSize = Sim::UsbMidiEventSize(event[0]);
            Expect(eventSize != 0, "a reserved code index");
            for (size_t k = eventSize + 1; k < 4; ++k) {
                Expect(event[k] == 0, "an unused byte that is not 0");
            }
            UCHAR bytes[3];
            Expect(UsbMidiPacketBytes(packets[p], bytes) == eventSize,
                   "a packet the MIDI IN decoder refuses");
            Sim::UsbMidiDecode(event, decoded);
        }
    }
    MessageModel back;
    for (uint8_t b : decoded) {
        back.Put(b);
    }
    Expect(back.messages == given.messages, "the packets do not decode back to the messages given");
    return 0;
}
