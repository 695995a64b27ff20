// The unit's worker threads: start and stop, one event served at a time, the power command that
// ends the EngineWorker, and the MidiWorker's pipe restarts.
#include "DriverFixture.h"

#include "Sim/Core/Machine.h"
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/PoolNew.h"
#include "Sys/sysw10/WorkerThread.h"

namespace SysTest {
namespace {

constexpr ULONG kTestTag = 'tWxV';

// The streaming engine's side of an EngineWorker, as a test sees it.
struct EngineRecord
{
    volatile LONG power = 0;
    volatile LONG stream = 0;
    volatile LONG flags = 0;
    ULONG powerAnswer = 1;
    KPRIORITY priority = 0;
    KIRQL irql = HIGH_LEVEL;
    KEVENT served;     // set after each command
    KEVENT streamGate; // the first stream command waits here when holdStream is set
    bool holdStream = false;
    KEVENT streamEntered;
};

ULONG RunPower(PVOID context)
{
    auto* record = static_cast<EngineRecord*>(context);
    record->priority = KeQueryPriorityThread(KeGetCurrentThread());
    record->irql = KeGetCurrentIrql();
    InterlockedIncrement(&record->power);
    KeSetEvent(&record->served, 0, FALSE);
    return record->powerAnswer;
}

void RunStream(PVOID context)
{
    auto* record = static_cast<EngineRecord*>(context);
    if (InterlockedIncrement(&record->stream) == 1 && record->holdStream) {
        KeSetEvent(&record->streamEntered, 0, FALSE);
        KeWaitForSingleObject(&record->streamGate, Executive, KernelMode, FALSE, nullptr);
    }
    KeSetEvent(&record->served, 0, FALSE);
}

void RunFlags(PVOID context)
{
    auto* record = static_cast<EngineRecord*>(context);
    InterlockedIncrement(&record->flags);
    KeSetEvent(&record->served, 0, FALSE);
}

class EngineWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        machine_ = std::make_unique<Sim::Machine>();
        worker_ = new (NonPagedPoolNx, kTestTag) EngineWorker();
        WorkerThreadInit(worker_);
        KeInitializeEvent(&record_.served, SynchronizationEvent, FALSE);
        KeInitializeEvent(&record_.streamGate, NotificationEvent, FALSE);
        KeInitializeEvent(&record_.streamEntered, NotificationEvent, FALSE);
        worker_->target = {RunPower, RunStream, RunFlags, &record_};
    }

    void TearDown() override
    {
        record_.powerAnswer = 0;
        WorkerThreadStop(worker_);
        worker_->~EngineWorker();
        ExFreePoolWithTag(worker_, kTestTag);
        machine_.reset();
    }

    // Waits for one served command; false when none came within a virtual second.
    bool Served()
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)Sim::kSecond;
        return KeWaitForSingleObject(&record_.served, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }

    bool ThreadEnded()
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(LONGLONG)Sim::kSecond;
        return KeWaitForSingleObject(worker_->thread, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }

    std::unique_ptr<Sim::Machine> machine_;
    EngineWorker* worker_ = nullptr;
    EngineRecord record_;
};

TEST_F(EngineWorkerTest, ServesEachEventWithItsHandlerAtPassiveLevelAndPriority16)
{
    ASSERT_EQ(1u, WorkerThreadStart(worker_));
    EXPECT_EQ(1u, worker_->started);
    WorkerThreadSignal(worker_, 1);
    ASSERT_TRUE(Served());
    WorkerThreadSignal(worker_, 2);
    ASSERT_TRUE(Served());
    WorkerThreadSignal(worker_, 0);
    ASSERT_TRUE(Served());
    EXPECT_EQ(1, record_.stream);
    EXPECT_EQ(1, record_.flags);
    EXPECT_EQ(1, record_.power);
    EXPECT_EQ(PASSIVE_LEVEL, record_.irql);
    EXPECT_EQ(kWorkerPriority, record_.priority);
    // A power command that answers 1 keeps the thread.
    EXPECT_FALSE(ThreadEnded());
    // An index outside the three events sets none.
    WorkerThreadSignal(worker_, 3);
    EXPECT_FALSE(Served());
}

TEST_F(EngineWorkerTest, StartOnAStartedWorkerAnswers0AndMakesNoSecondThread)
{
    ASSERT_EQ(1u, WorkerThreadStart(worker_));
    PKTHREAD first = worker_->thread;
    EXPECT_EQ(0u, WorkerThreadStart(worker_));
    EXPECT_EQ(first, worker_->thread);
    // Stopping ends the one thread: with a second one, the stream command would still be served.
    record_.powerAnswer = 0;
    WorkerThreadStop(worker_);
    ASSERT_TRUE(Served()); // the power command that ended the thread
    EXPECT_EQ(0u, worker_->started);
    EXPECT_EQ(nullptr, worker_->thread);
    WorkerThreadSignal(worker_, 1);
    EXPECT_FALSE(Served());
    EXPECT_EQ(0, record_.stream);
    // A stopped worker starts again.
    record_.powerAnswer = 1;
    KeClearEvent(&worker_->events[0]);
    ASSERT_EQ(1u, WorkerThreadStart(worker_));
    ASSERT_TRUE(Served()); // the pending stream command
    EXPECT_EQ(1, record_.stream);
}

TEST_F(EngineWorkerTest, StopOnAWorkerNeverStartedOnlySetsEvent0)
{
    WorkerThreadStop(worker_);
    EXPECT_EQ(0u, worker_->started);
    EXPECT_EQ(nullptr, worker_->thread);
    EXPECT_EQ(1, KeReadStateEvent(&worker_->events[0]));
    EXPECT_EQ(0, KeReadStateEvent(&worker_->events[1]));
    EXPECT_EQ(0, record_.power);
}

// A power command that answers 0 ends the thread; what is posted later is not served, and the
// stop that follows finds the thread ended.
TEST_F(EngineWorkerTest, PowerCommandAnswering0EndsTheThread)
{
    record_.powerAnswer = 0;
    ASSERT_EQ(1u, WorkerThreadStart(worker_));
    WorkerThreadSignal(worker_, 0);
    ASSERT_TRUE(Served());
    EXPECT_TRUE(ThreadEnded());
    WorkerThreadSignal(worker_, 1);
    EXPECT_FALSE(Served());
    EXPECT_EQ(0, record_.stream);
    WorkerThreadStop(worker_);
    EXPECT_EQ(0u, worker_->started);
}

// One event at a time; an event set again while its handler runs is served once more after it,
// however often it was set.
TEST_F(EngineWorkerTest, AnEventSetDuringItsHandlerIsServedOnceMore)
{
    record_.holdStream = true;
    ASSERT_EQ(1u, WorkerThreadStart(worker_));
    WorkerThreadSignal(worker_, 1);
    ASSERT_EQ(STATUS_SUCCESS,
              KeWaitForSingleObject(&record_.streamEntered, Executive, KernelMode, FALSE, nullptr));
    WorkerThreadSignal(worker_, 1);
    WorkerThreadSignal(worker_, 1);
    WorkerThreadSignal(worker_, 2);
    machine_->RunFor(Sim::kMillisecond);
    EXPECT_EQ(0, record_.flags); // the held handler blocks the other events too
    KeSetEvent(&record_.streamGate, 0, FALSE);
    machine_->RunFor(Sim::kSecond);
    EXPECT_EQ(2, record_.stream);
    EXPECT_EQ(1, record_.flags);
}

using MidiWorkerTest = DriverFixture;

TEST_F(MidiWorkerTest, Events1And2RestartThePipesAndEvent0EndsTheThread)
{
    TestUnit* unit = StartUnit();
    UsbDevice* usbDevice = &unit->adapter->usbDevice;
    MidiWorker* worker = &usbDevice->midiWorker;
    // A restart clears its pipe's error; the pipes are marked in error as a failed transfer
    // leaves them, and the tick (stopped with the unit's state) never restarts them itself.
    SetUnitState(usbDevice, UnitLowPower);
    auto markFailed = [](auto* pipe) {
        KIRQL irql;
        KeAcquireSpinLock(&pipe->lock, &irql);
        pipe->errorFlag = TRUE;
        KeReleaseSpinLock(&pipe->lock, irql);
    };
    markFailed(&usbDevice->midiOut);
    markFailed(&usbDevice->midiIn);
    // The unit's start runs the worker; the test stops it and drives it from there.
    EXPECT_EQ(1u, worker->started);
    WorkerThreadStop(worker);
    usbDevice->midiWorkerStarted = FALSE;
    EXPECT_EQ(0u, worker->started);
    ASSERT_EQ(1u, WorkerThreadStart(worker));
    WorkerThreadSignal(worker, 1);
    WorkerThreadSignal(worker, 2);
    Machine().RunFor(Sim::kMillisecond);
    EXPECT_FALSE(usbDevice->midiOut.errorFlag);
    EXPECT_FALSE(usbDevice->midiIn.errorFlag);
    markFailed(&usbDevice->midiOut);
    markFailed(&usbDevice->midiIn);
    PKTHREAD thread = worker->thread;
    ObReferenceObject(thread);
    WorkerThreadStop(worker);
    EXPECT_EQ(0u, worker->started);
    LARGE_INTEGER now = {};
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &now));
    ObDereferenceObject(thread);
    // Started again at a resume, it serves again.
    ASSERT_EQ(1u, WorkerThreadStart(worker));
    WorkerThreadSignal(worker, 2);
    Machine().RunFor(Sim::kMillisecond);
    EXPECT_FALSE(usbDevice->midiIn.errorFlag);
    EXPECT_TRUE(usbDevice->midiOut.errorFlag);
    WorkerThreadSignal(worker, 1);
    Machine().RunFor(Sim::kMillisecond);
    EXPECT_FALSE(usbDevice->midiOut.errorFlag);
    WorkerThreadStop(worker);
    SetUnitState(usbDevice, UnitStarted);
}

} // namespace
} // namespace SysTest
