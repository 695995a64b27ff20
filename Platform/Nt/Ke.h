// Kernel core: IRQL, spin locks, dispatcher objects (events, timers, threads, mutexes),
// waits, DPCs and time. Served by the simulated machine's kernel (Sim/Core).
#pragma once

#include "Platform/Nt/NtStatus.h"
#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/VerifierReport.h"

// ---- IRQL -------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, PLATFORM_WHERE);
void KeLowerIrql(KIRQL NewIrql, PLATFORM_WHERE);
KIRQL KeRaiseIrqlToDpcLevel(PLATFORM_WHERE);

// ---- Spin locks -------------------------------------------------------------------------

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock, PLATFORM_WHERE);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, PLATFORM_WHERE);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, PLATFORM_WHERE);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock, PLATFORM_WHERE);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PLATFORM_WHERE);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, PLATFORM_WHERE);

// ---- Dispatcher objects -----------------------------------------------------------------

// Object kinds kept in DISPATCHER_HEADER.Type.
enum _KOBJECTS
{
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

typedef struct _DISPATCHER_HEADER
{
    UCHAR Type;
    UCHAR Inserted; // timers: in the timer queue
    UCHAR Reserved[2];
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead; // wait blocks of the threads waiting on the object
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE
{
    NotificationEvent,
    SynchronizationEvent
} EVENT_TYPE;
typedef enum _TIMER_TYPE
{
    NotificationTimer,
    SynchronizationTimer
} TIMER_TYPE;
typedef enum _WAIT_TYPE
{
    WaitAll,
    WaitAny
} WAIT_TYPE;
typedef enum _KWAIT_REASON
{
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;

typedef struct _KEVENT
{
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT
{
    DISPATCHER_HEADER Header;
    struct _KTHREAD* OwnerThread;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KDPC* PKDPC;
typedef struct _KDPC* PRKDPC;
typedef void KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC
{
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number; // 0: the queuing processor; else the target processor's number + 1
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData; // non-null while the DPC is queued
} KDPC;

typedef struct _KTIMER
{
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time at which the timer is due
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period; // milliseconds; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _EPROCESS* PEPROCESS;

#define MAXIMUM_WAIT_OBJECTS 64
#define THREAD_WAIT_OBJECTS  3

typedef struct _KWAIT_BLOCK
{
    LIST_ENTRY WaitListEntry;
    PVOID Thread; // the simulated kernel's thread record
    PVOID Object;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR Reserved;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State, PLATFORM_WHERE);
// With Wait TRUE (APC_LEVEL at most) the caller returns at DISPATCH_LEVEL and its next call must
// be KeWaitForSingleObject or KeWaitForMultipleObjects; KeReleaseMutex likewise.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait, PLATFORM_WHERE);
LONG KeResetEvent(PRKEVENT Event, PLATFORM_WHERE);
void KeClearEvent(PRKEVENT Event, PLATFORM_WHERE);
LONG KeReadStateEvent(PRKEVENT Event, PLATFORM_WHERE);

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level, PLATFORM_WHERE);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait, PLATFORM_WHERE);

// Waits. A wait with a time-out other than zero, or without a time-out, above APC_LEVEL
// breaks the IRQL rule. Time-outs are negative (relative, 100 ns) or positive (absolute
// system time). A time-out ends on the first clock tick at or after it, as a timer does.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout, PLATFORM_WHERE);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, PLATFORM_WHERE);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval,
                                PLATFORM_WHERE);

// ---- DPCs -------------------------------------------------------------------------------

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext, PLATFORM_WHERE);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2, PLATFORM_WHERE);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc, PLATFORM_WHERE);
// Later queuings of the DPC go to processor `Number` (any IRQL); a DPC already queued runs where it
// was queued. A number at or beyond the processor count leaves the target as it was.
void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number, PLATFORM_WHERE);
// Returns once every DPC queued before the call has run. PASSIVE_LEVEL only.
void KeFlushQueuedDpcs(PLATFORM_WHERE);
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(KAFFINITY* ActiveProcessors, PLATFORM_WHERE);

// ---- Timers -----------------------------------------------------------------------------

// A timer fires at the first tick of the system clock at or after its due time; the clock
// ticks at the current system timer resolution (15.625 ms unless a driver asks for less).
void KeInitializeTimer(PKTIMER Timer, PLATFORM_WHERE);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type, PLATFORM_WHERE);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc, PLATFORM_WHERE);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, PLATFORM_WHERE);
BOOLEAN KeCancelTimer(PKTIMER Timer, PLATFORM_WHERE);
BOOLEAN KeReadStateTimer(PKTIMER Timer, PLATFORM_WHERE);

// ---- Time -------------------------------------------------------------------------------

// The interrupt time, the system time and the tick count move at each clock tick; the precise
// interrupt time and the performance counter (10 MHz) are exact.
ULONGLONG KeQueryInterruptTime();
ULONG64 KeQueryInterruptTimePrecise(ULONG64* QpcTimeStamp);
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Asks for a system timer resolution (100 ns units) or withdraws the caller's earlier request;
// answers the resolution in effect afterwards. Requests are counted: the finest outstanding
// request wins, and withdrawing the last one restores the default resolution.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, PLATFORM_WHERE);
// Busy-waits for the given time, at any IRQL: the caller stays busy while virtual time moves on.
void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- Interlocked operations (shared with user mode) ---------------------------------------

#include "Platform/Nt/Interlocked.h"
