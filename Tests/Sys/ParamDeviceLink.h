// A test link between a unit's device-parameter block and the simulated unit's parameter memory,
// standing in for the MIDI pipes on cable 1: the driver's messages travel as USB-MIDI packets to
// the memory, and the memory's messages travel as cable-1 packets into the driver's collector.
// A tamper hook may change the packets of each device message on the way (test faults).
//
// The memory needs a live machine: create the link after the machine's start and destroy it
// (after the unit's parameter stop) before the machine goes.
#pragma once

#include "Sim/Device/ParameterMemory.h"
#include "Sys/sysw10/DeviceParamLinks.h"
#include "Sys/sysw10/ExclusiveCollector.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace SysTest {

using UsbMidiPacket = std::array<UCHAR, 4>;
using PacketList = std::vector<UsbMidiPacket>;

// One exclusive message (F0 ... F7) cut into packets of a cable as a USB-MIDI encoder cuts it:
// code index 0x4 for each three bytes that do not end it, 0x5, 0x6 or 0x7 for the last one to
// three bytes.
PacketList ExclusivePackets(const UCHAR* bytes, size_t length, UCHAR cable);

class ParamDeviceLink final : public IExclusiveSender
{
public:
    using Tamper = std::function<void(PacketList&)>;

    explicit ParamDeviceLink(ExclusiveCollector* collector);
    ~ParamDeviceLink();
    ParamDeviceLink(const ParamDeviceLink&) = delete;
    ParamDeviceLink& operator=(const ParamDeviceLink&) = delete;

    // The MIDI OUT side: the message's cable-1 packets reach the memory's input byte by byte.
    BOOLEAN SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder) override;

    Sim::ParameterMemory& Device() { return *memory_; }
    // Changes the packets of every later device message before the collector sees them; an
    // empty function removes the hook.
    void SetTamper(Tamper tamper);
    // Device messages handed to the collector (tampered ones included).
    size_t Delivered();

private:
    // The MIDI IN side: runs at DISPATCH_LEVEL under inLock_, one message at a time, as the
    // pipe's completions do (the collector has no lock of its own).
    void FromDevice(std::vector<uint8_t> message);

    ExclusiveCollector* collector_;
    KSPIN_LOCK inLock_;
    Tamper tamper_;
    size_t delivered_ = 0;
    // Last: goes first, so that its metering DPC is flushed before the rest of the link.
    std::unique_ptr<Sim::ParameterMemory> memory_;
};

} // namespace SysTest
