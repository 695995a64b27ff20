// Critical sections: recursion by the owner, other threads kept out and woken in virtual time,
// and misuse reported as a verifier would report it.
#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

namespace {

// State the threads share through their parameter; lock guards counter, and enteredAt records when
// a waiting thread finally got in.
struct Shared
{
    CRITICAL_SECTION lock;
    LONG counter = 0;
    HANDLE entered = nullptr;
    DWORD enteredAt = 0;
};

// Returns 1 when the try was refused while the section was held and the thread entered after it
// was released, and 2 if the try wrongly succeeded.
DWORD WINAPI TryThenEnter(LPVOID parameter)
{
    auto* shared = static_cast<Shared*>(parameter);
    if (TryEnterCriticalSection(&shared->lock)) {
        return 2; // the owner still holds it: must not happen
    }
    EnterCriticalSection(&shared->lock);
    // Read while holding the section, so the tick can be no earlier than the moment the section
    // became free.
    shared->enteredAt = GetTickCount();
    LeaveCriticalSection(&shared->lock);
    return 1;
}

// Returns 1 only if leaving a section this thread does not own was reported as a VerifierFailure.
DWORD WINAPI LeaveForeign(LPVOID parameter)
{
    auto* shared = static_cast<Shared*>(parameter);
    // Within this scope a reported misuse is thrown as VerifierFailure, which the catch below
    // depends on.
    Platform::VerifierThrowScope throwing;
    try {
        LeaveCriticalSection(&shared->lock);
    } catch (const Platform::VerifierFailure&) {
        return 1;
    }
    return 0;
}

class CriticalSection : public ::testing::Test
{
protected:
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host.exe", false);
};

TEST_F(CriticalSection, OwnerReentersAndOthersWaitUntilTheLastLeave)
{
    Sim::ProcessScope scope(process);
    Shared shared;
    InitializeCriticalSection(&shared.lock);
    EnterCriticalSection(&shared.lock);
    // The owner's try succeeds and counts as a second enter, so two leaves are needed to free the
    // section.
    EXPECT_TRUE(TryEnterCriticalSection(&shared.lock)) << "recursive for its owner";
    EXPECT_EQ(shared.lock.RecursionCount, 2);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    HANDLE thread = CreateThread(nullptr, 0, TryThenEnter, &shared, 0, nullptr);
    // Sleeping in virtual time lets the new thread run, fail its try and block in
    // EnterCriticalSection.
    Sleep(100);
    LeaveCriticalSection(&shared.lock);
    // After one of its two leaves the owner still holds the section, so the thread cannot finish
    // within 50 ms.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT) << "one enter is still held";
    // Read before the last leave, so a thread that gets in only afterwards must record a later
    // tick.
    DWORD released = GetTickCount();
    LeaveCriticalSection(&shared.lock);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_GE(shared.enteredAt, released);
    CloseHandle(thread);
    DeleteCriticalSection(&shared.lock);
}

TEST_F(CriticalSection, MisuseIsReported)
{
    Sim::ProcessScope scope(process);
    Shared shared;
    InitializeCriticalSection(&shared.lock);
    {
        Platform::VerifierThrowScope throwing;
        EXPECT_THROW(LeaveCriticalSection(&shared.lock), Platform::VerifierFailure) << "not entered";
        // Entered so the delete meets a held section; the throw leaves the section intact and
        // still held by this thread.
        EnterCriticalSection(&shared.lock);
        EXPECT_THROW(DeleteCriticalSection(&shared.lock), Platform::VerifierFailure) << "still held";
    }
    HANDLE thread = CreateThread(nullptr, 0, LeaveForeign, &shared, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 1u) << "left by a thread that does not hold it";
    CloseHandle(thread);
    // The enter taken inside the throwing scope is still outstanding, so this leave frees the
    // section and makes the delete legal.
    LeaveCriticalSection(&shared.lock);
    DeleteCriticalSection(&shared.lock);
    // A new scope is needed because the earlier one ended with its block.
    Platform::VerifierThrowScope throwing;
    EXPECT_THROW(EnterCriticalSection(&shared.lock), Platform::VerifierFailure) << "deleted";
}

DWORD WINAPI AddMany(LPVOID parameter)
{
    auto* shared = static_cast<Shared*>(parameter);
    for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&shared->lock);
        // Reading and writing in separate steps means any overlap between two threads would lose
        // an increment and show in the total.
        LONG value = shared->counter;
        shared->counter = value + 1;
        LeaveCriticalSection(&shared->lock);
    }
    return 0;
}

using CriticalSectionConcurrency = CriticalSection;

TEST_F(CriticalSectionConcurrency, ThreadsThatShareASectionLoseNoUpdate)
{
    Sim::ProcessScope scope(process);
    Shared shared;
    InitializeCriticalSection(&shared.lock);
    HANDLE threads[4];
    for (HANDLE& thread : threads) {
        thread = CreateThread(nullptr, 0, AddMany, &shared, 0, nullptr);
    }
    // With wait-all set, WAIT_OBJECT_0 means all four threads have finished.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    // Four threads each adding 2000 give 8000 when no update is lost.
    EXPECT_EQ(shared.counter, 4 * 2000);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    DeleteCriticalSection(&shared.lock);
}

} // namespace
