// The unit's periodic heartbeat: a one-shot relative timer of 0.8 ms whose DPC runs the unit's
// tick handler and arms it again, so that ticks of one unit never overlap.
#pragma once

#include "KernelApi.h"

struct AdapterObject;

// Due time of the tick, relative, 100 ns units.
constexpr LONGLONG kTickDueTime = -8000;

struct TickTimer
{
    KTIMER timer;
    KDPC dpc;
    LARGE_INTEGER dueTime;
    volatile ULONG armed;
    // Orders a re-arm by a running tick against the cancel that clears the armed flag.
    KSPIN_LOCK armLock;
    AdapterObject* adapter;
};

// Prepares the spin lock; the timer itself is set up at each Arm.
_IRQL_requires_max_(DISPATCH_LEVEL)
void TickTimerInit(TickTimer* tick, AdapterObject* adapter);
// Arms the timer and takes the current interrupt time as the last tick's; TRUE. Nothing
// changes when it is armed already.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN TickTimerArm(TickTimer* tick);
// Sets the timer again while armed and answers KeSetTimer's result; FALSE when not armed.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN TickTimerRearm(TickTimer* tick);
// Clears the armed flag and cancels the timer. On return no tick runs or is queued, so the
// AdapterObject may be freed.
_IRQL_requires_max_(PASSIVE_LEVEL)
void TickTimerCancel(TickTimer* tick);

// The unit's tick handler, given the interrupt time since the last tick (100 ns).
_IRQL_requires_(DISPATCH_LEVEL)
void AdapterTick(AdapterObject* adapter, ULONG elapsed);
