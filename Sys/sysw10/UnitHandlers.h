// Entry points of the unit's other components that the control device's dispatch and the
// settings requests call: the clock manager, the ASIO session, the device-parameter requests,
// the stream activity test, the MIDI interface and the port class device's dispatch.
#pragma once

#include "AdapterObject.h"
#include "KernelApi.h"

// The clock requests (IOCTL_CLOCK_*, IOCTL_DEVICE_GET_RATE).
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS ClockIoctl(UsbDevice* usbDevice, PIRP irp);
// The ASIO requests of a unit at high speed.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS AsioIoctl(UsbDevice* usbDevice, PIRP irp);
// Raises the ASIO session's settings-changed status flag.
_IRQL_requires_max_(DISPATCH_LEVEL)
void AsioSettingsChanged(UsbDevice* usbDevice);

// One device-parameter request, served in place; TRUE on success.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN ParamRequestIoctl(DeviceParamBlock* block, PIRP irp, PVOID request);
// The input monitor message to the device.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS InputMonitorIoctl(DeviceParamBlock* block, const InputMonitorFields* fields);
// Switches the engine's peak stream: value 1 on with the event, any other value off.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS PeakStreamIoctl(DeviceParamBlock* block, ULONG value, PRKEVENT event);

// Whether a MIDI render or capture stream is open or the streaming engine streams.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN UnitStreamsActive(UsbDevice* usbDevice);
// Stops the MIDI pipes, selects the MIDI interface's alternate setting and resumes them;
// a failed selection keeps the old alternate.
_IRQL_requires_max_(PASSIVE_LEVEL)
void RestartMidiOnAlternate(UsbDevice* usbDevice, ULONG alternate);

class MidiWorker;

// The MIDI pipes' watchdogs, run by the tick; a pipe stuck in error has the worker restart it.
_IRQL_requires_(DISPATCH_LEVEL)
void MidiOutWatchdog(UsbDevice* usbDevice, MidiWorker* worker);
_IRQL_requires_(DISPATCH_LEVEL)
void MidiInWatchdog(UsbDevice* usbDevice, MidiWorker* worker);
// The engine's part of the tick, given the interrupt time since the last tick.
_IRQL_requires_(DISPATCH_LEVEL)
void EngineTick(UsbDevice* usbDevice, ULONG elapsed);
// Restarts a MIDI pipe; run by the MidiWorker.
_IRQL_requires_max_(PASSIVE_LEVEL)
void RestartMidiOutPipe(UsbDevice* usbDevice);
_IRQL_requires_max_(PASSIVE_LEVEL)
void RestartMidiInPipe(UsbDevice* usbDevice);

// Requests of the port class device.
_Function_class_(DRIVER_DISPATCH)
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DispatchPortClassDevice(PDEVICE_OBJECT deviceObject, PIRP irp);
