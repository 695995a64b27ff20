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
// A control-device file's cleanup, with the unit's request gate held: what the file's ASIO
// requests set up is released.
_IRQL_requires_max_(PASSIVE_LEVEL)
void AsioCleanup(UsbDevice* usbDevice, PFILE_OBJECT file);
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

// The engine's parts of the stream-activity test and of the parameter block's links.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN EngineStreamsActive(UsbDevice* usbDevice);
_IRQL_requires_max_(PASSIVE_LEVEL)
IPeakStreamEngine* EngineParamLink(UsbDevice* usbDevice);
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

// The unit's later components at its start, power changes and stop. The start steps answer 1
// or 0; with the device mutex held where the unit's lifecycle says so.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG StartMidiTransport(UsbDevice* usbDevice);
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG StartStreamEngine(AdapterObject* adapter);
// The links that the device-parameter block gets at the start (none until the MIDI OUT pipe, the
// MIDI IN pipe and the engine exist).
_IRQL_requires_max_(PASSIVE_LEVEL)
void GetParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links);
// Power command 0 (resume), 1 (suspend) to the engine, under its node-set mutex; its answer.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG EnginePowerCommand(UsbDevice* usbDevice, ULONG command);
// The engine's teardown at the unit's stop (worker ended, transfers and session released).
_IRQL_requires_max_(PASSIVE_LEVEL)
void StopStreamEngine(UsbDevice* usbDevice);
// Both MIDI pipes stopped, OUT left in outState (MidiOutState: stopped, or resume pending to
// collect meanwhile; packets and buffers freed with freePackets), and resumed: OUT sends what
// its ring holds, IN reads again.
_IRQL_requires_max_(PASSIVE_LEVEL)
void StopMidiTransport(UsbDevice* usbDevice, ULONG outState, BOOLEAN freePackets);
_IRQL_requires_max_(PASSIVE_LEVEL)
void ResumeMidiTransport(UsbDevice* usbDevice);
// A MIDI OUT side that does not run resumes at its next chance (system back at S0).
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiOutResumePending(UsbDevice* usbDevice);

// Requests of the port class device.
_Function_class_(DRIVER_DISPATCH)
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS DispatchPortClassDevice(PDEVICE_OBJECT deviceObject, PIRP irp);
