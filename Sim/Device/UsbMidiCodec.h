// The device's own USB-MIDI codec, written from the class definition's code index table and kept
// apart from the driver's: the decoder gives the MIDI bytes of an event packet; the packetizer
// cuts a MIDI byte stream of one cable into event packets (what the unit sends for its MIDI IN
// jack and its parameter reports).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Sim {

using UsbMidiEvent = std::array<uint8_t, 4>;

// MIDI bytes an event packet carries by its code index number (0 and 1 are reserved: none).
size_t UsbMidiEventSize(uint8_t codeIndex);
// The cable (0-15) of a packet.
inline uint8_t UsbMidiCable(const UsbMidiEvent& event)
{
    return static_cast<uint8_t>(event[0] >> 4);
}
// Appends the packet's MIDI bytes to `out`.
void UsbMidiDecode(const UsbMidiEvent& event, std::vector<uint8_t>& out);

// One cable's byte stream into packets: channel messages with running status expanded, system
// common messages, exclusive messages in threes, real-time bytes at once.
class UsbMidiPacketizer
{
public:
    explicit UsbMidiPacketizer(uint8_t cable) : cable_(cable) {}
    // Feeds one byte; the packets it completes go to `out`.
    void Put(uint8_t byte, std::vector<UsbMidiEvent>& out);

private:
    void Emit(uint8_t codeIndex, const uint8_t* bytes, size_t count, std::vector<UsbMidiEvent>& out);
    void PutExclusive(uint8_t byte, std::vector<UsbMidiEvent>& out);

    uint8_t cable_;
    uint8_t running_ = 0; // status of the message being gathered (0: none)
    bool exclusive_ = false;
    std::array<uint8_t, 3> pending_{};
    size_t count_ = 0;  // bytes in pending_
    size_t needed_ = 0; // bytes a complete message of running_ has
};

} // namespace Sim
