// What the rest of the unit gets from its MIDI transport beyond the lifecycle's entry points
// (UnitHandlers.h): the device-parameter links and the MIDI part of the in-use test.
#pragma once

#include "AdapterObject.h"

// The sender on cable 1 of the MIDI OUT pipe and the collector fed by the MIDI IN pipe.
_IRQL_requires_max_(PASSIVE_LEVEL)
void GetMidiParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links);
// Whether a MIDI render or capture stream is open.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN MidiStreamsOpen(UsbDevice* usbDevice);
