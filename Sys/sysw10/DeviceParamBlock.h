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

// Which entry points of components still to come the unit's requests reached, kept by those
// entry points (UnitHandlerEntries.cpp) until the components replace them.
enum PlaceholderEntry : ULONG
{
    kReachedClock = 0x1,
    kReachedAsio = 0x2,
    kReachedInputMonitor = 0x4,
    kReachedParamRequest = 0x8,
    kReachedPeakStream = 0x10,
};

// What the tick and the MIDI worker did with the entry points of the engine and the MIDI pipes.
struct PlaceholderTicks
{
    volatile LONG engineTicks;  // engine ticks run
    volatile LONG watchdogRuns; // MIDI OUT and IN watchdog calls
    volatile LONG outRestarts;  // MIDI OUT restarts run by the worker
    volatile LONG inRestarts;   // MIDI IN restarts
    ULONG lastElapsed;          // elapsed time of the last engine tick
    ULONG minElapsed;           // shortest and longest elapsed time since cleared (0: none yet)
    ULONG maxElapsed;
    // Called in the engine tick when set: lets a test act inside a running tick.
    void (*probe)(PVOID context);
    PVOID probeContext;
};

struct PlaceholderCalls
{
    ULONG reached;  // PlaceholderEntry bits, gathered until cleared
    ULONG lastCode; // code of the last request whose entry point is given one
    PlaceholderTicks ticks;
};

struct DeviceParamBlock
{
    UsbDevice* usbDevice;
    // Referenced event of the peak stream, or none.
    PRKEVENT peakStreamEvent;
    PeakStreamSwitch peakStream;
    PlaceholderCalls placeholderCalls;
};
