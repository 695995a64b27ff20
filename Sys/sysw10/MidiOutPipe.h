// The unit's USB-MIDI output: the byte-stream encoder into USB-MIDI event packets per cable
// (running status, exclusive messages, real-time bytes), the packet ring, one bulk OUT transfer
// at a time, stop, resume pending, resume, the pipe reset and the restart after errors. The MIDI
// render streams send on cable 0, the device-parameter messages on cable 1.
#pragma once

#include "DeviceParamLinks.h"
#include "KernelApi.h"
#include "TransferRecord.h"

class UsbDevice;
class UsbPipe;
class MidiWorker;
struct MidiOutPipe;

constexpr ULONG kMidiOutRingSlots = 10240;
constexpr ULONG kMidiPacketBytes = 4;
// Transfer buffers of both MIDI pipes; wMaxPacketSize is at most this.
constexpr ULONG kMidiTransferBytes = 512;
// Render streams and capture streams a unit opens at most, each.
constexpr ULONG kMidiMaxStreams = 4;
// Ticks with a transfer error before the MidiWorker restarts the pipe.
constexpr ULONG kMidiWatchdogTicks = 100;
// The cable of the MIDI filter's port and the cable of the device-parameter messages.
constexpr ULONG kMidiPortCable = 0;
constexpr ULONG kMidiParamCable = 1;

enum MidiOutState : ULONG
{
    kMidiOutRunning = 0,
    kMidiOutResumePending = 1,
    kMidiOutStopped = 2,
};

// What a MIDI render stream opens: the pipe and the cable it sends on.
struct MidiRenderPort
{
    ULONG openCount; // render streams open, at most kMidiMaxStreams
    ULONG cable;
    MidiOutPipe* pipe;
};

// The device-parameter block's sender: its messages go out on cable 1 of the pipe.
class MidiExclusiveSender final : public IExclusiveSender
{
public:
    BOOLEAN SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder) override;

    MidiOutPipe* pipe;
};

struct MidiOutPipe
{
    // The bulk OUT pipe object: its handle and wMaxPacketSize, refreshed after a re-selection.
    UsbPipe* usbPipe;
    // Guards the ring positions, errorFlag, stopping, inFlight, state and watchdogTicks.
    KSPIN_LOCK lock;
    // The packet ring; empty when write equals read.
    ULONG end;
    ULONG write;
    ULONG read;
    UCHAR ring[kMidiOutRingSlots][kMidiPacketBytes];
    BOOLEAN errorFlag;
    // A stop waits for the transfer in flight; the completion sets stopEvent.
    BOOLEAN stopping;
    KEVENT stopEvent;
    // The one transfer context: request packet, 128-byte URB, 512-byte buffer (while prepared).
    PlainRecord transfer;
    ULONG inFlight;
    // Packets the transfer in flight carries (put back when a stop cancels it).
    ULONG inFlightPackets;
    ULONG state; // MidiOutState
    ULONG watchdogTicks;
    // The unit: its physical device object, port status and pipe reset.
    UsbDevice* owner;
    MidiRenderPort renderPort;
    MidiExclusiveSender exclusiveSender;
};

// Construction with the unit (lock, event, render port on cable 0); nothing allocated.
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiOutPipeInitialize(MidiOutPipe* pipe, UsbDevice* owner, UsbPipe* usbPipe);
// The unit's start: the transfer context is allocated, the ring emptied, the pipe running. 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG MidiOutPipePrepare(MidiOutPipe* pipe);
// Frees the transfer context (after a stop).
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiOutPipeRelease(MidiOutPipe* pipe);

// Encodes *count bytes into packets of the cable with the sender's encoder state and queues
// them; *count comes back as the bytes not consumed (0 unless the ring ran short of room), the
// encoder state updated. Starts a transfer when the pipe runs and none is in flight. Answers 1,
// or 0 when the pipe is stopped: the bytes not queued yet are dropped (*count 0), and the ring
// keeps what it holds.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG MidiOutSend(MidiOutPipe* pipe, ULONG cable, const UCHAR* bytes, ULONG* count,
                  UsbMidiEncoderState* encoder);
// Starts a transfer when the pipe runs, none is in flight and the ring holds packets.
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiOutKick(MidiOutPipe* pipe);
// Sets the state (MidiOutState) under the lock; a stopped pipe drops what is sent to it.
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiOutSetState(MidiOutPipe* pipe, ULONG state);
// Cancels the transfer in flight and waits for it to end.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiOutStop(MidiOutPipe* pipe);
// Stop; then, after an error, resets the pipe while the device is connected and clears the error.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiOutStopAndClear(MidiOutPipe* pipe);
// The MidiWorker's restart: stop, reset while connected, empty the ring, clear the error.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiOutRestart(MidiOutPipe* pipe);
// Every tick: after kMidiWatchdogTicks ticks in error the worker's OUT restart is signalled.
_IRQL_requires_(DISPATCH_LEVEL)
void MidiOutWatchdogTick(MidiOutPipe* pipe, MidiWorker* worker);

// Opens a render stream: at most kMidiMaxStreams, each holding the unit's 1 ms timer resolution.
// Answers 1 with the pipe and the cable, or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG MidiOpenRender(MidiRenderPort* port, MidiOutPipe** pipe, ULONG* cable);
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiCloseRender(MidiRenderPort* port);

// Packets waiting in the ring.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG MidiOutQueuedPackets(MidiOutPipe* pipe);
