// The worker-thread base: the start hand-shake, a second start, failures to create the start
// event or the thread, and the stop order its derived classes follow.
#include "Shared/ThreadBase.h"

#include "Platform/Nt/ExHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Pool tags of the kernel objects behind user events and threads.
constexpr ULONG kEventObjectTag = 'nevE';
constexpr ULONG kThreadObjectTag = 'erhT';

// A derived thread as the user-mode parts write them: a quit event that ends the body (when the
// quit handling agrees) and a user event that wakes it; stopped by setting the quit event.
class WorkerThread : public CThreadBase
{
public:
    ~WorkerThread() { Stop(); }

    BOOL StartWithEvents()
    {
        if (quitEvent == nullptr) {
            quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }
        if (quitEvent != nullptr && userEvent == nullptr) {
            userEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }
        if (quitEvent == nullptr || userEvent == nullptr) {
            CloseEvents();
            return FALSE;
        }
        return Start();
    }

    void Stop()
    {
        if (quitEvent != nullptr) {
            SetEvent(quitEvent);
        }
        if (threadHandle != nullptr) {
            WaitForSingleObject(threadHandle, INFINITE);
            GetExitCodeThread(threadHandle, &exitCode);
            CloseHandle(threadHandle);
        }
        threadHandle = nullptr;
        threadId = 0;
        CloseEvents();
    }

    HANDLE ThreadHandle() const { return threadHandle; }
    DWORD ThreadId() const { return threadId; }
    HANDLE StartEvent() const { return startEvent; }

    HANDLE quitEvent = nullptr;
    HANDLE userEvent = nullptr;
    std::atomic<bool> acceptQuit{true};
    std::atomic<int> quitCalls{0};
    std::atomic<int> userCalls{0};
    std::atomic<DWORD> bodyThreadId{0};
    HANDLE userSeen = nullptr; // set by the body after each user wake-up, when given
    DWORD exitCode = 0;        // the ended thread's, as Stop found it

protected:
    DWORD Run() override
    {
        bodyThreadId = GetCurrentThreadId();
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        HANDLE events[2] = {quitEvent, userEvent};
        for (;;) {
            DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (result == WAIT_OBJECT_0) {
                ++quitCalls;
                if (acceptQuit) {
                    return 1;
                }
            } else if (result == WAIT_OBJECT_0 + 1) {
                ++userCalls;
                if (userSeen != nullptr) {
                    SetEvent(userSeen);
                }
            }
        }
    }

private:
    void CloseEvents()
    {
        if (quitEvent != nullptr) {
            CloseHandle(quitEvent);
        }
        if (userEvent != nullptr) {
            CloseHandle(userEvent);
        }
        quitEvent = nullptr;
        userEvent = nullptr;
    }
};

class ThreadBase : public ::testing::Test
{
protected:
    size_t Handles() { return process.Handles().Size(); }

    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host.exe", false);
};

TEST_F(ThreadBase, StartReturnsWithTheBodyRunningAndOnlyItsThreadHandleLeft)
{
    Sim::ProcessScope scope(process);
    WorkerThread worker;
    size_t before = Handles();
    ASSERT_TRUE(worker.StartWithEvents());
    EXPECT_NE(worker.ThreadHandle(), nullptr);
    EXPECT_NE(worker.ThreadId(), 0u);
    EXPECT_EQ(worker.StartEvent(), nullptr);
    // Quit and user events plus the thread handle: the start event is closed again.
    EXPECT_EQ(Handles(), before + 3);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(worker.ThreadHandle(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // A wake-up set at once is seen by the body's first wait.
    worker.userSeen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(worker.userEvent);
    EXPECT_EQ(WaitForSingleObject(worker.userSeen, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(worker.userCalls, 1);
    EXPECT_EQ(worker.bodyThreadId, worker.ThreadId());
    EXPECT_EQ(GetThreadPriority(worker.ThreadHandle()), THREAD_PRIORITY_TIME_CRITICAL);

    worker.Stop();
    EXPECT_EQ(worker.exitCode, 1u); // the body's result
    EXPECT_EQ(worker.ThreadHandle(), nullptr);
    EXPECT_EQ(worker.ThreadId(), 0u);
    EXPECT_EQ(worker.quitEvent, nullptr);
    EXPECT_EQ(worker.userEvent, nullptr);
    CloseHandle(worker.userSeen);
    EXPECT_EQ(Handles(), before);
}

TEST_F(ThreadBase, SecondStartOnARunningObjectCreatesNothing)
{
    Sim::ProcessScope scope(process);
    WorkerThread worker;
    ASSERT_TRUE(worker.StartWithEvents());
    HANDLE thread = worker.ThreadHandle();
    DWORD id = worker.ThreadId();
    size_t before = Handles();
    EXPECT_TRUE(worker.Start());
    EXPECT_EQ(worker.ThreadHandle(), thread);
    EXPECT_EQ(worker.ThreadId(), id);
    EXPECT_EQ(Handles(), before);
    worker.Stop();
}

TEST_F(ThreadBase, StoppingANeverStartedObjectClosesItsEvents)
{
    Sim::ProcessScope scope(process);
    WorkerThread worker;
    size_t before = Handles();
    worker.quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    worker.userEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    worker.Stop();
    EXPECT_EQ(worker.ThreadHandle(), nullptr);
    EXPECT_EQ(worker.ThreadId(), 0u);
    EXPECT_EQ(worker.quitEvent, nullptr);
    EXPECT_EQ(Handles(), before);
}

TEST_F(ThreadBase, StopThenStartRunsAFreshThreadWithFreshEvents)
{
    Sim::ProcessScope scope(process);
    WorkerThread worker;
    ASSERT_TRUE(worker.StartWithEvents());
    DWORD first = worker.ThreadId();
    worker.Stop();
    ASSERT_TRUE(worker.StartWithEvents());
    EXPECT_NE(worker.ThreadId(), first);
    EXPECT_NE(worker.quitEvent, nullptr);
    worker.Stop();
    EXPECT_EQ(worker.quitCalls, 2);
}

TEST_F(ThreadBase, ABodyThatRefusesTheQuitKeepsRunningUntilItAccepts)
{
    Sim::ProcessScope scope(process);
    WorkerThread worker;
    worker.acceptQuit = false;
    ASSERT_TRUE(worker.StartWithEvents());
    SetEvent(worker.quitEvent);
    // The body handled the quit and waits again: the thread has not ended.
    EXPECT_EQ(WaitForSingleObject(worker.ThreadHandle(), 50), WAIT_TIMEOUT);
    EXPECT_EQ(worker.quitCalls, 1);
    worker.acceptQuit = true;
    worker.Stop();
    EXPECT_EQ(worker.quitCalls, 2);
    EXPECT_EQ(worker.exitCode, 1u);
}

// Either kernel object that Start needs may be missing: it answers FALSE, leaves no thread
// identity behind and no handle open.
TEST_F(ThreadBase, StartFailsCleanlyWhenItsEventOrThreadCannotBeCreated)
{
    struct Case
    {
        const char* what;
        ULONG tag;
    };
    const Case cases[] = {{"start event", kEventObjectTag}, {"thread", kThreadObjectTag}};
    Sim::ProcessScope scope(process);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerThread worker;
        size_t before = Handles();
        worker.quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        worker.userEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        Platform::PoolFailNextAllocationsWithTag(c.tag, 1);
        EXPECT_FALSE(worker.Start());
        Platform::PoolFailNextAllocationsWithTag(c.tag, 0);
        EXPECT_EQ(worker.ThreadHandle(), nullptr);
        EXPECT_EQ(worker.ThreadId(), 0u);
        EXPECT_EQ(worker.StartEvent(), nullptr);
        EXPECT_EQ(Handles(), before + 2); // the derived class's two events only
        // Nothing is left half-made: a later start succeeds.
        EXPECT_TRUE(worker.Start());
        worker.Stop();
        EXPECT_EQ(Handles(), before);
    }
}

// Run under the parallel schedule (and ThreadSanitizer): the owner starts, wakes and stops the
// thread over and over while the body runs on its own host thread.
using ThreadBaseConcurrency = ThreadBase;

TEST_F(ThreadBaseConcurrency, RepeatedStartWakeAndStopCycles)
{
    Sim::ProcessScope scope(process);
    WorkerThread worker;
    worker.userSeen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    size_t before = Handles();
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_TRUE(worker.StartWithEvents());
        SetEvent(worker.userEvent);
        ASSERT_EQ(WaitForSingleObject(worker.userSeen, 5000), WAIT_OBJECT_0);
        worker.Stop();
        ASSERT_EQ(worker.exitCode, 1u);
    }
    EXPECT_EQ(worker.userCalls, 20);
    EXPECT_EQ(worker.quitCalls, 20);
    EXPECT_EQ(Handles(), before);
    CloseHandle(worker.userSeen);
}

} // namespace
