// Kernel timers, DPCs, time and the system timer resolution.
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/KeTimerHost.h"
#include "Platform/Nt/VerifierHost.h"

#include "Platform/Nt/IrqlRules.h"

#include "Sim/Core/Kernel.h"

namespace {

uint64_t DueOf(Sim::Kernel& kernel, LARGE_INTEGER due)
{
    // Zero or negative values are relative to the virtual clock, so -100000 gives Now()+100000,
    // which is 10 ms later. Zero is due at once.
    if (due.QuadPart <= 0) {
        return kernel.Now() + static_cast<uint64_t>(-due.QuadPart);
    }
    uint64_t absolute = static_cast<uint64_t>(due.QuadPart);
    // Positive values are absolute system time, moved onto the interrupt-time base by subtracting
    // the boot time. Values at or before boot clamp to 0 and are already due.
    return absolute > Sim::Kernel::kBootSystemTime ? absolute - Sim::Kernel::kBootSystemTime : 0;
}

} // namespace

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext,
                     const std::source_location& where)
{
    Platform::CheckIrql("KeInitializeDpc", where);
    Platform::CheckResidentObject(Dpc, sizeof(*Dpc), "KeInitializeDpc", "DPC", where);
    Dpc->Type = 19;
    Dpc->Importance = 1;
    // Zero means the DPC is queued on the processor that queues it, until KeSetTargetProcessorDpc
    // changes that.
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    // Null marks the DPC as not queued.
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2,
                         const std::source_location& where)
{
    // A thread without a simulated record is rejected before the IRQL check.
    Sim::RequireThread("KeInsertQueueDpc");
    Platform::CheckIrql("KeInsertQueueDpc", where);
    Platform::CheckResidentObject(Dpc, sizeof(*Dpc), "KeInsertQueueDpc", "DPC", where);
    return Sim::CurrentKernel().QueueDpc(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc, const std::source_location& where)
{
    Platform::CheckIrql("KeRemoveQueueDpc", where);
    return Sim::CurrentKernel().RemoveDpc(Dpc) ? TRUE : FALSE;
}

void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number, const std::source_location& where)
{
    Platform::CheckIrql("KeSetTargetProcessorDpc", where);
    Platform::CheckResidentObject(Dpc, sizeof(*Dpc), "KeSetTargetProcessorDpc", "DPC", where);
    // A negative CCHAR becomes a large UCHAR, so -1 becomes 255. Like any number at or beyond the
    // processor count, it leaves the target unchanged.
    Sim::CurrentKernel().TargetDpc(Dpc, static_cast<UCHAR>(Number));
}

void KeFlushQueuedDpcs(const std::source_location& where)
{
    // This routine acts on CheckIrql's answer: a refused call returns without flushing, because
    // the flush waits for other processors.
    if (!Platform::CheckIrql("KeFlushQueuedDpcs", where)) {
        return;
    }
    Sim::CurrentKernel().FlushDpcs();
}

ULONG KeGetCurrentProcessorNumber()
{
    Platform::CheckIrql("KeGetCurrentProcessorNumber", std::source_location::current());
    Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
    // A thread without a record, or one not on a processor, reports processor 0.
    return thread && thread->processor ? thread->processor->Number() : 0;
}

ULONG KeQueryActiveProcessorCount(KAFFINITY* ActiveProcessors, const std::source_location& where)
{
    Platform::CheckIrql("KeQueryActiveProcessorCount", where);
    ULONG count = Sim::CurrentKernel().ProcessorCount();
    if (ActiveProcessors) {
        *ActiveProcessors = count >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << count) - 1;
    }
    return count;
}

void KeInitializeTimer(PKTIMER Timer, const std::source_location& where)
{
    Platform::CheckIrql("KeInitializeTimer", where);
    KeInitializeTimerEx(Timer, NotificationTimer, where);
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type, const std::source_location& where)
{
    Platform::CheckIrql("KeInitializeTimerEx", where);
    Platform::CheckResidentObject(Timer, sizeof(*Timer), "KeInitializeTimerEx", "timer", where);
    // The timer type sets the dispatcher object kind, and the timer starts unsignalled and outside
    // the queue.
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Inserted = FALSE;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc, const std::source_location& where)
{
    Platform::CheckIrql("KeSetTimer", where);
    // A period of 0 makes the timer one-shot.
    return KeSetTimerEx(Timer, DueTime, 0, Dpc, where);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc,
                     const std::source_location& where)
{
    Sim::RequireThread("KeSetTimerEx");
    Platform::CheckIrql("KeSetTimerEx", where);
    Platform::CheckResidentObject(Timer, sizeof(*Timer), "KeSetTimerEx", "timer", where);
    Platform::CheckResidentObject(Dpc, sizeof(KDPC), "KeSetTimerEx", "DPC", where);
    Sim::Kernel& kernel = Sim::CurrentKernel();
    BOOLEAN wasSet = FALSE;
    {
        // Removing and reinserting the timer under the kernel lock makes re-arming one step, so a
        // clock tick never sees the timer half set. wasSet tells whether the timer was already
        // queued.
        std::lock_guard<std::mutex> lock(kernel.Lock());
        wasSet = kernel.RemoveTimer(Timer) ? TRUE : FALSE;
        // Re-arming a timer makes it unsignalled even if it had fired.
        Timer->Header.SignalState = 0;
        Timer->Dpc = Dpc;
        Timer->Period = Period;
        kernel.InsertTimer(Timer, DueOf(kernel, DueTime));
    }
    // Runs after the lock is released, letting other simulated threads run, since the new due time
    // may already have passed.
    kernel.YieldPoint();
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer, const std::source_location& where)
{
    Sim::RequireThread("KeCancelTimer");
    Platform::CheckIrql("KeCancelTimer", where);
    Sim::Kernel& kernel = Sim::CurrentKernel();
    std::lock_guard<std::mutex> lock(kernel.Lock());
    // TRUE only when the timer was still in the queue.
    return kernel.RemoveTimer(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer, const std::source_location& where)
{
    Platform::CheckIrql("KeReadStateTimer", where);
    // Reads under the kernel lock so that a tick firing the timer is not observed halfway.
    std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// The interrupt time and the system time are updated at each clock tick; the precise interrupt
// time and the performance counter (10 MHz) read the exact virtual clock.
ULONGLONG KeQueryInterruptTime()
{
    Platform::CheckIrql("KeQueryInterruptTime", std::source_location::current());
    return Sim::CurrentKernel().InterruptTime();
}

ULONG64 KeQueryInterruptTimePrecise(ULONG64* QpcTimeStamp)
{
    // There is no IRQL check, and the same exact value goes to both outputs: Now() counts 100 ns
    // units, which matches the 10 MHz counter.
    ULONGLONG now = Sim::CurrentKernel().Now();
    if (QpcTimeStamp) {
        *QpcTimeStamp = now;
    }
    return now;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    Platform::CheckIrql("KeQuerySystemTime", std::source_location::current());
    // The boot system time plus the interrupt time, which moves only at clock ticks.
    CurrentTime->QuadPart = static_cast<LONGLONG>(Sim::Kernel::kBootSystemTime + KeQueryInterruptTime());
}

// The tick count counts ticks of the largest clock increment, read from the interrupt time.
void KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    Platform::CheckIrql("KeQueryTickCount", std::source_location::current());
    // Divides by the default increment, not by the resolution currently in effect, so a finer
    // resolution does not speed up the tick count.
    TickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement());
}

ULONG KeQueryTimeIncrement()
{
    Platform::CheckIrql("KeQueryTimeIncrement", std::source_location::current());
    // Always the default, whatever ExSetTimerResolution has asked for.
    return Sim::Kernel::kDefaultResolution;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    Platform::CheckIrql("KeQueryPerformanceCounter", std::source_location::current());
    if (PerformanceFrequency) {
        PerformanceFrequency->QuadPart = 10000000;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(Sim::CurrentKernel().Now());
    return counter;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, const std::source_location& where)
{
    Sim::RequireThread("ExSetTimerResolution");
    Platform::CheckIrql("ExSetTimerResolution", where);
    Sim::Kernel& kernel = Sim::CurrentKernel();
    std::lock_guard<std::mutex> lock(kernel.Lock());
    // The kernel keeps the count of requests; a nonzero SetResolution adds a request and FALSE
    // withdraws one.
    return kernel.SetResolution(DesiredTime, SetResolution != FALSE);
}

namespace Platform {

// The current resolution, read under the kernel lock for the platform's own callers.
ULONG TimerResolution()
{
    Sim::Kernel& kernel = Sim::CurrentKernel();
    std::lock_guard<std::mutex> lock(kernel.Lock());
    return kernel.Resolution();
}

// The number of outstanding resolution requests, read under the kernel lock.
ULONG TimerResolutionRequests()
{
    Sim::Kernel& kernel = Sim::CurrentKernel();
    std::lock_guard<std::mutex> lock(kernel.Lock());
    return kernel.ResolutionRequests();
}

} // namespace Platform

// Allowed at any IRQL: the processor spins, spending virtual time (see Kernel::Stall).
void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    Sim::RequireThread("KeStallExecutionProcessor");
    Platform::CheckIrql("KeStallExecutionProcessor", std::source_location::current());
    // Converts microseconds to 100 ns units in 64 bits, so 50 µs becomes 500 and the largest ULONG
    // cannot overflow.
    Sim::CurrentKernel().Stall(static_cast<uint64_t>(MicroSeconds) * 10);
}
