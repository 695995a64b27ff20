// User-mode threads, events and waits of simulated processes, and user handles seen from the
// kernel.
#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Platform/Nt/ObHost.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct ThreadArgs
{
    HANDLE go;
    DWORD result;
};

DWORD WINAPI WaitThenAnswer(LPVOID parameter)
{
    auto* args = static_cast<ThreadArgs*>(parameter);
    // 500 ms without go makes the thread return 99 instead of its result.
    if (WaitForSingleObject(args->go, 500) != WAIT_OBJECT_0) {
        return 99;
    }
    // The sleep makes the end of the thread measurable against the tick count.
    Sleep(20);
    return args->result;
}

class Win32SyncConcurrency : public ::testing::Test
{
protected:
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("client.exe", false);
};

TEST_F(Win32SyncConcurrency, ThreadRunsWaitsAndReturnsItsExitCode)
{
    Sim::ProcessScope scope(process);
    // go is an auto-reset event, created unsignalled; 7 is the code the thread must return.
    ThreadArgs args{CreateEventW(nullptr, FALSE, FALSE, nullptr), 7};
    ASSERT_NE(args.go, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenAnswer, &args, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // While the thread is blocked, its exit code reads as STILL_ACTIVE.
    EXPECT_EQ(code, STILL_ACTIVE);
    // go is not set, so a 10 ms wait on the thread times out.
    EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT);
    DWORD before = GetTickCount();
    EXPECT_TRUE(SetEvent(args.go));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // The thread's 20 ms sleep ends on the first 15.625 ms clock tick at or after it.
    EXPECT_GE(GetTickCount() - before, 20u);
    EXPECT_LE(GetTickCount() - before, 20u + 16u);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(args.go));
}

TEST_F(Win32SyncConcurrency, WaitForMultipleObjectsAnswersTheIndexOfTheSignalledEvent)
{
    Sim::ProcessScope scope(process);
    HANDLE events[3];
    for (auto& event : events) {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    // A manual-reset event, created already signalled.
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(events[2]);
    // Only events[2] is set, so the answer is WAIT_OBJECT_0 + 2.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT); // auto-reset
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // manual-reset stays set
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    for (auto& event : events) {
        CloseHandle(event);
    }
    CloseHandle(manual);
}

TEST_F(Win32SyncConcurrency, BadHandlesAreRefused)
{
    Sim::ProcessScope scope(process);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A made-up value that no call here returned.
    HANDLE garbage = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234));
    EXPECT_FALSE(SetEvent(garbage));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(garbage, 0), WAIT_FAILED);
    HANDLE pair[2] = {event, garbage};
    // One bad handle fails the whole wait with WAIT_FAILED, even though the other handle is valid.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event)); // already closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The closed handle is now refused like any bad one.
    EXPECT_FALSE(SetEvent(event));
}

TEST_F(Win32SyncConcurrency, HandlesBelongToTheirProcess)
{
    HANDLE event = nullptr;
    {
        Sim::ProcessScope scope(process);
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    Sim::Process& other = machine.CreateProcess("other.exe", false);
    {
        Sim::ProcessScope scope(other);
        // The same handle value means nothing in another process's table.
        EXPECT_FALSE(SetEvent(event));
    }
    Sim::ProcessScope scope(process);
    EXPECT_TRUE(SetEvent(event));
    CloseHandle(event);
}

struct KernelSide
{
    // Filled in by the reference taken on the user's handle.
    PKEVENT event = nullptr;
    KDPC dpc;
};

void SignalUserEvent(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(static_cast<KernelSide*>(context)->event, 0, FALSE);
}

DWORD WINAPI WaitForKernel(LPVOID parameter)
{
    // Returns 1 only if the wait succeeded.
    return WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
}

TEST_F(Win32SyncConcurrency, UserEventReferencedByKernelIsSignalledFromDpc)
{
    Sim::ProcessScope scope(process);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForKernel, event, 0, nullptr);

    KernelSide kernel;
    // A UserMode reference checks the handle against the current process and the SYNCHRONIZE
    // access, and yields the event itself.
    ASSERT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, UserMode,
                                        reinterpret_cast<PVOID*>(&kernel.event), nullptr),
              STATUS_SUCCESS);
    PVOID wrong = nullptr;
    // A thread handle asked for as an event is refused, and the output is set to null.
    EXPECT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *ExEventObjectType, UserMode, &wrong, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(wrong, nullptr);

    machine.RunFor(Sim::kMillisecond); // the thread now waits on the event
    CloseHandle(event);                // the references keep the event alive
    KeInitializeDpc(&kernel.dpc, SignalUserEvent, &kernel);
    // The DPC signals the event through the kernel pointer, which wakes the user thread blocked on
    // it.
    KeInsertQueueDpc(&kernel.dpc, nullptr, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 1u);
    // The kernel's reference is dropped only after the thread has ended.
    ObDereferenceObject(kernel.event);
    CloseHandle(thread);
}

TEST_F(Win32SyncConcurrency, KernelHandlesAreRefusedFromUserMode)
{
    // The event is created with no process scope, and its handle goes through
    // Platform::InsertHandle.
    PKEVENT event = static_cast<PKEVENT>(Platform::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    KeInitializeEvent(event, NotificationEvent, FALSE);
    HANDLE kernelHandle = nullptr;
    ASSERT_EQ(Platform::InsertHandle(event, EVENT_ALL_ACCESS, true, &kernelHandle), STATUS_SUCCESS);
    // The kernel-mode reference below still succeeds after this dereference, so the handle keeps
    // the event reachable.
    ObDereferenceObject(event);
    PVOID object = nullptr;
    EXPECT_EQ(
        ObReferenceObjectByHandle(kernelHandle, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
        STATUS_INVALID_HANDLE);
    {
        Sim::ProcessScope scope(process);
        // Even inside the client's scope, a KernelMode reference to this handle succeeds.
        EXPECT_EQ(ObReferenceObjectByHandle(kernelHandle, SYNCHRONIZE, *ExEventObjectType, KernelMode,
                                            &object, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);
        // The Win32 side refuses the same handle.
        EXPECT_FALSE(SetEvent(kernelHandle));
    }
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
}

TEST(Win32Process, ThirtyTwoBitProcessMemoryLiesBelowFourGigabytes)
{
    Sim::Machine machine;
    Sim::Process& small = machine.CreateProcess("host32.exe", true);
    Sim::Process& large = machine.CreateProcess("host64.exe", false);
    EXPECT_TRUE(small.Is32Bit());
    EXPECT_FALSE(large.Is32Bit());
    void* block = small.AllocateUserMemory(1 << 20);
    ASSERT_NE(block, nullptr);
    // The whole 1 MiB block must end below 4 GiB.
    EXPECT_LT(reinterpret_cast<uint64_t>(block) + (1 << 20), 0x100000000ULL);
    EXPECT_LT(small.UserAddressLimit(), large.UserAddressLimit());
    EXPECT_TRUE(small.FreeUserMemory(block));
    // A second free of the same block fails.
    EXPECT_FALSE(small.FreeUserMemory(block));
}

} // namespace

namespace {

struct Churn
{
    // Holds the latest handle, which may already be closed by the time the test loads it.
    std::atomic<HANDLE> current{nullptr};
    std::atomic<bool> stop{false};
};

DWORD WINAPI CreateAndCloseEvents(LPVOID parameter)
{
    auto* churn = static_cast<Churn*>(parameter);
    while (!churn->stop.load()) {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The handle is published before it is closed, so the test's reference races the close.
        churn->current.store(event);
        CloseHandle(event);
    }
    return 0;
}

// A reference taken by handle must never see the object freed by a close on another thread.
TEST_F(Win32SyncConcurrency, ReferenceByHandleRacingCloseNeverSeesAFreedObject)
{
    Sim::ProcessScope scope(process);
    Churn churn;
    HANDLE thread = CreateThread(nullptr, 0, CreateAndCloseEvents, &churn, 0, nullptr);
    int referenced = 0;
    // Failures are expected whenever the handle was already closed; only successes touch the
    // object.
    for (int i = 0; i < 20000; ++i) {
        PVOID object = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(churn.current.load(), SYNCHRONIZE, *ExEventObjectType,
                                                 UserMode, &object, nullptr))) {
            // Signalling the event uses it while the reference is held; a freed object here would
            // be the fault the test guards against.
            KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
            ObDereferenceObject(object);
            ++referenced;
        }
    }
    churn.stop.store(true);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The count depends on thread timing, so it is recorded rather than checked.
    RecordProperty("referenced", referenced);
}

} // namespace

namespace {

DWORD WINAPI WaitForGo(LPVOID parameter)
{
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 5;
}

// The kernel watches a client's thread through its user handle: the thread object is signalled
// when the thread ends, also after the client closed its handle.
TEST_F(Win32SyncConcurrency, UserThreadReferencedByKernelIsSignalledWhenItEnds)
{
    Sim::ProcessScope scope(process);
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForGo, go, 0, nullptr);
    PVOID watched = nullptr;
    // The reference is taken before the handle is closed, and it is what keeps the thread object
    // reachable afterwards.
    ASSERT_EQ(
        ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, UserMode, &watched, nullptr),
        STATUS_SUCCESS);
    PVOID wrong = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(go, THREAD_ALL_ACCESS, *PsThreadType, UserMode, &wrong, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    CloseHandle(thread);

    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    // A zero-timeout poll: the thread is still blocked on go, so its object is not signalled.
    EXPECT_EQ(KeWaitForSingleObject(watched, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    SetEvent(go);
    // Once go is set, the thread returns and its object becomes signalled.
    EXPECT_EQ(KeWaitForSingleObject(watched, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(PsIsThreadTerminating(static_cast<PETHREAD>(watched)));
    ObDereferenceObject(watched);
    CloseHandle(go);
}

} // namespace
