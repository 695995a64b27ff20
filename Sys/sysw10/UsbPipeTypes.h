// The unit's pipe objects, embedded in its UsbDevice; their operations are in UsbPipe.h.
#pragma once

#include "KernelApi.h"

class UsbDevice;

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
