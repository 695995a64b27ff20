// User memory belongs to its process: locked pages reach kernel code through a system mapping of
// their own, which outlives the user view until it is unmapped and unlocked; a touch of freed
// user memory, of a removed mapping or of another process's memory outside its context is
// reported with the faulting thread.
#include "Tests/Support/Guarded.h"
#include "Tests/Platform/IoTestDriver.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Support/UserBuffer.h"

#include "Sim/Core/Thread.h"
#include "Sim/Core/UserMemory.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/MmHost.h"

#include <cstring>
#include <functional>

namespace IoTest {
namespace {

using TestSupport::UserBuffer;

using TestSupport::Guarded;

// Runs the action on a system thread (kernel code with no user process of its own).
void OnSystemThread(const std::function<void()>& action)
{
    HANDLE thread = TestSupport::StartSystemThread(
        [](PVOID context) {
            (*static_cast<const std::function<void()>*>(context))();
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        const_cast<std::function<void()>*>(&action));
    TestSupport::JoinSystemThread(thread);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Expects exactly one report, under `rule`, saying `what`, from the thread named `thread`.
void ExpectOneReport(Platform::VerifierThrowScope& scope, const std::string& rule, const std::string& what,
                     const std::string& thread)
{
    auto reports = scope.OtherThreadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(Contains(reports[0], rule + ": ")) << reports[0];
    EXPECT_TRUE(Contains(reports[0], what)) << reports[0];
    EXPECT_TRUE(Contains(reports[0], "thread '" + thread)) << reports[0];
}

// A locked MDL of user memory of the current process.
PMDL LockUser(PVOID address, ULONG bytes, LOCK_OPERATION operation = IoWriteAccess)
{
    PMDL mdl = IoAllocateMdl(address, bytes, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, UserMode, operation);
    return mdl;
}

void Release(PMDL mdl)
{
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

class MmUserMemory : public DriverFixture
{
protected:
    ~MmUserMemory() override { Sim::UserMemory::OpenAllContexts(); }
};

TEST_F(MmUserMemory, LockedPagesAreReachedThroughASystemMappingOfTheirOwn)
{
    Sim::ProcessScope scope(client);
    UserBuffer<UCHAR> buffer(client, 3 * PAGE_SIZE);
    PUCHAR user = buffer.get() + 0x321;
    PMDL mdl = LockUser(user, 2 * PAGE_SIZE);
    auto system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, user);
    EXPECT_EQ(BYTE_OFFSET(system), 0x321u);
    EXPECT_EQ(mdl->MappedSystemVa, system);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), system); // mapped once
    EXPECT_EQ(Platform::PoolOutstanding()["MmSa"].allocations, 1u);

    // Both addresses name the same pages.
    system[0] = 0x11;
    system[2 * PAGE_SIZE - 1] = 0x22;
    user[1] = 0x33;
    EXPECT_EQ(user[0], 0x11);
    EXPECT_EQ(user[2 * PAGE_SIZE - 1], 0x22);
    EXPECT_EQ(system[1], 0x33);
    // The mapping is system memory: no user buffer of the process.
    EXPECT_EQ(Guarded([&] { ProbeForRead(system, 16, 1); }), STATUS_ACCESS_VIOLATION);

    MmUnmapLockedPages(system, mdl);
    EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    EXPECT_FALSE(MmIsAddressValid(system));
    EXPECT_EQ(Platform::PoolOutstanding().count("MmSa"), 0u);
    EXPECT_TRUE(MmIsAddressValid(user)); // the user view is untouched
    Release(mdl);
}

TEST_F(MmUserMemory, MappingWithoutWriteIsReadOnly)
{
    Sim::ProcessScope scope(client);
    UserBuffer<UCHAR> buffer(client, 64);
    buffer[0] = 0x5A;
    PMDL mdl = LockUser(buffer.get(), 64, IoReadAccess);
    auto system =
        static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoWrite));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system[0], 0x5A);
    EXPECT_FALSE(Platform::HostRangeAccessible(system, 64, true));
    Release(mdl);
}

TEST_F(MmUserMemory, MappingFailsUnderLowResources)
{
    Sim::ProcessScope scope(client);
    UserBuffer<UCHAR> buffer(client, 64);
    PMDL mdl = LockUser(buffer.get(), 64);
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    Platform::PoolFailNextAllocations(1);
    ExpectVerifierFailure(
        [&] { MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, TRUE, NormalPagePriority); },
        "NO_MORE_SYSTEM_PTES", "MmUserMemoryTests.cpp");
    // Resources back, the mapping is had.
    EXPECT_NE(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    Release(mdl);
    EXPECT_EQ(Platform::PoolOutstanding().count("MmSa"), 0u);
}

TEST_F(MmUserMemory, MappingMisuseIsReported)
{
    Sim::ProcessScope scope(client);
    UserBuffer<UCHAR> buffer(client, 64);
    PMDL mdl = LockUser(buffer.get(), 64);
    PVOID system =
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
    ASSERT_NE(system, nullptr);
    ExpectVerifierFailure(
        [&] { MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority); },
        "DRIVER_VERIFIER_DETECTED_VIOLATION", "MmUserMemoryTests.cpp");
    ExpectVerifierFailure([&] { MmUnmapLockedPages(buffer.get(), mdl); },
                          "DRIVER_VERIFIER_DETECTED_VIOLATION", "MmUserMemoryTests.cpp");
    Release(mdl); // the unlock removes the mapping with it
    EXPECT_FALSE(MmIsAddressValid(system));
    EXPECT_EQ(Platform::PoolOutstanding().count("MmSa"), 0u);
}

TEST_F(MmUserMemory, LockedPagesOutliveTheirProcess)
{
    PMDL mdl = nullptr;
    PUCHAR user = nullptr;
    {
        Sim::ProcessScope scope(client);
        HANDLE device = Open();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        user = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
        user[10] = 0x77;
        mdl = LockUser(user, PAGE_SIZE);
    }
    // Ending with pages locked is reported; the pages stay until the unlock all the same.
    ExpectVerifierFailure([&] { client.End(); }, "PROCESS_HAS_LOCKED_PAGES");
    // Its handles closed in its context, its memory is gone and no more can be had.
    EXPECT_EQ(State().Events(), "CUX");
    EXPECT_EQ(client.Handles().Size(), 0u);
    EXPECT_FALSE(MmIsAddressValid(user));
    EXPECT_EQ(client.AllocateUserMemory(PAGE_SIZE), nullptr);
    EXPECT_FALSE(client.ContainsUserRange(user, 1, false));

    // The locked pages can still be mapped and written until the unlock.
    auto system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system[10], 0x77);
    system[11] = 0x78;
    Release(mdl);
    EXPECT_FALSE(MmIsAddressValid(system));
}

// What kernel code touches after it went, and the report it earns.
struct StaleTouch
{
    const char* what;
    std::function<PUCHAR(Sim::Process&)> prepare; // answers the stale address
    const char* rule;
    const char* detail;
};

TEST_F(MmUserMemory, TouchesOfWhatIsGoneAreReportedWithTheThread)
{
    const StaleTouch cases[] = {
        {"freed user memory",
         [](Sim::Process& process) {
             auto user = static_cast<PUCHAR>(process.AllocateUserMemory(64));
             process.FreeUserMemory(user);
             return user;
         },
         "USER_MEMORY_USED_AFTER_FREE", "after the process freed it"},
        {"user memory of a locked block that was freed",
         [](Sim::Process& process) {
             auto user = static_cast<PUCHAR>(process.AllocateUserMemory(64));
             PMDL mdl = LockUser(user, 64);
             process.FreeUserMemory(user); // the view goes at once, the lock notwithstanding
             Release(mdl);
             return user;
         },
         "USER_MEMORY_USED_AFTER_FREE", "after the process freed it"},
        {"user memory of an ended process",
         [](Sim::Process& process) {
             auto user = static_cast<PUCHAR>(process.AllocateUserMemory(64));
             process.End();
             return user;
         },
         "USER_MEMORY_USED_AFTER_FREE", "after the process ended"},
        {"an unmapped system mapping",
         [](Sim::Process& process) {
             auto user = static_cast<PUCHAR>(process.AllocateUserMemory(64));
             PMDL mdl = LockUser(user, 64);
             auto system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
             MmUnmapLockedPages(system, mdl);
             Release(mdl);
             return system;
         },
         "PAGE_FAULT_IN_NONPAGED_AREA", "after MmUnmapLockedPages or MmUnlockPages"},
        {"a system mapping whose pages were unlocked",
         [](Sim::Process& process) {
             auto user = static_cast<PUCHAR>(process.AllocateUserMemory(64));
             PMDL mdl = LockUser(user, 64);
             auto system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
             Release(mdl);
             return system;
         },
         "PAGE_FAULT_IN_NONPAGED_AREA", "after MmUnmapLockedPages or MmUnlockPages"},
    };
    for (const StaleTouch& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::Process& process = machine.CreateProcess("stale.exe", false);
        PUCHAR stale = nullptr;
        {
            Sim::ProcessScope scope(process);
            stale = c.prepare(process);
        }
        // A system thread writes, the test thread reads: each touch is reported once, from the
        // thread that made it, and the simulation goes on.
        Platform::VerifierThrowScope scope;
        OnSystemThread([stale] { stale[5] = 1; });
        ExpectOneReport(scope, c.rule, c.detail, "system thread");
        EXPECT_TRUE(Contains(scope.OtherThreadReports()[0], "'stale.exe'"));
    }
    // On the test's own thread the report is recorded too: a fault cannot unwind into the test.
    Sim::Process& process = machine.CreateProcess("late.exe", true);
    PUCHAR stale = nullptr;
    {
        Sim::ProcessScope scope(process);
        stale = cases[0].prepare(process);
    }
    Platform::VerifierThrowScope scope;
    volatile UCHAR value = stale[3];
    (void)value;
    ExpectOneReport(scope, "USER_MEMORY_USED_AFTER_FREE", "'late.exe'", Sim::CurrentThreadRecord()->name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' symbolizer names the faulting line.
    EXPECT_TRUE(Contains(scope.OtherThreadReports()[0], "MmUserMemoryTests.cpp:"))
        << scope.OtherThreadReports()[0];
#endif
}

TEST_F(MmUserMemory, OnlyTheCurrentContextsUserMemoryIsAccessible)
{
    UserBuffer<UCHAR> mine(client, 64);
    UserBuffer<UCHAR> theirs(client32, 64);
    UserBuffer<UCHAR> readOnly(client, 64);
    client.ProtectUserMemory(readOnly.get(), false);
    PMDL mdl = nullptr;
    PUCHAR system = nullptr;
    {
        Sim::ProcessScope scope(client);
        mdl = LockUser(mine.get(), 64);
        system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    }
    struct Case
    {
        Sim::Process* running;
        bool mine;
        bool theirs;
    };
    const Case cases[] = {
        {&client, true, false},
        {&client32, false, true},
        {nullptr, false, false}, // a processor running DPCs
        {&machine.SystemProcess(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.running != nullptr ? c.running->Name() : "no process");
        Sim::UserMemory::EnterContext(c.running);
        EXPECT_EQ(MmIsAddressValid(mine.get()) != FALSE, c.mine);
        EXPECT_EQ(MmIsAddressValid(theirs.get()) != FALSE, c.theirs);
        EXPECT_EQ(Platform::HostRangeAccessible(readOnly.get(), 1, false), c.mine);
        EXPECT_FALSE(Platform::HostRangeAccessible(readOnly.get(), 1, true)); // still read-only
        EXPECT_TRUE(MmIsAddressValid(system)); // system space is in every context
    }

    // Memory allocated meanwhile follows the context; acting in a process switches to it.
    Sim::UserMemory::EnterContext(nullptr);
    UserBuffer<UCHAR> fresh(client, 64);
    EXPECT_FALSE(MmIsAddressValid(fresh.get()));
    {
        Sim::ProcessScope scope(client);
        EXPECT_TRUE(MmIsAddressValid(fresh.get()));
        EXPECT_FALSE(MmIsAddressValid(theirs.get()));
    }
    EXPECT_FALSE(MmIsAddressValid(fresh.get()));

    Sim::UserMemory::OpenAllContexts();
    EXPECT_FALSE(Sim::UserMemory::ChecksContexts());
    for (PUCHAR address : {mine.get(), theirs.get(), fresh.get()}) {
        EXPECT_TRUE(MmIsAddressValid(address));
    }
    Sim::ProcessScope scope(client);
    Release(mdl);
}

// A DPC queued with a raw user address and with a locked system mapping of the same buffer.
struct DpcWrite
{
    KDPC dpc;
    PUCHAR target;
    UCHAR value;
};

void WriteFromDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto write = static_cast<DpcWrite*>(context);
    write->target[0] = write->value;
}

TEST_F(MmUserMemory, ADpcReachesUserMemoryOnlyThroughALockedMapping)
{
    UserBuffer<UCHAR> buffer(client, 64);
    PMDL mdl = nullptr;
    PUCHAR system = nullptr;
    {
        Sim::ProcessScope scope(client);
        mdl = LockUser(buffer.get(), 64);
        system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    }
    // The processors run with no process context.
    Sim::UserMemory::EnterContext(nullptr);
    Platform::VerifierThrowScope scope;
    DpcWrite right{{}, system, 0x41};
    KeInitializeDpc(&right.dpc, WriteFromDpc, &right);
    KeInsertQueueDpc(&right.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(scope.OtherThreadReports().empty());

    DpcWrite wrong{{}, buffer.get() + 1, 0x42};
    KeInitializeDpc(&wrong.dpc, WriteFromDpc, &wrong);
    KeInsertQueueDpc(&wrong.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    ExpectOneReport(scope, "USER_MEMORY_OUTSIDE_PROCESS_CONTEXT", "'client.exe'", "processor ");
    EXPECT_TRUE(Contains(scope.OtherThreadReports()[0], "while no user process is the current context"));

    Sim::ProcessScope inClient(client);
    EXPECT_EQ(buffer[0], 0x41);
    EXPECT_EQ(buffer[1], 0x42); // the reported write went through
    Release(mdl);
}

void WriteFromThread(PVOID context)
{
    WriteFromDpc(nullptr, context, nullptr, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// In the one-thread-at-a-time schedule the machine switches the user context with every thread
// it runs: a system thread or a DPC that keeps a raw user address is caught with no set-up,
// while the process's own thread and a locked mapping reach the memory.
TEST(MmUserMemoryContexts, TheDeterministicScheduleCatchesUserMemoryTouchedOutsideItsProcess)
{
    Sim::MachineOptions options;
    options.schedule = Sim::Schedule::Deterministic;
    options.seed = 7;
    Sim::Machine machine(options);
    ASSERT_TRUE(Sim::UserMemory::ChecksContexts());
    Sim::Process& client = machine.CreateProcess("client.exe", false);
    UserBuffer<UCHAR> buffer(client, 64);
    Platform::VerifierThrowScope scope;

    DpcWrite fromThread{{}, buffer.get(), 0x51};
    TestSupport::JoinSystemThread(TestSupport::StartSystemThread(WriteFromThread, &fromThread));
    ExpectOneReport(scope, "USER_MEMORY_OUTSIDE_PROCESS_CONTEXT", "'client.exe'", "system thread");

    PMDL mdl = nullptr;
    PUCHAR system = nullptr;
    {
        Sim::ProcessScope inClient(client);
        mdl = LockUser(buffer.get(), 64);
        system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    }
    DpcWrite throughMapping{{}, system + 1, 0x52};
    KeInitializeDpc(&throughMapping.dpc, WriteFromDpc, &throughMapping);
    KeInsertQueueDpc(&throughMapping.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(scope.OtherThreadReports().size(), 1u);

    Sim::ProcessScope inClient(client);
    EXPECT_EQ(buffer[0], 0x51); // the reported write went through
    EXPECT_EQ(buffer[1], 0x52);
    Release(mdl);
}

TEST_F(MmUserMemory, DirectOutputIsWrittenThroughTheMappingInTheRequestersContext)
{
    Sim::UserMemory::EnterContext(nullptr);
    Sim::ProcessScope scope(client);
    Platform::VerifierThrowScope reports;
    HANDLE device = Open();
    UserBuffer<UCHAR> output(client, 3 * PAGE_SIZE);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, nullptr, 0, output.get() + 7, 2 * PAGE_SIZE,
                                &returned, nullptr));
    EXPECT_EQ(returned, DWORD(2 * PAGE_SIZE));
    EXPECT_EQ(output[6], 0);
    EXPECT_EQ(output[7], 0x3C);
    EXPECT_EQ(output[7 + 2 * PAGE_SIZE - 1], 0x3C);
    EXPECT_EQ(output[7 + 2 * PAGE_SIZE], 0);
    CloseHandle(device);
    EXPECT_TRUE(reports.OtherThreadReports().empty());
    EXPECT_EQ(Platform::PoolOutstanding().count("MmSa"), 0u);
}

} // namespace
} // namespace IoTest

namespace IoTest {
namespace {

// Without a test's scope a report ends the run, as the verifier's reports do; faults that are not
// ours still reach the handler installed before ours (the sanitizer's, or the default).
TEST(MmUserMemoryDeath, AStrayTouchEndsTheRunWithItsReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Sim::Machine machine;
            Sim::Process& process = machine.CreateProcess("gone.exe", false);
            auto user = static_cast<volatile UCHAR*>(process.AllocateUserMemory(PAGE_SIZE));
            process.FreeUserMemory(const_cast<UCHAR*>(user));
            user[0] = 1;
        },
        "USER_MEMORY_USED_AFTER_FREE: user memory of process 'gone.exe'");
    EXPECT_DEATH(
        {
            Sim::Machine machine;
            machine.CreateProcess("any.exe", false);
            volatile uintptr_t unmapped = 0x10;
            *reinterpret_cast<volatile int*>(unmapped) = 1;
        },
        "SEGV|Segmentation");
}

} // namespace
} // namespace IoTest
