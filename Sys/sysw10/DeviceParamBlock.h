// A unit's device-parameter block: what the control requests of this unit need of it so far.
// The cached device state, the MIDI links and the notification event join it with the device
// parameter requests.
#pragma once

#include "KernelApi.h"

class UsbDevice;

// The published ASIO input-monitor structure, as it follows the first 8 bytes of the
// input-monitor request.
struct InputMonitorFields
{
    LONG input;
    LONG output;
    LONG gain;
    LONG state;
    LONG pan;
};
static_assert(sizeof(InputMonitorFields) == 20);

// Switch state of the engine's peak stream, kept here until the streaming engine owns it.
struct PeakStreamSwitch
{
    ULONG on;
    ULONG switches; // how often it was switched
    ULONG lastValue;
    PRKEVENT event;
};

struct DeviceParamBlock
{
    UsbDevice* usbDevice;
    // Referenced event of the peak stream, or none.
    PRKEVENT peakStreamEvent;
    PeakStreamSwitch peakStream;
};
