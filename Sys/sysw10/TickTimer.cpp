// The tick timer, its DPC and the unit's tick handler.
#include "TickTimer.h"
#include "AdapterObject.h"
#include "UnitHandlers.h"

namespace {

_Function_class_(KDEFERRED_ROUTINE)
void TickDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    auto* adapter = static_cast<AdapterObject*>(context);
    if (adapter == nullptr) {
        return;
    }
    ULONGLONG now = KeQueryInterruptTime();
    ULONG elapsed = (ULONG)now - (ULONG)adapter->lastTickTime;
    // Stored before the handler re-arms, so that the next tick never reads a stale time.
    adapter->lastTickTime = now;
    AdapterTick(adapter, elapsed);
}

} // namespace

void TickTimerInit(TickTimer* tick, AdapterObject* adapter)
{
    tick->armed = 0;
    tick->adapter = adapter;
    tick->dueTime.QuadPart = kTickDueTime;
    KeInitializeSpinLock(&tick->armLock);
}

BOOLEAN TickTimerArm(TickTimer* tick)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&tick->armLock, &oldIrql);
    if (tick->armed != 0) {
        KeReleaseSpinLock(&tick->armLock, oldIrql);
        return TRUE;
    }
    KeInitializeTimer(&tick->timer);
    KeInitializeDpc(&tick->dpc, TickDpc, tick->adapter);
    tick->dueTime.QuadPart = kTickDueTime;
    InterlockedExchange((volatile LONG*)&tick->armed, 1);
    tick->adapter->lastTickTime = KeQueryInterruptTime();
    KeSetTimer(&tick->timer, tick->dueTime, &tick->dpc);
    KeReleaseSpinLock(&tick->armLock, oldIrql);
    return TRUE;
}

BOOLEAN TickTimerRearm(TickTimer* tick)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&tick->armLock, &oldIrql);
    BOOLEAN result = FALSE;
    if (tick->armed != 0) {
        result = KeSetTimer(&tick->timer, tick->dueTime, &tick->dpc);
    }
    KeReleaseSpinLock(&tick->armLock, oldIrql);
    return result;
}

void TickTimerCancel(TickTimer* tick)
{
    PAGED_CODE();
    KIRQL oldIrql;
    KeAcquireSpinLock(&tick->armLock, &oldIrql);
    if (tick->armed == 0) {
        KeReleaseSpinLock(&tick->armLock, oldIrql);
        return;
    }
    // From here on a running tick cannot set the timer again. Written interlocked: a running
    // tick may read the flag outside the lock.
    InterlockedExchange((volatile LONG*)&tick->armed, 0);
    KeReleaseSpinLock(&tick->armLock, oldIrql);
    KeCancelTimer(&tick->timer);
    if (KeReadStateTimer(&tick->timer)) {
        KeWaitForSingleObject(&tick->timer, Executive, KernelMode, FALSE, nullptr);
    }
    // A tick that fired before the cancel may still be queued or running on another processor.
    KeFlushQueuedDpcs();
}

void AdapterTick(AdapterObject* adapter, ULONG elapsed)
{
    UsbDevice* usbDevice = &adapter->usbDevice;
    if (usbDevice->binding.highSpeed != 0 && ReadUnitState(usbDevice) == UnitStarted) {
        MidiOutWatchdog(usbDevice, &usbDevice->midiWorker);
        MidiInWatchdog(usbDevice, &usbDevice->midiWorker);
        EngineTick(usbDevice, elapsed);
    }
    TickTimerRearm(&adapter->tickTimer);
}
