// Global memory of a simulated process is that process's user memory: the kernel can probe and
// lock a block the process allocated, and its pages outlive a GlobalFree while locked.
#include "Platform/Win32/WinGlobal.h"
#include "Platform/Win32/WinGlobalHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class GlobalMemoryUser : public ::testing::Test
{
protected:
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host.exe", false);
    Sim::Process& other = machine.CreateProcess("other.exe", false);
};

TEST_F(GlobalMemoryUser, BlocksLieInTheProcessUserMemory)
{
    Sim::ProcessScope scope(process);
    const size_t bytes = 3 * 4096 + 104;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    ASSERT_NE(block, nullptr);
    auto* data = static_cast<BYTE*>(GlobalLock(block));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[bytes - 1], 0);
    EXPECT_TRUE(process.ContainsUserRange(data, bytes, true));
    EXPECT_FALSE(other.ContainsUserRange(data, bytes, false)) << "another process cannot name it";
    // A driver locks the pages; the process frees the block; the locked pages stay.
    ASSERT_TRUE(process.LockUserRange(data, bytes));
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_FALSE(process.ContainsUserRange(data, bytes, false)) << "the user view is gone";
    EXPECT_TRUE(process.OverlapsFreedUserMemory(data, bytes));
    process.UnlockUserRange(data, bytes);
}

TEST_F(GlobalMemoryUser, ReallocationKeepsTheContentsInUserMemory)
{
    Sim::ProcessScope scope(process);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
    auto* data = static_cast<BYTE*>(GlobalLock(block));
    std::memset(data, 0x5A, 16);
    GlobalUnlock(block);
    ASSERT_EQ(GlobalReAlloc(block, 8192, GMEM_MOVEABLE), block);
    data = static_cast<BYTE*>(GlobalLock(block));
    EXPECT_EQ(data[15], 0x5A);
    EXPECT_EQ(data[16], 0);
    EXPECT_TRUE(process.ContainsUserRange(data, 8192, true));
    GlobalUnlock(block);
    GlobalFree(block);
}

// The free observer runs on the freeing thread once the block's user view is gone, for blocks of
// a simulated process only, and may call platform routines.
TEST_F(GlobalMemoryUser, TheFreeObserverSeesTheBlockAlreadyGone)
{
    Sim::ProcessScope scope(process);
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, 64);
    ASSERT_NE(block, nullptr);
    int seen = 0;
    Platform::ObserveGlobalFrees([&](HGLOBAL freed) {
        ++seen;
        EXPECT_EQ(freed, block);
        EXPECT_FALSE(process.ContainsUserRange(freed, 64, false));
        EXPECT_EQ(GlobalSize(freed), 0u) << "no longer a live block";
    });
    EXPECT_EQ(GlobalFree(block), nullptr);
    Platform::ObserveGlobalFrees(nullptr);
    EXPECT_EQ(seen, 1);
    block = GlobalAlloc(GMEM_FIXED, 64);
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(seen, 1) << "no observer any more";
}

} // namespace

namespace {

TEST(GlobalMemoryUser32, ABlockOfA32BitProcessLiesBelowTwoGigabytes)
{
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host32.exe", true);
    Sim::ProcessScope scope(process);
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_LT(reinterpret_cast<uintptr_t>(block), uintptr_t{1} << 31)
        << "a fixed block's handle is its address";
    EXPECT_TRUE(process.ContainsUserRange(block, 4096, true));
    EXPECT_EQ(GlobalFree(block), nullptr);
}

} // namespace
