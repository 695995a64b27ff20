// A client's threads as a driver sees them: referenced by the user handle that a request carries
// (in the requester's context, with its type and access checked), waited on until they end, and
// ended abruptly by TerminateThread or by a killed process, whose rundown reports pages that a
// driver still holds locked.
#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include "Tests/Support/SystemThreads.h"
#include "Tests/Support/Verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

DWORD WINAPI WaitForever(LPVOID parameter)
{
    // Blocks on whatever handle it is given; the exit code 5 lets tests tell a normal return from
    // a termination.
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 5;
}

DWORD WINAPI SleepForever(LPVOID)
{
    // Never returns on its own, so it ends only when something terminates it.
    Sleep(INFINITE);
    return 6;
}

// Waits in the kernel on a kernel event (as inside a driver's dispatch routine), then in user mode.
DWORD WINAPI WaitInTheKernel(LPVOID parameter)
{
    // The parameter is a KEVENT pointer, not a handle, and the wait is made in kernel mode.
    KeWaitForSingleObject(parameter, Executive, KernelMode, FALSE, nullptr);
    Sleep(INFINITE);
    return 7;
}

DWORD WINAPI TerminateItself(LPVOID)
{
    // The thread's own termination sets code 8; the test expects 8, not the 9 below.
    TerminateThread(GetCurrentThread(), 8);
    return 9;
}

class UserThreads : public ::testing::Test
{
protected:
    // The thread object behind a user handle, referenced as a driver does, or null.
    static PKTHREAD Reference(HANDLE handle, KPROCESSOR_MODE mode = UserMode)
    {
        // Returns the thread object with a reference the caller must drop with
        // ObDereferenceObject. In UserMode the handle must be in the current process's table and
        // allow THREAD_ALL_ACCESS.
        PVOID object = nullptr;
        NTSTATUS status =
            ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, mode, &object, nullptr);
        return NT_SUCCESS(status) ? static_cast<PKTHREAD>(object) : nullptr;
    }

    static bool HasEnded(PKTHREAD thread)
    {
        LARGE_INTEGER poll;
        poll.QuadPart = 0;
        // A zero timeout makes this a poll: a thread object is signalled once the thread ends, so
        // STATUS_SUCCESS means ended and STATUS_TIMEOUT means still running.
        return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS;
    }

    Sim::Machine machine;
    Sim::Process& client = machine.CreateProcess("client.exe", false);
    // The true flag makes this second process 32-bit.
    Sim::Process& other = machine.CreateProcess("other.exe", true);
};

TEST_F(UserThreads, AThreadHandleFromARequestIsReferencedOnlyAsWhatItIs)
{
    Sim::ProcessScope scope(client);
    // A manual-reset event, so it stays signalled once the thread has been released.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForever, go, 0, nullptr);
    HANDLE waitOnly = nullptr;
    // This duplicate carries only SYNCHRONIZE, so it can wait on the thread but not reference it
    // with THREAD_ALL_ACCESS from user mode.
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &waitOnly, SYNCHRONIZE, FALSE, 0));
    HANDLE elsewhere = nullptr;
    {
        Sim::ProcessScope inOther(other);
        // A handle from another process's table; the same value used from the client must not
        // resolve.
        elsewhere = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    // A kernel handle to a system thread that ends at once; it is joined at the end of the test.
    HANDLE kernelHandle =
        TestSupport::StartSystemThread([](PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr);

    struct Case
    {
        const char* what;
        HANDLE handle;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"the thread's own handle", thread, UserMode, STATUS_SUCCESS},
        {"a 32-bit client's sign-extended handle", (HANDLE)(LONG_PTR)(LONG)(ULONG)(ULONG_PTR)thread, UserMode,
         STATUS_SUCCESS},
        {"the calling thread's pseudo-handle", GetCurrentThread(), UserMode, STATUS_SUCCESS},
        {"an event", go, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"a handle without the access, from user mode", waitOnly, UserMode, STATUS_ACCESS_DENIED},
        {"a handle without the access, from kernel mode", waitOnly, KernelMode, STATUS_SUCCESS},
        {"another process's handle", elsewhere, UserMode, STATUS_INVALID_HANDLE},
        {"a kernel handle from user mode", kernelHandle, UserMode, STATUS_INVALID_HANDLE},
        {"no handle", nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"a made-up value", (HANDLE)(ULONG_PTR)0x7FFF0004, UserMode, STATUS_INVALID_HANDLE},
        {"the process pseudo-handle", GetCurrentProcess(), UserMode, STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output starts non-null, so the failing cases prove that the call writes null into
        // it.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(
            ObReferenceObjectByHandle(c.handle, THREAD_ALL_ACCESS, *PsThreadType, c.mode, &object, nullptr),
            c.expected);
        // A successful reference must yield a thread object, and that reference is dropped so no
        // count leaks.
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(Platform::ObjectTypeOf(object), *PsThreadType);
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // A duplicate never widens the access it came from.
    HANDLE wider = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), waitOnly, GetCurrentProcess(), &wider,
                                 THREAD_ALL_ACCESS, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    SetEvent(go);
    // SYNCHRONIZE access is enough to wait for the released thread to end.
    EXPECT_EQ(WaitForSingleObject(waitOnly, INFINITE), WAIT_OBJECT_0);
    for (HANDLE handle : {go, thread, waitOnly}) {
        CloseHandle(handle);
    }
    {
        Sim::ProcessScope inOther(other);
        CloseHandle(elsewhere);
    }
    // Joining the kernel thread needs the system process's context.
    Sim::ProcessScope system(machine.SystemProcess());
    TestSupport::JoinSystemThread(kernelHandle);
}

TEST_F(UserThreads, AReferencedThreadIsWaitedOnUntilItEndsEvenAfterItsHandleIsClosed)
{
    PKTHREAD watched = nullptr;
    HANDLE go = nullptr;
    {
        Sim::ProcessScope scope(client);
        go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, WaitForever, go, 0, nullptr);
        // The reference is taken before CloseHandle, so the thread object outlives the client's
        // handle.
        watched = Reference(thread);
        ASSERT_NE(watched, nullptr);
        CloseHandle(thread);
    }
    // A watcher (a system thread) waits on the thread or on its own stop event, as a driver does.
    struct Watch
    {
        PKTHREAD thread;
        KEVENT stop;
        // Written by the watcher thread and read by the test thread.
        std::atomic<NTSTATUS> woken{STATUS_PENDING};
    } watch;
    watch.thread = watched;
    KeInitializeEvent(&watch.stop, NotificationEvent, FALSE);
    HANDLE watcher = TestSupport::StartSystemThread(
        [](PVOID context) {
            auto* w = static_cast<Watch*>(context);
            // The thread is index 0, so STATUS_WAIT_0 means the thread's end woke the watcher, not
            // the stop event.
            PVOID objects[2] = {w->thread, &w->stop};
            w->woken =
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &watch);
    // After 100 ms of simulated time with the thread still blocked, the watcher must still be
    // asleep.
    machine.RunFor(100 * Sim::kMillisecond);
    EXPECT_EQ(watch.woken.load(), STATUS_PENDING);
    {
        Sim::ProcessScope scope(client);
        SetEvent(go);
        CloseHandle(go);
    }
    TestSupport::JoinSystemThread(watcher);
    EXPECT_EQ(watch.woken.load(), STATUS_WAIT_0);
    EXPECT_TRUE(HasEnded(watched));
    // 5 is what WaitForever returns once released.
    EXPECT_EQ(watched->ExitStatus, 5);
    ObDereferenceObject(watched);
}

TEST_F(UserThreads, TerminateThreadEndsAUserWaitAtOnceAndAKernelWaitOnlyWhenItReturns)
{
    Sim::ProcessScope scope(client);
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    KEVENT kernelEvent;
    KeInitializeEvent(&kernelEvent, NotificationEvent, FALSE);
    struct Case
    {
        const char* what;
        LPTHREAD_START_ROUTINE body;
        PVOID parameter;
        bool endsAtOnce;
    };
    const Case cases[] = {
        {"in a Win32 wait", WaitForever, go, true},
        {"asleep", SleepForever, nullptr, true},
        {"in a kernel wait", WaitInTheKernel, &kernelEvent, false},
        {"terminating itself", TerminateItself, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE thread = CreateThread(nullptr, 0, c.body, c.parameter, 0, nullptr);
        // This gives the new thread 10 ms to reach its wait before it is terminated.
        machine.RunFor(10 * Sim::kMillisecond);
        EXPECT_TRUE(TerminateThread(thread, 0xDEAD));
        // The kernel-wait case does not end within 1000 ms: its termination waits until the thread
        // leaves the kernel.
        EXPECT_EQ(WaitForSingleObject(thread, 1000) == WAIT_OBJECT_0, c.endsAtOnce);
        if (!c.endsAtOnce) {
            KeSetEvent(&kernelEvent, 0, FALSE); // back in user mode, it ends
            EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
        }
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        // A thread that terminated itself keeps its own code 8, because the test's termination
        // comes after it has already ended.
        EXPECT_EQ(code, c.body == TerminateItself ? 8u : 0xDEADu);
        EXPECT_TRUE(TerminateThread(thread, 1)); // an ended thread: nothing to do
        CloseHandle(thread);
    }
    CloseHandle(go);
}

// Locks a page of the process's memory as a driver does for a shared buffer, and keeps it
// locked until `unlock` is set or the watched thread ends.
struct LockedBuffer
{
    // The buffer's address in the process.
    PUCHAR user = nullptr;
    PMDL mdl = nullptr;
    // The system mapping of the locked page, still usable after the process is gone.
    PUCHAR system = nullptr;

    void Lock(Sim::Process& process)
    {
        // Probing a user address needs the owning process's context; IoWriteAccess lets the driver
        // side write through the system mapping.
        Sim::ProcessScope scope(process);
        user = static_cast<PUCHAR>(process.AllocateUserMemory(PAGE_SIZE));
        mdl = IoAllocateMdl(user, PAGE_SIZE, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
        system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    }
    void Unlock()
    {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        // Clearing mdl is how a test sees that a watcher has run Unlock.
        mdl = nullptr;
    }
};

TEST_F(UserThreads, AProcessThatEndsWithLockedPagesIsReportedAndThePagesStayUntilTheUnlock)
{
    LockedBuffer buffer;
    buffer.Lock(client);
    buffer.system[1] = 0x42;
    // Ending a process while its pages are locked is reported, yet the process still ends.
    ExpectVerifierFailure([&] { client.End(); }, "PROCESS_HAS_LOCKED_PAGES");
    EXPECT_TRUE(client.HasEnded());
    // The user address no longer maps, but the system mapping remains until Unlock.
    EXPECT_FALSE(MmIsAddressValid(buffer.user));
    EXPECT_EQ(buffer.system[1], 0x42); // still reached through the system mapping
    buffer.Unlock();
}

TEST_F(UserThreads, AKilledProcessEndsItsThreadsAndGoesAfterTheWatcherTheirEndWokeHasUnlocked)
{
    LockedBuffer buffer;
    buffer.Lock(client);
    PKTHREAD streaming = nullptr;
    {
        // The handles stay open: the rundown closes them.
        Sim::ProcessScope scope(client);
        HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, WaitForever, go, 0, nullptr);
        CreateThread(nullptr, 0, SleepForever, nullptr, 0, nullptr);
        streaming = Reference(thread);
    }
    ASSERT_NE(streaming, nullptr);
    // The watcher unlocks the client's buffer when the client's streaming thread ends.
    struct Watch
    {
        PKTHREAD thread;
        LockedBuffer* buffer;
    } watch{streaming, &buffer};
    HANDLE watcher = TestSupport::StartSystemThread(
        [](PVOID context) {
            auto* w = static_cast<Watch*>(context);
            // Wakes when Terminate ends the streaming thread, then releases the lock.
            KeWaitForSingleObject(w->thread, Executive, KernelMode, FALSE, nullptr);
            w->buffer->Unlock();
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &watch);
    // Lets both threads reach their waits before the kill.
    machine.RunFor(10 * Sim::kMillisecond);

    Platform::VerifierThrowScope verifier;
    // Terminate returns only after the watcher woken by the thread's end has unlocked, so no
    // report is collected and mdl is already null before the join.
    client.Terminate(STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(verifier.OtherThreadReports().empty());
    EXPECT_TRUE(client.HasEnded());
    EXPECT_EQ(client.Handles().Size(), 0u);
    EXPECT_EQ(buffer.mdl, nullptr);
    // The thread's exit status is the status passed to Terminate.
    EXPECT_EQ(streaming->ExitStatus, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(machine.GetKernel().UserThreadsOf(client).empty());
    TestSupport::JoinSystemThread(watcher);
    ObDereferenceObject(streaming);
}

TEST_F(UserThreads, AKilledProcessWhoseDriverKeepsItsPagesLockedIsReported)
{
    LockedBuffer buffer;
    buffer.Lock(client);
    {
        Sim::ProcessScope scope(client);
        CreateThread(nullptr, 0, SleepForever, nullptr, 0, nullptr);
    }
    // With no watcher, the page is still locked when the process dies, so the rundown reports it.
    ExpectVerifierFailure([&] { client.Terminate(1); }, "PROCESS_HAS_LOCKED_PAGES");
    EXPECT_TRUE(client.HasEnded());
    buffer.Unlock();
}

} // namespace
