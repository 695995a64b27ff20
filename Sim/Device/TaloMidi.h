// The unit's USB-MIDI function behind the MIDI interface's bulk endpoints, on both alternates:
// cable 0 is the external MIDI port (the MIDI OUT jack plays what the host sends, the MIDI IN jack
// brings bytes to the host), cable 1 the parameter memory (its messages in, its reports out).
// Both jacks run at a MIDI wire's rate: 31250 baud, 10 bits a byte, 3125 bytes a second of
// virtual time. A test plays bytes into the MIDI IN jack, listens to the MIDI OUT jack, or plugs
// a loopback cable from OUT to IN. On alternate 1 the MIDI IN jack's active sensing (FE) is not
// passed to the host; otherwise the alternates behave alike.
//
// The endpoints run under the kernel's lock; the test-side calls take it themselves.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Device/UsbMidiCodec.h"
#include "Sim/Usb/DeviceModel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace Sim {

class ParameterMemory;

// A byte on a MIDI wire and the virtual time (100 ns) its last bit passed.
struct MidiWireByte
{
    uint64_t time;
    uint8_t byte;
};

class TaloMidi
{
public:
    // One byte on the wire: 10 bits at 31250 baud.
    static constexpr uint64_t kByteTime = 3200;

    explicit TaloMidi(const UCHAR* midiAlternate) : midiAlternate_(midiAlternate) {}
    ~TaloMidi();
    TaloMidi(const TaloMidi&) = delete;
    TaloMidi& operator=(const TaloMidi&) = delete;

    // ---- Test side ----
    // Bytes played into the MIDI IN jack from now on, one after the other at the wire's rate.
    void PlayIntoMidiIn(const std::vector<uint8_t>& bytes);
    // A cable from the MIDI OUT jack to the MIDI IN jack (false: unplugged).
    void SetLoopback(bool connected);
    // The bytes that have left the MIDI OUT jack so far, with their times.
    std::vector<MidiWireByte> MidiOutJack() const;
    // When the MIDI OUT jack will have played everything it has (0: idle since the start).
    uint64_t MidiOutBusyUntil() const;
    // Bytes of the MIDI IN jack not yet passed to the host's reads, and packets waiting there.
    size_t PendingToHost() const;
    // Cable 1 goes to `memory` (call on a machine thread; null detaches and waits for the
    // delivery in progress). Without one, cable-1 bytes are counted and dropped.
    void AttachParameterMemory(ParameterMemory* memory);
    // Asks the host controller to serve a waiting read (HostController::Poke for the unit's
    // port); called without the kernel's lock, when a parameter report arrives.
    void SetPoke(std::function<void()> poke);
    uint64_t DroppedCableBytes() const;

    // ---- Endpoints (under the kernel's lock) ----
    bool BulkOut(const UCHAR* data, ULONG length);
    LONG BulkIn(PUCHAR buffer, ULONG room);
    uint64_t BulkRetryAt() const;
    // Raw packets for the next reads, ahead of everything else (the transport-level tests).
    void QueueRawIn(const std::vector<UCHAR>& bytes);

private:
    static void DeliverDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    void OnReport(std::vector<uint8_t> message);
    // Moves the MIDI IN jack's bytes that have arrived by `now` into packets for the host.
    void ArriveLocked(uint64_t now);
    void ScheduleInLocked(uint64_t time, uint8_t byte);

    const UCHAR* midiAlternate_;
    // MIDI OUT jack: the bytes and when each one has been played.
    std::vector<MidiWireByte> outJack_;
    uint64_t outBusyUntil_ = 0;
    bool loopback_ = false;
    // MIDI IN jack: bytes on the way in, in time order, and the wire's next free time.
    std::deque<MidiWireByte> inWire_;
    uint64_t inBusyUntil_ = 0;
    UsbMidiPacketizer inPacketizer_{0};
    UsbMidiPacketizer reportPacketizer_{1};
    std::deque<UCHAR> rawIn_;
    std::deque<UsbMidiEvent> toHost_;
    // Cable 1 towards the parameter memory, delivered from a DPC outside the kernel's lock.
    ParameterMemory* memory_ = nullptr;
    std::vector<uint8_t> toMemory_;
    bool dpcReady_ = false;
    KDPC dpc_{};
    uint64_t droppedCableBytes_ = 0;
    std::function<void()> poke_;
};

} // namespace Sim
