// A unit started through Plug and Play with its parameter memory on cable 1, and what the MIDI
// tests use to drive its pipes: a capture stream that counts its notifications, sends on a
// cable, the device's raw packets for the next reads, and running the machine.
#pragma once

#include "Sys/sysw10/MidiInPipe.h"
#include "Sys/sysw10/MidiOutPipe.h"
#include "Sys/sysw10/UnitHandlers.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <atomic>
#include <vector>

namespace SysTest {

constexpr uint64_t kMs = 10000;

// A capture stream: counts the notifications the pipe gives it.
class CountingCaptureStream final : public IMidiCaptureStream
{
public:
    void CaptureDataArrived() override { notifications.fetch_add(1); }
    std::atomic<int> notifications{0};
};

class MidiUnitFixture : public PnpDriverFixture
{
protected:
    void SetUp() override
    {
        PnpDriverFixture::SetUp();
        Sim::PnpUnitOptions options;
        options.parameterMemory = true;
        unit_ = &StartUnit(options);
        adapter_ = Adapter(*unit_);
        ASSERT_NE(adapter_, nullptr);
        // Let the start's dump request and its answer pass.
        Machine().RunFor(20 * kMs);
    }

    UsbDevice* Usb() { return &adapter_->usbDevice; }
    MidiOutPipe* Out() { return &adapter_->usbDevice.midiOut; }
    MidiInPipe* In() { return &adapter_->usbDevice.midiIn; }
    Sim::TaloMidi& Device() { return unit_->station->Midi(); }

    // Sends bytes on a cable with the encoder state; answers the bytes not consumed. The pipe
    // answers 1, or 0 when it dropped them (`answer`).
    ULONG SendBytes(ULONG cable, const std::vector<UCHAR>& bytes, UsbMidiEncoderState* encoder,
                    ULONG answer = 1)
    {
        ULONG count = (ULONG)bytes.size();
        EXPECT_EQ(answer, MidiOutSend(Out(), cable, bytes.data(), &count, encoder));
        return count;
    }
    // Raw USB-MIDI packets for the unit's next reads, served at once.
    void DevicePackets(const std::vector<UCHAR>& bytes)
    {
        unit_->station->QueueMidiIn(bytes);
        Controller().Poke(Sim::Pnp::PnpManager::UsbPort(*unit_->unit));
        Machine().RunFor(2 * kMs);
    }
    static std::vector<UCHAR> ReadAll(MidiCaptureRing* ring)
    {
        std::vector<UCHAR> bytes;
        UCHAR buffer[64];
        for (ULONG got; (got = MidiReadCapture(ring, buffer, sizeof(buffer))) != 0;) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }
    // The bytes the MIDI OUT jack has played.
    std::vector<UCHAR> JackBytes()
    {
        std::vector<UCHAR> bytes;
        for (const Sim::MidiWireByte& byte : Device().MidiOutJack()) {
            bytes.push_back(byte.byte);
        }
        return bytes;
    }

    Sim::PnpDriverUnit* unit_ = nullptr;
    AdapterObject* adapter_ = nullptr;
};

} // namespace SysTest
