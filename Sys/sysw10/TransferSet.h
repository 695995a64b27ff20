// The set machinery that the status pipe and the two isochronous pipes share: up to 32
// records, their busy flags and the count in flight, the stopping and failed flags, the
// all-done event, and two locks. The completion lock is held while one completed transfer is
// handled; the in-flight lock guards the busy flags and the count and is taken alone.
#pragma once

#include "TransferRecord.h"

struct TransferSet
{
    TransferRecord* records[kRecordsPerSet];
    UCHAR busy[kRecordsPerSet];
    ULONG count;
    LONG inFlight;
    volatile LONG stopping;
    volatile LONG failed;
    // Notification event: set when a stopping set has no transfer left in flight.
    KEVENT allDone;
    KSPIN_LOCK completionLock;
    KSPIN_LOCK inFlightLock;
    UsbPipe* pipe;
};

// Binds the set to its pipe and records; nothing busy, not stopping, not failed.
_IRQL_requires_max_(DISPATCH_LEVEL)
void TransferSetInit(TransferSet* set, UsbPipe* pipe, TransferRecord* const records[], ULONG count);
// Takes the first free record, marks it busy and counts it in flight; -1 when the set is
// stopping or every record is busy.
_IRQL_requires_max_(DISPATCH_LEVEL)
LONG TransferSetTake(TransferSet* set);
// The record is free again (after its completion, or when its submission failed); a stopping
// set with nothing left in flight signals all-done.
_IRQL_requires_max_(DISPATCH_LEVEL)
void TransferSetRelease(TransferSet* set, ULONG index);
// Marks the set stopping (under the completion lock, so that no completion being handled can
// still submit after it), cancels every busy request and waits until none is in flight.
_IRQL_requires_max_(PASSIVE_LEVEL)
void TransferSetStop(TransferSet* set);
// Clears the stopping and failed flags.
_IRQL_requires_max_(DISPATCH_LEVEL)
void TransferSetRestart(TransferSet* set);
_IRQL_requires_max_(DISPATCH_LEVEL)
LONG TransferSetInFlight(TransferSet* set);

inline BOOLEAN TransferSetStopping(const TransferSet* set)
{
    return InterlockedCompareExchange((volatile LONG*)&set->stopping, 0, 0) != 0;
}
inline BOOLEAN TransferSetFailed(const TransferSet* set)
{
    return InterlockedCompareExchange((volatile LONG*)&set->failed, 0, 0) != 0;
}
inline void TransferSetMarkFailed(TransferSet* set)
{
    InterlockedExchange(&set->failed, 1);
}
