// User-mode pages (VirtualAlloc/VirtualFree) that the kernel accepts as the process's own memory,
// and critical sections shared by the threads of a process.
#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

namespace {

// Each test gets its own simulated machine and one process created with the false flag, which the
// 32-bit process test elsewhere shows is not 32-bit.
class UserPagesConcurrency : public ::testing::Test
{
protected:
    Sim::Machine machine;
    // This initializer calls into machine, so machine must stay declared above it; members are
    // built in declaration order.
    Sim::Process& process = machine.CreateProcess("panel.exe", false);
};

TEST_F(UserPagesConcurrency, PagesAreTheProcessesOwnUserMemory)
{
    // While this scope lives, the Win32 calls below act for this process, and the pages land in
    // its user range.
    Sim::ProcessScope scope(process);
    // 184 bytes is not a whole page, yet the check below asks only that those 184 bytes count as
    // the process's own.
    auto* pages =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, 184, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages[0], 0) << "fresh pages are zero";
    EXPECT_TRUE(process.ContainsUserRange(pages, 184, true));
    EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
    // After the release, the same 184 bytes no longer count as the process's memory.
    EXPECT_FALSE(process.ContainsUserRange(pages, 184, false));
}

TEST_F(UserPagesConcurrency, WhatIsNotServedIsRefused)
{
    Sim::ProcessScope scope(process);
    struct Case
    {
        SIZE_T size;
        DWORD type;
        DWORD protect;
    };
    // Each case must fail with ERROR_INVALID_PARAMETER: a zero size, a reservation without a
    // commit, and no-access pages.
    const Case cases[] = {
        {0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
        {4096, MEM_RESERVE, PAGE_READWRITE},
        {4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS},
    };
    for (const Case& c : cases) {
        // The error is cleared first, so the value checked below can only come from this
        // VirtualAlloc call.
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(nullptr, c.size, c.type, c.protect), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    void* pages = VirtualAlloc(nullptr, 16, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    // The refused release leaves the block allocated, which is why the release with size 0 on the
    // next lines still succeeds.
    EXPECT_FALSE(VirtualFree(pages, 16, MEM_RELEASE)) << "a release takes size 0";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(VirtualFree(pages, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(pages, 0, MEM_RELEASE)) << "released already";
    // A second release of the same address is told apart from a bad argument by
    // ERROR_INVALID_ADDRESS.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
}

struct Shared
{
    CRITICAL_SECTION section;
    long counter = 0;
    // inside counts the threads currently past the enter, so it goes above 1 only if two threads
    // are in the section together.
    long inside = 0;
    // Each time a thread entered while another was inside, this goes up by one; the test expects
    // 0.
    long overlaps = 0;
};

DWORD WINAPI Count(LPVOID parameter)
{
    auto* shared = static_cast<Shared*>(parameter);
    for (int i = 0; i < 200; ++i) {
        EnterCriticalSection(&shared->section);
        // The thread enters twice and leaves twice below; if the leaves did not match the enters,
        // the section would stay owned and the other threads would never get in.
        EnterCriticalSection(&shared->section); // the owner enters again without waiting
        if (++shared->inside != 1) {
            ++shared->overlaps;
        }
        ++shared->counter;
        // i = 0, 50, 100 and 150 sleep, so each thread sleeps four times while holding the
        // section.
        if (i % 50 == 0) {
            Sleep(1); // waiting inside: the other thread must wait on the section
        }
        --shared->inside;
        LeaveCriticalSection(&shared->section);
        LeaveCriticalSection(&shared->section);
    }
    return 0;
}

TEST_F(UserPagesConcurrency, ASectionLetsOneThreadInAtATime)
{
    Sim::ProcessScope scope(process);
    Shared shared;
    InitializeCriticalSection(&shared.section);
    HANDLE threads[3];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, Count, &shared, 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 60000), DWORD(WAIT_OBJECT_0));
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    // Three threads each add 200, so 600 means no increment was lost.
    EXPECT_EQ(shared.counter, 600);
    EXPECT_EQ(shared.overlaps, 0);
    DeleteCriticalSection(&shared.section);
}

} // namespace
