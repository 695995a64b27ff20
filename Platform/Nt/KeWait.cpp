// Events, mutexes and waits on dispatcher objects.
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/VerifierHost.h"

#include "Sim/Core/Kernel.h"

namespace {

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
    if (timeout->QuadPart <= 0) {
        return now + static_cast<uint64_t>(-timeout->QuadPart);
    }
    uint64_t absolute = static_cast<uint64_t>(timeout->QuadPart);
    return absolute > Sim::Kernel::kBootSystemTime ? absolute - Sim::Kernel::kBootSystemTime : 0;
}

void CheckWaitIrql(Sim::ThreadRecord& thread, PLARGE_INTEGER timeout, const std::source_location& where)
{
    if (thread.irql >= DISPATCH_LEVEL && (!timeout || timeout->QuadPart != 0)) {
        Platform::VerifierFail("IRQL_NOT_LESS_OR_EQUAL",
                               "waiting with a time-out other than zero at DISPATCH_LEVEL or above", where);
    }
}

NTSTATUS WaitOn(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks,
                const std::source_location& where)
{
    Sim::ThreadRecord& thread = Sim::RequireThread("KeWaitForMultipleObjects");
    CheckWaitIrql(thread, timeout, where);
    Sim::Kernel& kernel = Sim::CurrentKernel();
    thread.waitSite = where.file_name();
    thread.waitLine = where.line();
    std::unique_lock<std::mutex> lock(kernel.Lock());
    NTSTATUS status = kernel.Wait(lock, thread, count, objects, type, DeadlineOf(kernel, timeout), blocks);
    thread.waitSite = nullptr;
    return status;
}

} // namespace

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitializeHeader(&Event->Header,
                     Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                     State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN, const std::source_location& where)
{
    Sim::RequireThread("KeSetEvent");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Platform::VerifierFail("IRQL_NOT_LESS_OR_EQUAL", "KeSetEvent above DISPATCH_LEVEL", where);
    }
    Sim::Kernel& kernel = Sim::CurrentKernel();
    std::lock_guard<std::mutex> lock(kernel.Lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    kernel.Signalled(&Event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    Sim::RequireThread("KeResetEvent");
    std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT Event)
{
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
    return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    InitializeHeader(&Mutex->Header, MutantObject, 1);
    Mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN, const std::source_location& where)
{
    Sim::Kernel& kernel = Sim::CurrentKernel();
    PKTHREAD self = Sim::RequireThread("KeReleaseMutex").object;
    std::lock_guard<std::mutex> lock(kernel.Lock());
    if (Mutex->OwnerThread != self || Mutex->Header.SignalState > 0) {
        Platform::VerifierFail("MUTEX_NOT_OWNED", "KeReleaseMutex by a thread that does not own the mutex",
                               where);
        return 0;
    }
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState = previous + 1;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        kernel.Signalled(&Mutex->Header);
    }
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                               const std::source_location& where)
{
    PVOID objects[1] = {Object};
    return WaitOn(1, objects, WaitAny, Timeout, nullptr, where);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, const std::source_location& where)
{
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Platform::VerifierFail("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "wait on no object or on more than 64",
                               where);
        return STATUS_INVALID_PARAMETER;
    }
    if (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray) {
        Platform::VerifierFail("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                               "wait on more than three objects without a wait block array", where);
        return STATUS_INVALID_PARAMETER;
    }
    return WaitOn(Count, Object, WaitType, Timeout, WaitBlockArray, where);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval,
                                const std::source_location& where)
{
    NTSTATUS status = WaitOn(0, nullptr, WaitAny, Interval, nullptr, where);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
