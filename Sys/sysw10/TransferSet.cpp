// The transfer-set machinery: taking and releasing records, stopping with cancel-and-wait.
#include "TransferSet.h"

void TransferSetInit(TransferSet* set, UsbPipe* pipe, TransferRecord* const records[], ULONG count)
{
    set->count = count < kRecordsPerSet ? count : kRecordsPerSet;
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        set->records[i] = i < set->count ? records[i] : nullptr;
        set->busy[i] = 0;
    }
    set->inFlight = 0;
    InterlockedExchange(&set->stopping, 0);
    InterlockedExchange(&set->failed, 0);
    set->pipe = pipe;
    KeInitializeEvent(&set->allDone, NotificationEvent, FALSE);
    KeInitializeSpinLock(&set->completionLock);
    KeInitializeSpinLock(&set->inFlightLock);
}

LONG TransferSetTake(TransferSet* set)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->inFlightLock, &oldIrql);
    LONG found = -1;
    if (!TransferSetStopping(set)) {
        for (ULONG i = 0; i < set->count; ++i) {
            if (set->busy[i] == 0 && set->records[i]->irp != nullptr) {
                set->busy[i] = 1;
                set->inFlight++;
                found = (LONG)i;
                break;
            }
        }
    }
    KeReleaseSpinLock(&set->inFlightLock, oldIrql);
    return found;
}

void TransferSetRelease(TransferSet* set, ULONG index)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->inFlightLock, &oldIrql);
    if (index < set->count && set->busy[index] != 0) {
        set->busy[index] = 0;
        if (set->inFlight > 0) {
            set->inFlight--;
        }
    }
    if (TransferSetStopping(set) && set->inFlight == 0) {
        KeSetEvent(&set->allDone, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&set->inFlightLock, oldIrql);
}

void TransferSetStop(TransferSet* set)
{
    PAGED_CODE();
    KIRQL oldIrql;
    // A completion being handled finishes (and may submit) before the flag goes up; every
    // later one sees it and submits nothing.
    KeAcquireSpinLock(&set->completionLock, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&set->inFlightLock);
    InterlockedExchange(&set->stopping, 1);
    KeClearEvent(&set->allDone);
    LONG pending = set->inFlight;
    PIRP busy[kRecordsPerSet];
    ULONG busyCount = 0;
    for (ULONG i = 0; i < set->count; ++i) {
        if (set->busy[i] != 0 && set->records[i]->irp != nullptr) {
            busy[busyCount++] = set->records[i]->irp;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&set->inFlightLock);
    KeReleaseSpinLock(&set->completionLock, oldIrql);
    for (ULONG i = 0; i < busyCount; ++i) {
        IoCancelIrp(busy[i]);
    }
    if (pending > 0) {
        KeWaitForSingleObject(&set->allDone, Executive, KernelMode, FALSE, nullptr);
    }
}

void TransferSetRestart(TransferSet* set)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->inFlightLock, &oldIrql);
    InterlockedExchange(&set->stopping, 0);
    InterlockedExchange(&set->failed, 0);
    KeReleaseSpinLock(&set->inFlightLock, oldIrql);
}

LONG TransferSetInFlight(TransferSet* set)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&set->inFlightLock, &oldIrql);
    LONG count = set->inFlight;
    KeReleaseSpinLock(&set->inFlightLock, oldIrql);
    return count;
}
