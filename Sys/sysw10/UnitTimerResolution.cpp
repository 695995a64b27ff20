// The unit's timer-resolution use count.
#include "UnitTimerResolution.h"
#include "AdapterObject.h"

// Only the count's step from 0 to 1 raises the timer resolution. For example, a MIDI stream then
// the engine take counts 1 and 2, and only the first calls ExSetTimerResolution, which is called
// after the spin lock is released rather than at the lock's raised IRQL.
void UnitTimerResolutionAcquire(UsbDevice* usbDevice)
{
    PAGED_CODE();
    KIRQL oldIrql;
    KeAcquireSpinLock(&usbDevice->timerResolutionLock, &oldIrql);
    BOOLEAN first = ++usbDevice->timerResolutionUsers == 1;
    KeReleaseSpinLock(&usbDevice->timerResolutionLock, oldIrql);
    if (first) {
        ExSetTimerResolution(kStreamingTimerResolution, TRUE);
    }
}

// Two users release as 2 to 1, with no call, then 1 to 0, which restores the resolution. A release
// at count 0 leaves `last` FALSE, so an unmatched release makes no call.
void UnitTimerResolutionRelease(UsbDevice* usbDevice)
{
    PAGED_CODE();
    KIRQL oldIrql;
    KeAcquireSpinLock(&usbDevice->timerResolutionLock, &oldIrql);
    BOOLEAN last = FALSE;
    if (usbDevice->timerResolutionUsers > 0) {
        last = --usbDevice->timerResolutionUsers == 0;
    }
    KeReleaseSpinLock(&usbDevice->timerResolutionLock, oldIrql);
    if (last) {
        ExSetTimerResolution(0, FALSE);
    }
}
