// The narrow interfaces through which the device-parameter block reaches the unit's other
// components: the MIDI OUT pipe that carries its messages on cable 1, and the streaming engine
// that runs the peak stream. The unit's start hands the block its implementations; until then
// (and at full speed) there are none and nothing is sent or switched.
#pragma once

#include "KernelApi.h"

// The USB-MIDI encoder state of one sender, kept between its messages.
struct UsbMidiEncoderState
{
    UCHAR status; // running status, 0xF0 inside an exclusive message, 0 when none
    UCHAR data1;
    UCHAR data2;
    UCHAR held; // data bytes held, 0-2
};
static_assert(sizeof(UsbMidiEncoderState) == 4);

// Where the device-parameter messages leave: the MIDI OUT pipe's send on cable 1.
class IExclusiveSender
{
public:
    // Encodes and queues the bytes with the sender's encoder state; callable at DISPATCH_LEVEL
    // or below. TRUE when every byte was queued.
    virtual BOOLEAN SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder) = 0;

protected:
    ~IExclusiveSender() = default;
};

// What the peak-stream switch needs of the unit's streaming engine.
class IPeakStreamEngine
{
public:
    // The node-set mutex (waitable, PASSIVE_LEVEL).
    virtual void AcquireNodeSet() = 0;
    virtual void ReleaseNodeSet() = 0;
    // The packet lock (a spin lock).
    virtual KIRQL AcquirePackets() = 0;
    virtual void ReleasePackets(KIRQL oldIrql) = 0;
    // Under the packet lock.
    virtual ULONG PeakStreamCount() = 0;
    virtual void SetPeakStreamCount(ULONG count) = 0;
    virtual BOOLEAN NodesAttached() = 0;
    // The peak-stream flag and the event the engine keeps with it (nullptr: none).
    virtual void SetPeakFlag(BOOLEAN on, PRKEVENT event) = 0;
    // Zeroes both halves of the peak buffers.
    virtual void ZeroPeaks() = 0;
    // At PASSIVE_LEVEL with the node-set mutex held.
    virtual void AcquireTimerResolution() = 0;
    virtual void ReleaseTimerResolution() = 0;
    // Posts a stream command to the engine's worker and answers its result (0 failure).
    virtual ULONG PostStreamCommand(ULONG command, ULONG value) = 0;
    virtual ULONG CurrentRate() = 0;

protected:
    ~IPeakStreamEngine() = default;
};

// Stream commands of the engine's worker that the peak stream posts.
constexpr ULONG kStreamCommandStart = 0; // value: the rate
constexpr ULONG kStreamCommandStop = 1;
constexpr ULONG kStreamCommandPrepare = 2;
