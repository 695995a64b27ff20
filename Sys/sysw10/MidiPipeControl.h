// Stop, clear, reset and watchdog steps that the MIDI OUT and IN pipes share. Each pipe keeps
// the same fields under its spin lock (stopping, inFlight, errorFlag, watchdogTicks), its one
// transfer, its stop event, its pipe object and its unit.
#pragma once

#include "KernelApi.h"
#include "MidiOutPipe.h"
#include "UsbConfig.h"
#include "UsbPipe.h"
#include "WorkerThread.h"

// Cancels the transfer in flight and waits for its completion; the pipe is idle afterwards.
template <class Pipe> _IRQL_requires_max_(PASSIVE_LEVEL)
void MidiPipeStop(Pipe* pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    pipe->stopping = TRUE;
    BOOLEAN busy = pipe->inFlight != 0;
    KeClearEvent(&pipe->stopEvent);
    KeReleaseSpinLock(&pipe->lock, irql);
    if (busy) {
        IoCancelIrp(pipe->transfer.irp);
        KeWaitForSingleObject(&pipe->stopEvent, Executive, KernelMode, FALSE, nullptr);
    }
    KeAcquireSpinLock(&pipe->lock, &irql);
    pipe->stopping = FALSE;
    KeReleaseSpinLock(&pipe->lock, irql);
}

// Stops the pipe; one in error is reset (while the device is connected) and cleared.
template <class Pipe> _IRQL_requires_max_(PASSIVE_LEVEL)
void MidiPipeStopAndClear(Pipe* pipe)
{
    MidiPipeStop(pipe);
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    BOOLEAN failed = pipe->errorFlag;
    KeReleaseSpinLock(&pipe->lock, irql);
    if (!failed) {
        return;
    }
    if (IsConnected(pipe->owner)) {
        ResetPipe(pipe->usbPipe);
    }
    KeAcquireSpinLock(&pipe->lock, &irql);
    pipe->errorFlag = FALSE;
    pipe->watchdogTicks = 0;
    KeReleaseSpinLock(&pipe->lock, irql);
}

// The first half of a restart: stop and reset the pipe. FALSE when the device is gone (the pipe
// stays in error) or the reset failed (the watchdog counts again and tries once more); FALSE,
// with nothing touched, for a pipe not in error: the watchdog's signal can outlive the worker
// when a stop ends it first, and the stop has cleared the error since.
template <class Pipe> _IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN MidiPipeStopAndReset(Pipe* pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    BOOLEAN failed = pipe->errorFlag;
    KeReleaseSpinLock(&pipe->lock, irql);
    if (!failed) {
        return FALSE;
    }
    MidiPipeStop(pipe);
    if (!IsConnected(pipe->owner)) {
        return FALSE;
    }
    if (ResetPipe(pipe->usbPipe) != 1) {
        KeAcquireSpinLock(&pipe->lock, &irql);
        pipe->watchdogTicks = 0;
        KeReleaseSpinLock(&pipe->lock, irql);
        return FALSE;
    }
    return TRUE;
}

// One tick of a pipe's watchdog: a pipe in error for kMidiWatchdogTicks ticks has the worker
// restart it (the worker's event `restartEvent`).
template <class Pipe> _IRQL_requires_(DISPATCH_LEVEL)
void MidiPipeWatchdogTick(Pipe* pipe, MidiWorker* worker, ULONG restartEvent)
{
    KeAcquireSpinLockAtDpcLevel(&pipe->lock);
    if (!pipe->stopping && pipe->errorFlag && pipe->watchdogTicks < kMidiWatchdogTicks) {
        if (++pipe->watchdogTicks == kMidiWatchdogTicks) {
            WorkerThreadSignal(worker, restartEvent);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&pipe->lock);
}
