// The unit's USB-MIDI function: both jacks on the wire's clock, the loopback cable, and the
// parameter memory on cable 1.
#include "Sim/Device/TaloMidi.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Device/ParameterMemory.h"

#include <algorithm>
#include <mutex>

namespace Sim {

namespace {

// The status byte of MIDI active sensing; ArriveLocked drops it from the IN jack while the MIDI
// interface's alternate is 1.
constexpr uint8_t kActiveSensing = 0xFE;

} // namespace

// Detaching clears the memory's sink, cancels a queued delivery and waits for a running one, so
// none of them reaches this object after it is gone.
TaloMidi::~TaloMidi()
{
    if (memory_ != nullptr) {
        AttachParameterMemory(nullptr);
    }
}

void TaloMidi::ScheduleInLocked(uint64_t time, uint8_t byte)
{
    // The wire carries one byte at a time: a byte waits for the one before it.
    uint64_t at = std::max(time, inBusyUntil_ + kByteTime);
    inBusyUntil_ = at;
    inWire_.push_back({at, byte});
}

void TaloMidi::PlayIntoMidiIn(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    uint64_t now = CurrentKernel().Now();
    // Each byte asks for now + kByteTime; ScheduleInLocked pushes it behind whatever is already on
    // the wire.
    for (uint8_t byte : bytes) {
        ScheduleInLocked(now + kByteTime, byte);
    }
}

void TaloMidi::SetLoopback(bool connected)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    loopback_ = connected;
}

std::vector<MidiWireByte> TaloMidi::MidiOutJack() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    uint64_t now = CurrentKernel().Now();
    std::vector<MidiWireByte> played;
    // outJack_ is in time order because each byte's time comes from the growing outBusyUntil_, so
    // the first byte still in the future ends the list.
    for (const MidiWireByte& byte : outJack_) {
        if (byte.time > now) {
            break;
        }
        played.push_back(byte);
    }
    return played;
}

uint64_t TaloMidi::MidiOutBusyUntil() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return outBusyUntil_;
}

size_t TaloMidi::PendingToHost() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // Wire bytes count one each, and events one each; raw bytes count as 4-byte packets, so a
    // trailing partial packet is not counted.
    return inWire_.size() + toHost_.size() + rawIn_.size() / 4;
}

uint64_t TaloMidi::DroppedCableBytes() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return droppedCableBytes_;
}

void TaloMidi::SetPoke(std::function<void()> poke)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    poke_ = std::move(poke);
}

void TaloMidi::AttachParameterMemory(ParameterMemory* memory)
{
    ParameterMemory* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        old = memory_;
    }
    if (old != nullptr) {
        // Stops the old memory's reports from reaching OnReport before it is let go.
        old->SetSink({});
        {
            std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
            CurrentKernel().CancelInterrupt(&dpc_);
            memory_ = nullptr;
            toMemory_.clear();
        }
        // Waits for a DeliverDpc already running, which may hold the old memory pointer it read
        // before memory_ was cleared.
        KeFlushQueuedDpcs();
    }
    if (memory == nullptr) {
        return;
    }
    // The DPC is initialized once and reused by later attachments.
    if (!dpcReady_) {
        KeInitializeDpc(&dpc_, DeliverDpc, this);
        dpcReady_ = true;
    }
    memory->SetSink([this](std::vector<uint8_t> message) { OnReport(std::move(message)); });
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // memory_ is set last, after the sink is in place, so BulkOut routes cable 1 here only when
    // reports can flow back.
    memory_ = memory;
}

void TaloMidi::DeliverDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* self = static_cast<TaloMidi*>(context);
    std::vector<uint8_t> bytes;
    ParameterMemory* memory = nullptr;
    {
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        // The pending bytes are taken under the lock, and Receive runs outside it.
        bytes.swap(self->toMemory_);
        memory = self->memory_;
    }
    if (memory != nullptr && !bytes.empty()) {
        memory->Receive(bytes.data(), bytes.size());
    }
}

void TaloMidi::OnReport(std::vector<uint8_t> message)
{
    std::function<void()> poke;
    {
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        std::vector<UsbMidiEvent> events;
        for (uint8_t byte : message) {
            reportPacketizer_.Put(byte, events);
        }
        toHost_.insert(toHost_.end(), events.begin(), events.end());
        poke = poke_;
    }
    // The poke runs after the lock is released, as SetPoke's contract requires.
    if (poke) {
        poke();
    }
}

bool TaloMidi::BulkOut(const UCHAR* data, ULONG length)
{
    uint64_t now = CurrentKernel().Now();
    bool forMemory = false;
    // Only whole 4-byte events are read; a shorter tail is ignored.
    for (ULONG at = 0; at + 4 <= length; at += 4) {
        UsbMidiEvent event{data[at], data[at + 1], data[at + 2], data[at + 3]};
        std::vector<uint8_t> bytes;
        UsbMidiDecode(event, bytes);
        switch (UsbMidiCable(event)) {
        case 0:
            for (uint8_t byte : bytes) {
                // The OUT jack plays each byte after the one before it.
                uint64_t done = std::max(now, outBusyUntil_) + kByteTime;
                outBusyUntil_ = done;
                outJack_.push_back({done, byte});
                if (loopback_) {
                    // With the cable plugged in, the byte reaches the IN jack when OUT has
                    // finished it, or later if the IN wire is still busy.
                    ScheduleInLocked(done, byte);
                }
            }
            break;
        case 1:
            if (memory_ != nullptr) {
                toMemory_.insert(toMemory_.end(), bytes.begin(), bytes.end());
                forMemory = true;
            } else {
                droppedCableBytes_ += bytes.size();
            }
            break;
        default:
            droppedCableBytes_ += bytes.size();
            break;
        }
    }
    if (forMemory) {
        // One DPC covers all the cable-1 bytes gathered in this transfer.
        CurrentKernel().ScheduleInterrupt(&dpc_, now);
    }
    return true;
}

void TaloMidi::ArriveLocked(uint64_t now)
{
    std::vector<UsbMidiEvent> events;
    // inWire_ is in time order, because ScheduleInLocked only hands out growing times.
    while (!inWire_.empty() && inWire_.front().time <= now) {
        uint8_t byte = inWire_.front().byte;
        inWire_.pop_front();
        if (byte == kActiveSensing && *midiAlternate_ == 1) {
            continue;
        }
        inPacketizer_.Put(byte, events);
    }
    toHost_.insert(toHost_.end(), events.begin(), events.end());
}

LONG TaloMidi::BulkIn(PUCHAR buffer, ULONG room)
{
    ArriveLocked(CurrentKernel().Now());
    ULONG written = 0;
    // Raw packets go ahead of the packetized events, and only whole packets of both kinds are
    // sent; a room under 4 bytes, or nothing to send, gives -1.
    while (rawIn_.size() >= 4 && written + 4 <= room) {
        for (int i = 0; i < 4; ++i) {
            buffer[written++] = rawIn_.front();
            rawIn_.pop_front();
        }
    }
    while (!toHost_.empty() && written + 4 <= room) {
        const UsbMidiEvent& event = toHost_.front();
        std::copy(event.begin(), event.end(), buffer + written);
        written += 4;
        toHost_.pop_front();
    }
    return written == 0 ? -1 : static_cast<LONG>(written);
}

uint64_t TaloMidi::BulkRetryAt() const
{
    // The time the next IN byte arrives, or the largest value when the wire is empty; parameter
    // reports use the poke instead.
    return inWire_.empty() ? ~uint64_t(0) : inWire_.front().time;
}

void TaloMidi::QueueRawIn(const std::vector<UCHAR>& bytes)
{
    // No lock is taken here; TaloStation::QueueMidiIn holds it around this call.
    rawIn_.insert(rawIn_.end(), bytes.begin(), bytes.end());
}

} // namespace Sim
