// Engine timing: per-rate counts, the dropout fill, bus frame numbers, the engine's tick and
// the unit's timer-resolution use count.
#include "EngineTiming.h"
#include "AdapterObject.h"
#include "StreamEngine.h"

void EngineTimingInit(EngineTiming* timing)
{
    timing->nominalFrames = 0;
    timing->fillWhole = 0;
    timing->fillFraction = 0;
    // With fillFraction 0 the accumulator never reaches this denominator, so NextDropoutFrames
    // yields fillWhole until SetTimingForRate runs.
    timing->fillDenominator = 1;
    timing->fillAccumulator = 0;
    timing->restartCount = 0;
    timing->clockAccumulator = 0;
    KeInitializeSpinLock(&timing->restartLock);
    KeInitializeSpinLock(&timing->clockLock);
}

void SetTimingForRate(EngineTiming* timing, ULONG rate, ULONG highSpeed)
{
    // At high speed the fill's base is a thousandth below the rate (47952 at 48000 Hz).
    timing->nominalFrames = highSpeed != 0 ? (rate / 1000) >> 3 : rate / 1000;
    // Full speed, 48000 Hz: base 48000, denominator 1000, whole 48, fraction 0. High speed, 44100
    // Hz: base 44056, denominator 8000, whole 5, fraction 4056.
    ULONG base = highSpeed != 0 ? rate - rate / 1000 : rate;
    timing->fillDenominator = highSpeed != 0 ? 8000 : 1000;
    timing->fillWhole = base / timing->fillDenominator;
    timing->fillFraction = base % timing->fillDenominator;
    timing->fillAccumulator = 0;
}

ULONG NextDropoutFrames(EngineTiming* timing)
{
    // The fraction builds up one packet at a time and each wrap adds one frame: for 44056 the
    // first call gives 5 (4056), the second 6 (8112 becomes 112). Over 8000 packets this totals
    // exactly 44056 frames.
    timing->fillAccumulator += timing->fillFraction;
    if (timing->fillAccumulator >= timing->fillDenominator) {
        timing->fillAccumulator -= timing->fillDenominator;
        return timing->fillWhole + 1;
    }
    return timing->fillWhole;
}

void ResetRestartCounter(EngineTiming* timing)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&timing->restartLock, &oldIrql);
    timing->restartCount = 0;
    KeReleaseSpinLock(&timing->restartLock, oldIrql);
}

ULONG CurrentFrame(UsbDevice* usbDevice)
{
    const USB_BUS_INTERFACE_USBDI_V1& bus = usbDevice->busInterface;
    // Without a bus interface the frame number is 0 rather than a call through a null pointer.
    if (bus.QueryBusTime == nullptr) {
        return 0;
    }
    ULONG frame = 0;
    bus.QueryBusTime(bus.BusContext, &frame);
    return frame;
}

void EngineTimingTick(StreamEngine* engine, ULONG elapsed)
{
    EngineTiming* timing = &engine->timing;
    BOOLEAN restart = FALSE;
    // A tick counts towards a restart only while streaming, halted and with a client attached.
    BOOLEAN counts = IsStreaming(engine) && InterlockedCompareExchange(&engine->halted, 0, 0) != 0 &&
                     EngineHasClient(engine);
    KeAcquireSpinLockAtDpcLevel(&timing->restartLock);
    if (counts) {
        // A restart is asked for after kRestartTicks (100) consecutive halted ticks; the counter
        // restarts from 0, so a further restart waits another 100.
        if (++timing->restartCount >= kRestartTicks) {
            timing->restartCount = 0;
            restart = TRUE;
        }
    } else {
        // Only consecutive halted ticks count.
        timing->restartCount = 0;
    }
    KeReleaseSpinLockFromDpcLevel(&timing->restartLock);
    // The flag is raised after restartLock is released.
    if (restart) {
        RequestRestart(engine);
    }

    BOOLEAN check = FALSE;
    KeAcquireSpinLockAtDpcLevel(&timing->clockLock);
    ULONG sum = timing->clockAccumulator + elapsed;
    // A wrapping sum saturates at 0xFFFFFFFF, which passes the interval test, so an overflow still
    // brings a check instead of a small count.
    timing->clockAccumulator = sum < timing->clockAccumulator ? 0xFFFFFFFF : sum;
    if (timing->clockAccumulator >= kClockCheckInterval) {
        timing->clockAccumulator = 0;
        check = TRUE;
    }
    KeReleaseSpinLockFromDpcLevel(&timing->clockLock);
    if (check) {
        RequestClockCheck(engine);
    }

    // The low-latency drain runs on every tick for as long as the settings report low-latency
    // mode.
    if (SettingsCommand(engine, SETTINGS_GET_LOW_LATENCY) > 0) {
        LowLatencyDrain(engine);
    }
}

void TimerResolutionInit(TimerResolutionUse* use)
{
    use->count = 0;
    // Initially signalled synchronization event: the first waiter passes at once, and later
    // waiters block until KeSetEvent hands it back.
    KeInitializeEvent(&use->lock, SynchronizationEvent, TRUE);
}

void AcquireTimerResolution(TimerResolutionUse* use)
{
    PAGED_CODE();
    KeWaitForSingleObject(&use->lock, Executive, KernelMode, FALSE, nullptr);
    // The post-increment compares the old count, so only the move from 0 to 1 asks for the
    // resolution.
    if (use->count++ == 0) {
        ExSetTimerResolution(kStreamTimerResolution, TRUE);
    }
    KeSetEvent(&use->lock, IO_NO_INCREMENT, FALSE);
}

void ReleaseTimerResolution(TimerResolutionUse* use)
{
    PAGED_CODE();
    KeWaitForSingleObject(&use->lock, Executive, KernelMode, FALSE, nullptr);
    // Only the release of the last use withdraws the request; an unmatched release (count
    // already 0) withdraws nothing, so that it cannot take away a request made elsewhere.
    if (use->count > 0 && --use->count == 0) {
        ExSetTimerResolution(0, FALSE);
    }
    KeSetEvent(&use->lock, IO_NO_INCREMENT, FALSE);
}
