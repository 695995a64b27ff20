// Events, mutexes and waits on dispatcher objects.
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/VerifierHost.h"

#include "Platform/Nt/IrqlRules.h"

#include "Sim/Core/Kernel.h"
#include "Platform/Nt/KeEventHost.h"

#include <atomic>
#include <functional>

namespace {

// Puts a dispatcher object in its starting state: the given type, not inserted, the given signal
// state and an empty wait list, so a freshly initialised object has no waiters.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state)
{
    header->Type = type;
    header->Inserted = FALSE;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

// Converts a platform time-out (negative: relative, positive: absolute system time, zero:
// poll) into an absolute virtual deadline; UINT64_MAX for none.
uint64_t DeadlineOf(Sim::Kernel& kernel, PLARGE_INTEGER timeout)
{
    if (!timeout) {
        return UINT64_MAX;
    }
    uint64_t now = kernel.Now();
    // Zero falls here too and gives a deadline of now, so the wait is a poll; for example, -10000
    // at now 500 gives 10500.
    if (timeout->QuadPart <= 0) {
        return now + static_cast<uint64_t>(-timeout->QuadPart);
    }
    uint64_t absolute = static_cast<uint64_t>(timeout->QuadPart);
    // Absolute times are measured from boot, so kBootSystemTime + 300 gives 300; a time at or
    // before boot gives 0, a deadline already passed.
    return absolute > Sim::Kernel::kBootSystemTime ? absolute - Sim::Kernel::kBootSystemTime : 0;
}

// A null time-out is an unbounded wait, not a poll; only a present zero picks the zero-time-out
// IRQL rule in the wait routines.
bool ZeroTimeout(PLARGE_INTEGER timeout)
{
    return timeout && timeout->QuadPart == 0;
}

// Dispatcher objects must be resident: the kernel reaches them at DISPATCH_LEVEL.
void CheckObjectsResident(ULONG count, PVOID objects[], const char* routine,
                          const std::source_location& where)
{
    // Only the dispatcher header of each object is checked, not the whole event or mutex.
    for (ULONG i = 0; i < count; ++i) {
        Platform::CheckResidentObject(objects[i], sizeof(DISPATCHER_HEADER), routine, "object waited on",
                                      where);
    }
}

// Records the caller's source site on its thread record, then blocks in the kernel under the
// kernel lock until the objects satisfy the wait type or the deadline passes; count 0 with no
// objects is a pure delay.
NTSTATUS WaitOn(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks,
                const std::source_location& where)
{
    Sim::ThreadRecord& thread = Sim::RequireThread("KeWaitForMultipleObjects");
    Sim::Kernel& kernel = Sim::CurrentKernel();
    thread.waitSite = where.file_name();
    thread.waitLine = where.line();
    // This is a unique_lock because Wait is handed the lock itself rather than just running under
    // it.
    std::unique_lock<std::mutex> lock(kernel.Lock());
    NTSTATUS status = kernel.Wait(lock, thread, count, objects, type, DeadlineOf(kernel, timeout), blocks);
    // Reset once the wait returns, whatever the status; waitLine keeps its last value.
    thread.waitSite = nullptr;
    return status;
}

std::atomic<PRKEVENT> gObservedEvent{nullptr};
// Called by KeSetEvent when the event it sets is gObservedEvent; it is a plain function object,
// read without the kernel lock.
std::function<void()> gEventObserver;

} // namespace

namespace Platform {

void ObserveEventSets(PRKEVENT event, std::function<void()> observer)
{
    // The event is cleared before the observer is replaced and set again after, so while the
    // function is swapped no event compares equal.
    gObservedEvent = nullptr;
    gEventObserver = std::move(observer);
    gObservedEvent = event;
}

} // namespace Platform

// Any nonzero State starts the event signalled (1), and zero starts it clear (0).
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State, const std::source_location& where)
{
    Platform::CheckIrql("KeInitializeEvent", where);
    Platform::CheckResidentObject(Event, sizeof(*Event), "KeInitializeEvent", "event", where);
    InitializeHeader(&Event->Header,
                     Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                     State ? 1 : 0);
}

// With Wait TRUE the caller goes on at DISPATCH_LEVEL, as if it still held the dispatcher lock,
// until the wait that must come next.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN Wait, const std::source_location& where)
{
    Sim::RequireThread("KeSetEvent");
    // A pair begun at a forbidden IRQL is not entered: the report stands for it.
    bool pair = Platform::CheckIrql(Wait ? "KeSetEvent(Wait TRUE)" : "KeSetEvent", where) && Wait;
    Platform::CheckResidentObject(Event, sizeof(*Event), "KeSetEvent", "event", where);
    Sim::Kernel& kernel = Sim::CurrentKernel();
    // The hook runs outside the kernel lock and before the state changes, so it sees the event as
    // it was before this set.
    if (gObservedEvent.load(std::memory_order_relaxed) == Event) {
        gEventObserver();
    }
    LONG previous;
    {
        std::lock_guard<std::mutex> lock(kernel.Lock());
        // The previous state is returned, so setting an event that is already signalled returns 1.
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        // The kernel is told while the lock is still held, so waiters are woken against the new
        // state.
        kernel.Signalled(&Event->Header);
    }
    // With a pair, there is no yield point: the caller stays as if it held the dispatcher lock
    // until its next wait.
    if (pair) {
        Platform::EnterSignalThenWait("KeSetEvent", where);
    } else {
        kernel.YieldPoint(); // a woken thread may run first
    }
    return previous;
}

LONG KeResetEvent(PRKEVENT Event, const std::source_location& where)
{
    Sim::RequireThread("KeResetEvent");
    Platform::CheckIrql("KeResetEvent", where);
    Platform::CheckResidentObject(Event, sizeof(*Event), "KeResetEvent", "event", where);
    // Clearing wakes nobody, so there is no Signalled call; the previous state is still returned.
    std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

// The IRQL is checked under this routine's name, then again under KeResetEvent's name; the
// previous state is dropped.
void KeClearEvent(PRKEVENT Event, const std::source_location& where)
{
    Platform::CheckIrql("KeClearEvent", where);
    KeResetEvent(Event, where);
}

// Unlike the other event routines, this neither requires a thread nor checks residency.
LONG KeReadStateEvent(PRKEVENT Event, const std::source_location& where)
{
    Platform::CheckIrql("KeReadStateEvent", where);
    std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
    return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG, const std::source_location& where)
{
    Platform::CheckIrql("KeInitializeMutex", where);
    Platform::CheckResidentObject(Mutex, sizeof(*Mutex), "KeInitializeMutex", "mutex", where);
    // A mutex starts signalled (1) with no owner; each acquisition lowers the count.
    InitializeHeader(&Mutex->Header, MutantObject, 1);
    Mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait, const std::source_location& where)
{
    Sim::Kernel& kernel = Sim::CurrentKernel();
    PKTHREAD self = Sim::RequireThread("KeReleaseMutex").object;
    bool pair = Platform::CheckIrql(Wait ? "KeReleaseMutex(Wait TRUE)" : "KeReleaseMutex", where) && Wait;
    Platform::CheckResidentObject(Mutex, sizeof(*Mutex), "KeReleaseMutex", "mutex", where);
    LONG previous;
    {
        std::lock_guard<std::mutex> lock(kernel.Lock());
        // A positive state means the mutex is not held at all, so releasing it fails like a
        // release by another thread.
        if (Mutex->OwnerThread != self || Mutex->Header.SignalState > 0) {
            Platform::VerifierFail("MUTEX_NOT_OWNED",
                                   "KeReleaseMutex by a thread that does not own the mutex", where);
            // The state stays unchanged, and no signal-then-wait pair is entered.
            return 0;
        }
        previous = Mutex->Header.SignalState;
        // A recursive holder counts down by one per release: -1 becomes 0 and the thread still
        // owns the mutex, while 0 becomes 1 and frees it for waiters.
        Mutex->Header.SignalState = previous + 1;
        if (Mutex->Header.SignalState == 1) {
            Mutex->OwnerThread = nullptr;
            kernel.Signalled(&Mutex->Header);
        }
    }
    if (pair) {
        Platform::EnterSignalThenWait("KeReleaseMutex", where);
    }
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                               const std::source_location& where)
{
    // This ends any pair begun by KeSetEvent or KeReleaseMutex with Wait TRUE, before the IRQL of
    // this wait is checked.
    Platform::LeaveSignalThenWait();
    Platform::CheckIrql(
        ZeroTimeout(Timeout) ? "KeWaitForSingleObject(zero time-out)" : "KeWaitForSingleObject", where);
    PVOID objects[1] = {Object};
    CheckObjectsResident(1, objects, "KeWaitForSingleObject", where);
    // A single object needs no caller wait blocks, so null is passed.
    return WaitOn(1, objects, WaitAny, Timeout, nullptr, where);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, const std::source_location& where)
{
    Platform::LeaveSignalThenWait();
    Platform::CheckIrql(
        ZeroTimeout(Timeout) ? "KeWaitForMultipleObjects(zero time-out)" : "KeWaitForMultipleObjects", where);
    // The limit is 64 objects; a count of zero is refused as well.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Platform::VerifierFail("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "wait on no object or on more than 64",
                               where);
        return STATUS_INVALID_PARAMETER;
    }
    // Beyond THREAD_WAIT_OBJECTS the caller must supply blocks, so four objects with a null array
    // return STATUS_INVALID_PARAMETER.
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray) {
        Platform::VerifierFail("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                               "wait on more than three objects without a wait block array", where);
        return STATUS_INVALID_PARAMETER;
    }
    CheckObjectsResident(Count, Object, "KeWaitForMultipleObjects", where);
    return WaitOn(Count, Object, WaitType, Timeout, WaitBlockArray, where);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval,
                                const std::source_location& where)
{
    Platform::CheckIrql("KeDelayExecutionThread", where);
    NTSTATUS status = WaitOn(0, nullptr, WaitAny, Interval, nullptr, where);
    // A delay normally ends by its deadline, which is reported as success; any other status from
    // the wait passes through unchanged.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
