// The driver's USB-MIDI encoder: one MIDI byte at a time into USB-MIDI event packets of a cable,
// with the sender's running status and held data bytes kept in its 4-byte encoder state.
#pragma once

#include "DeviceParamLinks.h"
#include "KernelApi.h"

// Most packets one byte can produce: the end of an exclusive message, then a tune request.
constexpr ULONG kUsbMidiMaxPacketsPerByte = 2;

// Encodes `byte` for `cable` (0-15); writes the packets it completes into `packets` and answers
// their count (0 to kUsbMidiMaxPacketsPerByte). Bytes that cannot be sent (data without a status,
// F4, F5, an F7 outside an exclusive message) produce nothing.
ULONG UsbMidiEncodeByte(ULONG cable, UCHAR byte, UsbMidiEncoderState* state,
                        UCHAR packets[kUsbMidiMaxPacketsPerByte][4]);
