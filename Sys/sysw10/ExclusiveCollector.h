// Collects the exclusive messages that arrive on USB-MIDI cable 1 from the device and hands each
// complete one to the device-parameter report parser. It runs in the MIDI IN completion, one
// completion at a time per pipe, and needs no lock of its own.
#pragma once

#include "ExclusiveMessage.h"
#include "KernelApi.h"

struct DeviceParamBlock;

struct ExclusiveCollector
{
    // The unit's block from its start to its stop; without one, cable-1 data is dropped.
    DeviceParamBlock* owner;
    UCHAR buffer[kExclusiveMaxBytes];
    ULONG length;
    BOOLEAN collecting;
    // The lock of the MIDI IN pipe whose completions feed the collector, or none: the owner
    // changes under it, so that a completion never sees the owner go in the middle of a message.
    PKSPIN_LOCK feederLock;
};

// Gives the collector its owner and empties it (the unit's start).
void ExclusiveCollectorAttach(ExclusiveCollector* collector, DeviceParamBlock* owner);
// The unit's stop: no owner, nothing held.
void ExclusiveCollectorDetach(ExclusiveCollector* collector);

// One byte of cable 1.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ExclusiveCollectorPutByte(ExclusiveCollector* collector, UCHAR byte);

// The MIDI bytes a USB-MIDI event packet carries, by its code index number; malformed packets
// give none. Answers the count (0-3) written to bytes.
ULONG UsbMidiPacketBytes(const UCHAR packet[4], UCHAR bytes[3]);
// One USB-MIDI event packet from the MIDI IN pipe: the bytes of a cable-1 packet go to the
// collector while it has an owner; other cables are not its business.
_IRQL_requires_max_(DISPATCH_LEVEL)
void ExclusiveCollectorOnPacket(ExclusiveCollector* collector, const UCHAR packet[4]);

// The report parser: one complete message, F0 to F7.
_IRQL_requires_max_(DISPATCH_LEVEL)
void DeviceParamParseReport(DeviceParamBlock* block, const UCHAR* message, ULONG length);
