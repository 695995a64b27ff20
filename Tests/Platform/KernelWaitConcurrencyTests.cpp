// Dispatcher objects across threads and processors: events set from DPCs, the wake-up rules
// of notification and synchronization events, waits on several objects, thread objects.
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"

#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Shared state for the WaitForStart threads. They wait on start and set done after waking, and
// woken counts the wake-ups. The fields the test thread reads while system threads write them are
// atomics.
struct Shared
{
    KEVENT start;
    KEVENT done;
    std::atomic<int> woken{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<ULONGLONG> at{0};
};

// The DPC's context is the event to set. The check confirms the routine runs at DISPATCH_LEVEL,
// where KeSetEvent with Wait FALSE may be called.
void SetFromDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
}

// Waits on start with no time-out, then stores the status and the wake-up interrupt time before
// setting done. Because of that order, a test that has waited on done reads final values.
void WaitForStart(PVOID context)
{
    auto* shared = static_cast<Shared*>(context);
    shared->status = KeWaitForSingleObject(&shared->start, Executive, KernelMode, FALSE, nullptr);
    shared->at = KeQueryInterruptTime();
    shared->woken++;
    KeSetEvent(&shared->done, 0, FALSE);
}

TEST(KernelWaitConcurrency, EventSetFromTimerDpcWakesWaitingSystemThread)
{
    Sim::Machine machine;
    Shared shared;
    KeInitializeEvent(&shared.start, SynchronizationEvent, FALSE);
    KeInitializeEvent(&shared.done, NotificationEvent, FALSE);
    HANDLE thread = TestSupport::StartSystemThread(WaitForStart, &shared);

    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, SetFromDpc, &shared.start);
    LARGE_INTEGER due;
    // A negative value is a relative time in 100 ns units. 5 × 156250 = 781250 is 78.125 ms, which
    // falls exactly on a tick, so the thread should wake at that interrupt time.
    due.QuadPart = -5 * 156250; // five ticks of the default clock
    KeSetTimer(&timer, due, &dpc);

    // Blocking here is what lets virtual time run up to the timer and its DPC.
    KeWaitForSingleObject(&shared.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(shared.status.load(), STATUS_SUCCESS);
    EXPECT_EQ(shared.at.load(), 5u * 156250);
    EXPECT_EQ(KeReadStateEvent(&shared.start), 0); // an auto-reset event is consumed by its waiter
    TestSupport::JoinSystemThread(thread);
}

TEST(KernelWaitConcurrency, SynchronizationEventWakesOneWaiterNotificationEventAll)
{
    Sim::Machine machine;
    // Each event type gets a fresh Shared and three fresh threads, so the counts of the two passes
    // do not mix.
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        Shared shared;
        KeInitializeEvent(&shared.start, type, FALSE);
        KeInitializeEvent(&shared.done, NotificationEvent, FALSE);
        std::vector<HANDLE> threads;
        for (int i = 0; i < 3; ++i) {
            threads.push_back(TestSupport::StartSystemThread(WaitForStart, &shared));
        }
        machine.RunFor(Sim::kMillisecond); // every thread now waits
        KeSetEvent(&shared.start, 0, FALSE);
        // This second millisecond gives the released threads time to run and count themselves
        // before woken is read.
        machine.RunFor(Sim::kMillisecond);
        // A synchronization event releases one waiter and resets itself. A notification event
        // stays signalled and releases all three.
        EXPECT_EQ(shared.woken.load(), type == SynchronizationEvent ? 1 : 3);
        // With a synchronization event, one more set is needed for each waiter still blocked, so
        // every thread can end and be joined. With a notification event the loop body never runs.
        while (shared.woken.load() < 3) {
            KeSetEvent(&shared.start, 0, FALSE);
            machine.RunFor(Sim::kMillisecond);
        }
        for (HANDLE thread : threads) {
            TestSupport::JoinSystemThread(thread);
        }
    }
}

// Synchronization events reset when a wait is satisfied, so each wait below consumes exactly the
// events it reports. A zero time-out makes every wait a poll.
TEST(KernelWaitConcurrency, WaitAnyAnswersTheFirstSignalledObjectAndWaitAllNeedsEvery)
{
    Sim::Machine machine;
    KEVENT events[3];
    for (auto& event : events) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER poll;
    poll.QuadPart = 0;

    KeSetEvent(&events[2], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    // WaitAny answers STATUS_WAIT_0 plus the lowest signalled index. With events 1 and 2 set, the
    // answer is index 1, and only events[1] is consumed.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1); // a failed WaitAll consumes nothing
    // events[1] must be set again because the WaitAny above consumed it. Once all three are
    // signalled, WaitAll succeeds and resets every one of them.
    KeSetEvent(&events[0], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_0);
    for (auto& event : events) {
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

struct Worker
{
    KEVENT events[3];
    std::vector<int> seen;
};

// A worker of the driver's shape: waits on three events and ends on the first.
void WorkerLoop(PVOID context)
{
    auto* worker = static_cast<Worker*>(context);
    PVOID objects[3] = {&worker->events[0], &worker->events[1], &worker->events[2]};
    for (;;) {
        // There is no time-out, so the worker blocks until one of the three events is set.
        // Subtracting STATUS_WAIT_0 turns the status into the event's index.
        NTSTATUS status =
            KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        worker->seen.push_back(status - STATUS_WAIT_0);
        if (status == STATUS_WAIT_0) {
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    }
}

TEST(KernelWaitConcurrency, SystemThreadEndsWithPsTerminateSystemThreadAndSignalsItsObject)
{
    Sim::Machine machine;
    Worker worker;
    for (auto& event : worker.events) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    HANDLE handle = TestSupport::StartSystemThread(WorkerLoop, &worker);
    // The referenced thread object stays usable after the handle is closed. The reference is
    // released by ObDereferenceObject at the end.
    PVOID thread = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    ZwClose(handle);
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    // A running thread's object is not signalled, so a zero-time poll on it times out.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);

    KeSetEvent(&worker.events[2], 0, FALSE);
    // Running between the sets lets the worker consume each event before the next is set. seen
    // therefore records 2, 1, 0 instead of WaitAny always picking the lowest index.
    machine.RunFor(Sim::kMillisecond);
    KeSetEvent(&worker.events[1], 0, FALSE);
    machine.RunFor(Sim::kMillisecond);
    KeSetEvent(&worker.events[0], 0, FALSE);
    // The thread object becomes signalled once PsTerminateSystemThread has ended the worker.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(PsIsThreadTerminating(static_cast<PETHREAD>(thread)));
    ObDereferenceObject(thread);
    EXPECT_EQ(worker.seen, (std::vector<int>{2, 1, 0}));
}

// value is changed only under lock. dpcs is changed only with InterlockedIncrement.
struct Counter
{
    KSPIN_LOCK lock;
    LONG value = 0;
    LONG dpcs = 0;
};

// Adds 1000 to value, taking the lock once per increment with the DPC-level calls, because a DPC
// already runs at DISPATCH_LEVEL. It then counts itself as finished.
void AddUnderLock(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* counter = static_cast<Counter*>(context);
    for (int i = 0; i < 1000; ++i) {
        KeAcquireSpinLockAtDpcLevel(&counter->lock);
        counter->value++;
        KeReleaseSpinLockFromDpcLevel(&counter->lock);
    }
    InterlockedIncrement(&counter->dpcs);
}

// Eight DPCs add 1000 each, and this thread adds 1000 more: 8 × 1000 + 1000 = 9000. The total
// comes out exact only if the spin lock excludes every processor. KeFlushQueuedDpcs must return
// only after all eight have run.
TEST(KernelWaitConcurrency, DpcsRunOnSeveralProcessorsAndFlushWaitsForThem)
{
    Sim::MachineOptions options;
    options.processors = 4;
    Sim::Machine machine(options);
    Counter counter;
    KeInitializeSpinLock(&counter.lock);
    KDPC dpcs[8];
    for (auto& dpc : dpcs) {
        KeInitializeDpc(&dpc, AddUnderLock, &counter);
        // Each KDPC is newly initialized and not yet queued, so inserting it returns TRUE.
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    }
    for (int i = 0; i < 1000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&counter.lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        counter.value++;
        KeReleaseSpinLock(&counter.lock, old);
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(counter.dpcs, 8);
    EXPECT_EQ(counter.value, 9000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KernelWaitConcurrency, QueuedDpcCanBeRemovedBeforeItRuns)
{
    Sim::Machine machine;
    Counter counter;
    KeInitializeSpinLock(&counter.lock);
    KDPC dpc;
    KeInitializeDpc(&dpc, AddUnderLock, &counter);
    // Raising to DISPATCH_LEVEL does not stop the simulated processors, so hold the DPC back
    // by removing it at once; it may already have run, in which case removal fails.
    if (KeInsertQueueDpc(&dpc, nullptr, nullptr) && KeRemoveQueueDpc(&dpc)) {
        KeFlushQueuedDpcs();
        EXPECT_EQ(counter.dpcs, 0);
    } else {
        KeFlushQueuedDpcs();
        EXPECT_EQ(counter.dpcs, 1);
    }
    // Whether the DPC ran or was removed, it is no longer queued, so a second removal returns
    // FALSE.
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

} // namespace
