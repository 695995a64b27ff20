// Engine timing: the per-rate counts set at every start of streaming (frames per packet, the
// dropout fill), frame numbers from the bus, the engine's part of the unit's tick (restart
// counter, clock-check accumulator, the low-latency drain) and the 1 ms system timer
// resolution held while the unit has streams.
#pragma once

#include "KernelApi.h"

class StreamEngine;
class UsbDevice;

constexpr ULONG kRestartTicks = 100;
constexpr ULONG kClockCheckInterval = 10000000; // 1 s in 100 ns
constexpr ULONG kStreamTimerResolution = 10000; // 1 ms in 100 ns

struct EngineTiming
{
    // Whole frames in one packet (a microframe at high speed).
    ULONG nominalFrames;
    // The dropout fill: fillWhole frames plus fillFraction / fillDenominator per packet.
    ULONG fillWhole;
    ULONG fillFraction;
    ULONG fillDenominator;
    ULONG fillAccumulator;
    // Consecutive ticks with the engine halted, under restartLock.
    ULONG restartCount;
    KSPIN_LOCK restartLock;
    // Interrupt time since the last clock check (100 ns, saturating), under clockLock.
    ULONG clockAccumulator;
    KSPIN_LOCK clockLock;
};

_IRQL_requires_max_(DISPATCH_LEVEL)
void EngineTimingInit(EngineTiming* timing);
// The counts for a rate: nominal frames and the dropout fill, accumulator back to 0.
_IRQL_requires_max_(DISPATCH_LEVEL)
void SetTimingForRate(EngineTiming* timing, ULONG rate, ULONG highSpeed);
// One packet's worth of dropout silence, in frames.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG NextDropoutFrames(EngineTiming* timing);
_IRQL_requires_max_(DISPATCH_LEVEL)
void ResetRestartCounter(EngineTiming* timing);
// The bus's current 1 ms frame number (0 without a bus interface).
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG CurrentFrame(UsbDevice* usbDevice);
// The engine's part of the tick, with the interrupt time elapsed since the previous one.
_IRQL_requires_(DISPATCH_LEVEL)
void EngineTimingTick(StreamEngine* engine, ULONG elapsed);

// The unit's timer-resolution use count, shared by the engine and the MIDI streams.
struct TimerResolutionUse
{
    LONG count;
    // A mutex (synchronization event): the count and the system request change together, so
    // that a release racing an acquire never withdraws a request that is about to be made.
    KEVENT lock;
};

_IRQL_requires_max_(DISPATCH_LEVEL)
void TimerResolutionInit(TimerResolutionUse* use);
// The first use asks the system for a 1 ms timer; the last one withdraws it.
_IRQL_requires_max_(PASSIVE_LEVEL)
void AcquireTimerResolution(TimerResolutionUse* use);
_IRQL_requires_max_(PASSIVE_LEVEL)
void ReleaseTimerResolution(TimerResolutionUse* use);
