// The worker threads' base and the two workers of a unit.
#include "WorkerThread.h"
#include "AdapterObject.h"
#include "UnitHandlers.h"

namespace {

// The system thread's start routine: it runs the worker's loop and, once Run returns, ends the
// thread itself with success, so Run returning is the only way the thread finishes.
_Function_class_(KSTART_ROUTINE)
void WorkerThreadEntry(PVOID context)
{
    static_cast<WorkerThread*>(context)->Run();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

// The priority is set once, on the worker's own thread. The wait uses synchronization events,
// which reset themselves when the wait takes them, so each wake serves one handler. An event set
// again before the thread waits gives only one call. A status other than the three wait indices
// runs no handler and the loop waits again.
void WorkerThread::Run()
{
    KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(kWorkerEvents, eventPointers, WaitAny, Executive,
                                                   KernelMode, FALSE, nullptr, nullptr);
        // Event 0 is the only exit: when its handler answers 0, Run returns to the entry routine,
        // which terminates the thread.
        if (status == STATUS_WAIT_0) {
            if (OnEvent0() == 0) {
                return;
            }
        } else if (status == STATUS_WAIT_0 + 1) {
            OnEvent1();
        } else if (status == STATUS_WAIT_0 + 2) {
            OnEvent2();
        }
    }
}

// Must run before WorkerThreadStart. eventPointers is the array that Run hands to
// KeWaitForMultipleObjects, so entry i must point at events[i].
void WorkerThreadInit(WorkerThread* worker)
{
    worker->started = 0;
    worker->thread = nullptr;
    for (ULONG i = 0; i < kWorkerEvents; ++i) {
        KeInitializeEvent(&worker->events[i], SynchronizationEvent, FALSE);
        worker->eventPointers[i] = &worker->events[i];
    }
}

ULONG WorkerThreadStart(WorkerThread* worker)
{
    PAGED_CODE();
    // A second start creates no second thread and answers 0 like a failure.
    if (worker->started != 0) {
        return 0;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                           WorkerThreadEntry, worker);
    if (!NT_SUCCESS(status)) {
        return 0;
    }
    PVOID thread = nullptr;
    status =
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    // The handle is closed at once: from here on the thread is kept only by the object reference,
    // which WorkerThreadStop waits on and drops.
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // Without a reference the thread cannot be waited for: ask it to end and let it go.
        KeSetEvent(&worker->events[0], 0, FALSE);
        return 0;
    }
    worker->thread = (PKTHREAD)thread;
    worker->started = 1;
    return 1;
}

void WorkerThreadStop(WorkerThread* worker)
{
    PAGED_CODE();
    // The end request is set before the started check, so it reaches a thread even when Start
    // never recorded it.
    KeSetEvent(&worker->events[0], 0, FALSE);
    if (worker->started == 0) {
        return;
    }
    // Returns only when the thread has terminated, that is, after its event 0 handler answered 0.
    KeWaitForSingleObject(worker->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(worker->thread);
    worker->thread = nullptr;
    worker->started = 0;
}

void WorkerThreadSignal(WorkerThread* worker, ULONG index)
{
    // An index of 3 or more sets nothing.
    if (index < kWorkerEvents) {
        KeSetEvent(&worker->events[index], 0, FALSE);
    }
}

// For the MIDI worker, event 0 always ends the thread.
ULONG MidiWorker::OnEvent0()
{
    return 0;
}

void MidiWorker::OnEvent1()
{
    RestartMidiOutPipe(owner);
}

void MidiWorker::OnEvent2()
{
    RestartMidiInPipe(owner);
}

ULONG EngineWorker::OnEvent0()
{
    // Without a power command function, event 0 ends the thread. With one, the thread ends only
    // when that function answers 0.
    return target.runPowerCommand != nullptr ? target.runPowerCommand(target.context) : 0;
}

void EngineWorker::OnEvent1()
{
    // A missing function makes event 1 do nothing.
    if (target.runStreamCommand != nullptr) {
        target.runStreamCommand(target.context);
    }
}

void EngineWorker::OnEvent2()
{
    // A missing function makes event 2 do nothing.
    if (target.runEngineFlags != nullptr) {
        target.runEngineFlags(target.context);
    }
}
