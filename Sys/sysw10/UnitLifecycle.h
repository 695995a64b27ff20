// A unit's lifecycle apart from port class: the start (object, bring-up, device start), the
// device power changes, the stop and the teardown, and what the port class device's dispatch
// does before port class sees a request.
#pragma once

#include "AdapterObject.h"

// Steps of the start before the adapter-common object: clears the extension's pointer, builds
// the AdapterObject, brings the unit up and takes the start's reference. Answers the object, or
// nullptr when the unit stays inert (no pool, or a bring-up step failed and was undone); then
// `startStatus` (optional) holds what the start answers: success for an inert unit, a failure
// when the unit's bus speed could not be learned.
_IRQL_requires_max_(PASSIVE_LEVEL)
AdapterObject* UnitStartObjects(PDEVICE_OBJECT portClassDevice, NTSTATUS* startStatus = nullptr);

// The bring-up; 1, or 0 after a failure (what the failing step set up is undone by the caller),
// with the start's answer in `startStatus`.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG UnitBringUp(AdapterObject* adapter, NTSTATUS* startStatus);

// The device start after the adapter-common object exists; 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG UnitDeviceStart(AdapterObject* adapter);

// At high speed, under the device mutex: registers the unit's MIDI filter with the start's
// request and the adapter's unknown; 1 or 0 (full speed: 1, nothing registered).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG UnitRegisterMidiFilter(AdapterObject* adapter, PIRP irp, PUNKNOWN unknownAdapter);

// At high speed: registers the unit's three wave filters for the engine's rate; 1 or 0 (full
// speed: 1, nothing registered).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG UnitRegisterWaveFilters(AdapterObject* adapter, PIRP irp, PUNKNOWN unknownAdapter);

// Before port class stops or removes the unit: the wave filters are unregistered and their
// extra port references dropped (they would keep the adapter's objects otherwise).
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitCloseWaveFilters(AdapterObject* adapter);

// The end of a successful start: the tick is armed.
_IRQL_requires_max_(DISPATCH_LEVEL)
void UnitStartTick(AdapterObject* adapter);

// A device power change; *current is the stored state, updated here.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitPowerChange(AdapterObject* adapter, DEVICE_POWER_STATE* current, DEVICE_POWER_STATE newState);

// The unit's stop: settings saved, state 5, parameters and MIDI stopped.
_IRQL_requires_max_(PASSIVE_LEVEL)
void DeviceStop(UsbDevice* usbDevice);

// The unit lets its device go (once): control requests refused (after the one under way),
// tick cancelled, stop, configuration released. At the teardown, or earlier at the stop or the
// removal when open pins keep the unit's objects.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitReleaseDevice(AdapterObject* adapter);

// The teardown when port class lets the unit go: the device released, the start's reference
// dropped.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitTeardown(AdapterObject* adapter);

// Stops the MIDI side (worker, OUT in outState, both pipes idle); with freePackets also
// releases their packets. Called with the device mutex held.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitStopMidi(UsbDevice* usbDevice, ULONG outState, BOOLEAN freePackets);
// Resumes the MIDI side as at power-up: refreshes the pipe handles, OUT running, IN read and the
// worker started. Called with the device mutex held.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnitResumeMidi(UsbDevice* usbDevice);

struct HandleReference;

// The port class device's requests before port class: answers TRUE when the request was
// completed here (*status its status), FALSE when it goes on to port class. A CREATE that goes
// on may have taken the unit's reference: *createRecord, handed to PortClassCreateDone with
// port class's answer. A CLOSE releases the unit that its file's CREATE referenced. A power or
// Plug and Play request holds a reference on the unit while it uses it.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN PortClassBeforeDispatch(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS* status,
                                HandleReference** createRecord);
// After port class answered a CREATE: the file keeps the unit's reference when the open
// succeeded; otherwise the reference goes again.
_IRQL_requires_max_(PASSIVE_LEVEL)
void PortClassCreateDone(HandleReference* record, NTSTATUS status);
