// A unit's device-parameter block: the cached device state and meter levels, the registered
// notification event, the peak-stream event, and the links to the MIDI transport and the
// streaming engine that the unit's start sets.
#pragma once

#include "DeviceParamLinks.h"
#include "KernelApi.h"
#include "Shared/DeviceParams.h"

class UsbDevice;
struct ExclusiveCollector;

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

struct DeviceParamBlock
{
    // Guarded by lock: state, levels, meteringOn, notifyPending, notifyEvent, registration,
    // peakStreamEvent, engine.
    DeviceStateBlock state;
    KSPIN_LOCK lock;
    // Referenced event of the registered client, or none, and the value that names the
    // registration to UNREGISTER_EVENT.
    PRKEVENT notifyEvent;
    ULONG64 registration;
    // The process that registered (referenced): only it unregisters, and a registration whose
    // process has ended gives way to the next one.
    PEPROCESS registrationProcess;
    // Source of registration values: counts every registration of this unit, never 0.
    ULONG64 registrationSerial;
    UsbDevice* usbDevice;
    // Guarded by sendLock, with encoderState.
    IExclusiveSender* midiOut;
    ExclusiveCollector* collector;
    // 1 from the unit's start at high speed to its stop.
    volatile LONG running;
    // Encoder state of cable 1, shared by every path that sends (the requests, the unit's start
    // and its power changes).
    UsbMidiEncoderState encoderState;
    // One message leaves at a time: held from the first byte of a message to its last, so that
    // no other sender's bytes come between them. Taken outside the MIDI OUT pipe's lock.
    KSPIN_LOCK sendLock;
    BOOLEAN notifyPending;
    // Referenced event of the peak stream, or none.
    PRKEVENT peakStreamEvent;
    uint32_t meteringOn;
    MeterLevels levels;
    IPeakStreamEngine* engine;
};

// What the unit's start gives the block.
struct DeviceParamLinks
{
    IExclusiveSender* midiOut;
    ExclusiveCollector* collector;
    IPeakStreamEngine* engine;
};

// Builds the block with the unit's device object: initial state, no events, not running.
_IRQL_requires_max_(DISPATCH_LEVEL)
void DeviceParamBlockInitialize(DeviceParamBlock* block, UsbDevice* usbDevice);
// The unit's start: at high speed the links are set and the block runs; in every case the
// state reports CHANGE_ALL and the unit's speed, and the dump request is sent (dropped without
// high speed).
_IRQL_requires_max_(PASSIVE_LEVEL)
void DeviceParamStart(DeviceParamBlock* block, const DeviceParamLinks* links);
// The unit's stop: the registered event is signalled once more, the collector loses its owner,
// both events are dropped and the peak stream switched off.
_IRQL_requires_max_(PASSIVE_LEVEL)
void DeviceParamStop(DeviceParamBlock* block);
// Drops whatever references the block still holds; called when the unit's objects go.
_IRQL_requires_max_(PASSIVE_LEVEL)
void DeviceParamBlockRelease(DeviceParamBlock* block);

// Sends a message while the block runs and the unit is at high speed; otherwise drops it.
_IRQL_requires_max_(DISPATCH_LEVEL)
void DeviceParamSend(DeviceParamBlock* block, const UCHAR* bytes, ULONG length);

// Sends the metering switch with the value; the cached value is left alone.
_IRQL_requires_max_(DISPATCH_LEVEL)
void DeviceParamSendMetering(DeviceParamBlock* block, ULONG value);

// Asks the device for the whole-block report (the 17-byte data request).
_IRQL_requires_max_(DISPATCH_LEVEL)
void DeviceParamRequestDump(DeviceParamBlock* block);

// The engine linked by the unit's start, read under the block's lock; nullptr before the start,
// at full speed and after the stop.
_IRQL_requires_max_(DISPATCH_LEVEL)
IPeakStreamEngine* DeviceParamEngine(DeviceParamBlock* block);

// Whether the block is out of service at high speed: before the unit's start and from its stop
// on. Such a block keeps no peak-stream event and switches the peak stream on no more.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN DeviceParamStopped(DeviceParamBlock* block);

// A referenced copy of the peak-stream event taken under the block's lock, or nullptr; the
// caller dereferences it.
_IRQL_requires_max_(DISPATCH_LEVEL)
PRKEVENT DeviceParamReferencePeakEvent(DeviceParamBlock* block);
// Ends the notification registration when `registration` names it (0: whichever there is),
// releasing its event and process.
_IRQL_requires_max_(PASSIVE_LEVEL)
void DeviceParamDropRegistration(DeviceParamBlock* block, ULONG64 registration);

// Switches the engine's peak stream on with the event, or off. A stopped block switches nothing
// on.
_IRQL_requires_max_(PASSIVE_LEVEL)
void PeakStreamSwitchOn(DeviceParamBlock* block, PRKEVENT event);
_IRQL_requires_max_(PASSIVE_LEVEL)
void PeakStreamSwitchOff(DeviceParamBlock* block);
// Zeroes the engine's peak buffers.
_IRQL_requires_max_(DISPATCH_LEVEL)
void PeakStreamClear(DeviceParamBlock* block);

// Signals the registered event for a batch of changes: ORs the bits into changeFlags and sets
// the event when no notification is pending. Called with the block's lock held.
_IRQL_requires_(DISPATCH_LEVEL)
void DeviceParamNotifyLocked(DeviceParamBlock* block, ULONG bits);
