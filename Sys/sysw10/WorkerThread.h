// The unit's kernel worker threads: one base that waits on three auto-reset events and calls
// the worker's handler for whichever is set, the MidiWorker that restarts stuck MIDI pipes and
// the EngineWorker that runs the streaming engine's commands at PASSIVE_LEVEL.
#pragma once

#include "KernelApi.h"

constexpr KPRIORITY kWorkerPriority = 16;
constexpr ULONG kWorkerEvents = 3;

class WorkerThread
{
public:
    // The thread body: waits for the events and serves one at a time until OnEvent0 answers 0.
    virtual void Run();
    virtual ULONG OnEvent0() = 0;
    virtual void OnEvent1() = 0;
    virtual void OnEvent2() = 0;

    volatile ULONG started;
    PKTHREAD thread;
    KEVENT events[kWorkerEvents];
    PVOID eventPointers[kWorkerEvents];

protected:
    WorkerThread() = default;
    ~WorkerThread() = default;
};

// Started flag 0, no thread, the three events not signalled.
_IRQL_requires_max_(DISPATCH_LEVEL)
void WorkerThreadInit(WorkerThread* worker);
// Creates the worker's system thread; 0 when it already runs or the thread cannot be created.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG WorkerThreadStart(WorkerThread* worker);
// Sets event 0 and, when started, waits for the thread to end and forgets it.
_IRQL_requires_max_(PASSIVE_LEVEL)
void WorkerThreadStop(WorkerThread* worker);
// Sets event 0, 1 or 2.
_IRQL_requires_max_(DISPATCH_LEVEL)
void WorkerThreadSignal(WorkerThread* worker, ULONG index);

class UsbDevice;

// Event 0 ends the thread, event 1 restarts the MIDI OUT pipe, event 2 the MIDI IN pipe.
class MidiWorker final : public WorkerThread
{
public:
    ULONG OnEvent0() override;
    void OnEvent1() override;
    void OnEvent2() override;

    UsbDevice* owner;
};

// What the EngineWorker runs for the streaming engine, as {functions, context}: the posted power
// command (its answer 0 ends the thread), the posted stream command and the engine flags.
struct EngineWorkerTarget
{
    ULONG (*runPowerCommand)(PVOID context);
    void (*runStreamCommand)(PVOID context);
    void (*runEngineFlags)(PVOID context);
    PVOID context;
};

class EngineWorker final : public WorkerThread
{
public:
    ULONG OnEvent0() override;
    void OnEvent1() override;
    void OnEvent2() override;

    EngineWorkerTarget target;
};
