// The unit's USB configuration: synchronous URBs to the physical device object, the descriptor
// reads, configuration selection and deconfiguration, the speed test, the port's connect status,
// interface selection and the MIDI alternate.
#pragma once

#include "AdapterObject.h"

constexpr ULONG kDeviceDescriptorLength = 18;
constexpr ULONG kConfigProbeLength = 136;

// Sends a URB to the physical device object and waits for it; the request's I/O status.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS SubmitUrbSync(UsbDevice* usbDevice, PURB urb);
// Reads the device and configuration descriptors and selects the configuration; 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG ReadDeviceAndConfiguration(UsbDevice* usbDevice);
// Deselects the configuration and frees every descriptor and interface copy.
_IRQL_requires_max_(PASSIVE_LEVEL)
void Deconfigure(UsbDevice* usbDevice);
// Asks the bus for its USBDI interface and sets the high-speed flag from it; 0 without one.
// Fails when the question could not be asked or answered for want of resources.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS QueryHighSpeed(UsbDevice* usbDevice, PDEVICE_OBJECT physicalDeviceObject);
// Whether the unit's port reports a device connected.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG IsConnected(UsbDevice* usbDevice);
// Selects an alternate of an interface and keeps a copy of the interface information; 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SelectInterface(UsbDevice* usbDevice, ULONG interfaceNumber, ULONG alternate);
// At high speed: the default rate, the scan of the streaming alternates and the MIDI alternate
// the settings ask for; 0 when the MIDI interface cannot be selected.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SelectMidiInterface(UsbDevice* usbDevice);
// Selects another MIDI alternate at high speed; a failure keeps the old one.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SetMidiAlternate(UsbDevice* usbDevice, ULONG alternate);
