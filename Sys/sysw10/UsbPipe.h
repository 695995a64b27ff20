// The unit's USB pipes: binding to an interface's pipe record, switching the interface's
// alternate setting, the pipe reset, request packets and sending them.
#pragma once

#include "AdapterObject.h"

class UsbPipe
{
public:
    virtual ULONG PipeIndex() const { return 0; }
    virtual ULONG ActiveAlternate() const { return 0; }
    virtual ULONG IdleAlternate() const { return 0; }

    USBD_PIPE_HANDLE handle;
    USHORT maxPacketSize;
    UCHAR endpointAddress;
    UCHAR interval;
    ULONG pipeType;
    UsbDevice* owner;
    ULONG interfaceNumber;
    // 1 while the pipe's interface runs on its active alternate.
    ULONG selected;
};

// MIDI IN is the second pipe of the MIDI interface; the status pipe runs on alternate 1.
class MidiInPipeBase : public UsbPipe
{
public:
    ULONG PipeIndex() const override { return 1; }
};

class StatusPipeBase : public UsbPipe
{
public:
    ULONG ActiveAlternate() const override { return 1; }
    ULONG IdleAlternate() const override { return 0; }
};

// A request packet with one stack location more than the physical device object needs.
_IRQL_requires_max_(DISPATCH_LEVEL)
PIRP AllocateRequestPacket(UsbPipe* pipe);
// Binds the pipe to its interface's pipe record, selecting the interface first when it has no
// selection yet; 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG BindPipe(UsbPipe* pipe, UsbDevice* usbDevice, ULONG interfaceNumber, ULONG alternate);
// Takes the handle and description again from the interface's current selection.
_IRQL_requires_max_(DISPATCH_LEVEL)
void RefreshHandle(UsbPipe* pipe);
// Audio pipes: selects the alternate of the current rate (alternate 0 for an unsupported rate).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SelectForRate(UsbPipe* pipe);
// Audio pipes: back to alternate 0 when selected.
_IRQL_requires_max_(PASSIVE_LEVEL)
void ReturnToIdle(UsbPipe* pipe);
// Status pipe: selects its active alternate, and back to its idle one.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SelectActive(UsbPipe* pipe);
_IRQL_requires_max_(PASSIVE_LEVEL)
void SelectIdle(UsbPipe* pipe);
// Resets the pipe and clears a stall: 1 on success, 0 on failure, STATUS_INSUFFICIENT_RESOURCES
// without pool.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG ResetPipe(UsbPipe* pipe);
// Sends a prepared request packet to the physical device object; 1 unless the call failed.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SendPacket(UsbPipe* pipe, PIRP irp);
