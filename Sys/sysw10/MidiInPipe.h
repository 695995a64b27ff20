// The unit's USB-MIDI input: one bulk IN read pending at all times, the packet decoder, cable 0
// to every running capture ring (each with its stream's notification), cable 1 to the
// ExclusiveCollector of the device-parameter reports, and the restart after errors.
#pragma once

#include "ExclusiveCollector.h"
#include "KernelApi.h"
#include "MidiOutPipe.h"
#include "TransferRecord.h"

struct MidiInPipe;
struct MidiCapturePort;

constexpr ULONG kMidiCaptureRingBytes = 10240;
constexpr ULONG kMidiCables = 16;

// The capture stream a ring belongs to: told once per packet appended to its ring, at
// DISPATCH_LEVEL with the pipe's lock held. It asks its port to notify its service group
// (IPortMidi::Notify); the port serves it later, never inline.
class IMidiCaptureStream
{
public:
    virtual void CaptureDataArrived() = 0;

protected:
    ~IMidiCaptureStream() = default;
};

// One open capture stream's byte ring (non-paged, from the stream's open to its close).
struct MidiCaptureRing
{
    UCHAR bytes[kMidiCaptureRingBytes];
    // Empty when write equals read.
    ULONG end;
    ULONG write;
    ULONG read;
    // 1 while the stream is in the run state; only then does the ring receive.
    BOOLEAN running;
    IMidiCaptureStream* stream;
    MidiCapturePort* port;
    MidiCaptureRing* next;
};

// What a MIDI capture stream opens: the rings in open order.
struct MidiCapturePort
{
    MidiCaptureRing* head;
    ULONG openCount; // capture streams open, at most kMidiMaxStreams
    MidiInPipe* pipe;
};

struct MidiInPipe
{
    // The bulk IN pipe object: its handle and wMaxPacketSize, refreshed after a re-selection.
    UsbPipe* usbPipe;
    // Guards the rings (list, positions, running), openCount, errorFlag, stopping, inFlight and
    // watchdogTicks; the completion holds it while it walks a read's packets.
    KSPIN_LOCK lock;
    BOOLEAN errorFlag;
    BOOLEAN stopping;
    KEVENT stopEvent;
    ULONG inFlight;
    // The one transfer context: request packet, 128-byte URB, 512-byte buffer (while prepared).
    PlainRecord transfer;
    MidiCapturePort capturePort;
    // Cable 1: the device-parameter reports.
    ExclusiveCollector collector;
    ULONG watchdogTicks;
    UsbDevice* owner;
};

// Construction with the unit; nothing allocated.
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiInPipeInitialize(MidiInPipe* pipe, UsbDevice* owner, UsbPipe* usbPipe);
// The unit's start: the transfer context is allocated. 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG MidiInPipePrepare(MidiInPipe* pipe);
// Frees the transfer context (after a stop).
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiInPipeRelease(MidiInPipe* pipe);

// Submits a read when none is in flight and no error is set; called with the lock held (the
// caller's old IRQL in *oldIrql: the lock is released around the submission).
_IRQL_requires_(DISPATCH_LEVEL)
void MidiInSubmitReadLocked(MidiInPipe* pipe, KIRQL* oldIrql);
// Takes the lock and submits the first read (the unit's start and resume).
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiInSubmitRead(MidiInPipe* pipe);
// Cancels the read in flight and waits for it to end.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiInStop(MidiInPipe* pipe);
// Stop; then, after an error, resets the pipe while the device is connected and clears the error.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiInStopAndClear(MidiInPipe* pipe);
// The MidiWorker's restart: stop, reset while connected, clear the error, read again.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiInRestart(MidiInPipe* pipe);
// Every tick: after kMidiWatchdogTicks ticks in error the worker's IN restart is signalled.
_IRQL_requires_(DISPATCH_LEVEL)
void MidiInWatchdogTick(MidiInPipe* pipe, MidiWorker* worker);

// Walks the packets of a completed read of `length` bytes (whole packets only) and routes their
// bytes by cable. Called with the lock held.
_IRQL_requires_(DISPATCH_LEVEL)
void MidiInRoutePacketsLocked(MidiInPipe* pipe, const UCHAR* data, ULONG length);

// Opens a capture stream's ring: at most kMidiMaxStreams, each holding the unit's 1 ms timer
// resolution; not running until the stream runs. nullptr when refused or without pool.
_IRQL_requires_max_(PASSIVE_LEVEL)
MidiCaptureRing* MidiOpenCapture(MidiCapturePort* port, IMidiCaptureStream* stream);
// Unlinks and frees the ring (a ring not in the list is left alone).
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiCloseCapture(MidiCapturePort* port, MidiCaptureRing* ring);
// The stream's state: run sets running, stop clears it and empties the ring; acquire and pause
// leave it as it was (the stream calls this for run and stop only).
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiCaptureSetRunning(MidiCaptureRing* ring, BOOLEAN running);
// Copies up to `size` bytes out of the ring; answers the count (0 when empty).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG MidiReadCapture(MidiCaptureRing* ring, PUCHAR buffer, ULONG size);
