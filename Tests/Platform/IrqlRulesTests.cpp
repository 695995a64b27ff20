// The IRQL table: each routine called above its documented maximum (or below its minimum) is
// reported naming the rule, the routine and the caller's file; called within its range it works.
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include "Tests/Support/SystemThreads.h"
#include "Tests/Support/UserBuffer.h"
#include "Tests/Support/Verifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

// Every expected report must name this file as the caller's location.
constexpr const char* kThisFile = "IrqlRulesTests.cpp";
// The pool tag used for every allocation and free in these tests; each free passes the same tag.
constexpr ULONG kTag = 'lqrI';

// Runs the action at `irql` and expects a report naming `rule` and `routine` at this file, or,
// with no rule, no report at all. The IRQL goes back to PASSIVE_LEVEL afterwards either way.
void ExpectAtIrql(KIRQL irql, const std::function<void()>& action, const char* rule, const char* routine)
{
    // `old` is unused afterwards: the IRQL is always brought back to PASSIVE_LEVEL below, not
    // restored from `old`.
    KIRQL old = PASSIVE_LEVEL;
    if (irql != PASSIVE_LEVEL) {
        KeRaiseIrql(irql, &old);
    }
    {
        // Inside the scope, a verifier report surfaces as a thrown VerifierFailure and is checked
        // here. The scope ends before the IRQL is lowered, so the lowering itself is never
        // checked.
        Platform::VerifierThrowScope scope;
        try {
            action();
            EXPECT_EQ(rule, nullptr) << "no report of " << routine;
        } catch (const Platform::VerifierFailure& failure) {
            std::string what = failure.what();
            if (rule == nullptr) {
                ADD_FAILURE() << "unexpected report: " << what;
            } else {
                EXPECT_NE(what.find(rule), std::string::npos) << what;
                EXPECT_NE(what.find(routine), std::string::npos) << what;
                EXPECT_NE(what.find(kThisFile), std::string::npos) << "no caller location: " << what;
            }
        }
    }
    // Some actions change the IRQL themselves, such as KeSetEvent with Wait TRUE or the spin-lock
    // cases that acquire and then lower. The final lowering also covers those.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        KeLowerIrql(PASSIVE_LEVEL);
    }
}

class IrqlRules : public ::testing::Test
{
protected:
    Sim::Machine machine;
};

// Checks the table's shape. Each routine has one row, and its minimum is not above its maximum.
// FindIrqlRule returns that very row's address, and returns null for an unknown name.
TEST(IrqlTable, EveryRowIsUniqueAndARange)
{
    std::set<std::string_view> seen;
    for (const Platform::IrqlRule& rule : Platform::IrqlRules()) {
        EXPECT_TRUE(seen.insert(rule.routine).second) << "second row for " << rule.routine;
        EXPECT_LE(rule.minimum, rule.maximum) << rule.routine;
        EXPECT_EQ(Platform::FindIrqlRule(rule.routine), &rule) << rule.routine;
    }
    EXPECT_EQ(Platform::FindIrqlRule("KeNoSuchRoutine"), nullptr);
}

// One call made at one IRQL. `routine` is also the text the report must contain, such as
// "MmProbeAndLockPages(pageable memory)".
struct Case
{
    const char* routine;
    KIRQL irql;
    std::function<void()> call;
    const char* rule; // null: allowed at that IRQL
};

TEST_F(IrqlRules, EachRoutineIsCheckedAgainstItsRow)
{
    // The event and other objects are static so that the captureless lambdas below can use them.
    // The event starts signalled, so the allowed waits return at once.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    static KMUTEX mutex;
    static KTIMER timer;
    KeInitializeTimer(&timer);
    static KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER zero{};
    LARGE_INTEGER shortly;
    // Relative time of -10000 units of 100 ns, which is 1 ms.
    shortly.QuadPart = -10 * 1000;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\IrqlRules");
    static UCHAR buffer[64];
    PKTHREAD self = KeGetCurrentThread();
    // Probes the static buffer as user memory. On a report it frees the MDL before rethrowing, so
    // the failure still reaches ExpectAtIrql.
    auto userMdl = [] {
        PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
        Platform::VerifierThrowScope scope;
        try {
            MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
        } catch (...) {
            IoFreeMdl(mdl);
            throw;
        }
    };

    // Each row for a routine with a rule is expected to throw before its null or empty arguments
    // are used. The rows with a null rule must complete normally at that IRQL.
    const Case cases[] = {
        // PASSIVE_LEVEL only
        {"PsCreateSystemThread", APC_LEVEL,
         [] {
             HANDLE h;
             PsCreateSystemThread(
                 &h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"ObReferenceObjectByHandle", APC_LEVEL,
         [] {
             PVOID object;
             ObReferenceObjectByHandle(nullptr, 0, nullptr, KernelMode, &object, nullptr);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"ZwClose", APC_LEVEL, [] { ZwClose(nullptr); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"IoCreateSymbolicLink", APC_LEVEL, [&] { IoCreateSymbolicLink(&name, &name); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"IoDeleteSymbolicLink", APC_LEVEL, [&] { IoDeleteSymbolicLink(&name); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"IoCreateDevice", APC_LEVEL,
         [&] {
             PDEVICE_OBJECT device;
             IoCreateDevice(nullptr, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"IoDeleteDevice", APC_LEVEL, [] { IoDeleteDevice(nullptr); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"IoRegisterShutdownNotification", APC_LEVEL, [] { IoRegisterShutdownNotification(nullptr); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"IoOpenDeviceRegistryKey", APC_LEVEL,
         [] {
             HANDLE key;
             IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"ZwOpenKey", APC_LEVEL,
         [] {
             HANDLE key;
             ZwOpenKey(&key, KEY_READ, nullptr);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeInitializeMutex", APC_LEVEL, [] { KeInitializeMutex(&mutex, 0); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeFlushQueuedDpcs", APC_LEVEL, [] { KeFlushQueuedDpcs(); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"RtlEqualUnicodeString", APC_LEVEL, [&] { RtlEqualUnicodeString(&name, &name, TRUE); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeSetPriorityThread", APC_LEVEL, [] { KeSetPriorityThread(KeGetCurrentThread(), 8); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        // APC_LEVEL at most
        {"ExSetTimerResolution", DISPATCH_LEVEL, [] { ExSetTimerResolution(10000, TRUE); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"ExSetTimerResolution", APC_LEVEL, [] { ExSetTimerResolution(0, FALSE); }, nullptr},
        {"ProbeForRead", DISPATCH_LEVEL, [] { ProbeForRead(buffer, 0, 1); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"ProbeForWrite", DISPATCH_LEVEL, [] { ProbeForWrite(buffer, 0, 1); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"MmProbeAndLockPages(pageable memory)", DISPATCH_LEVEL, userMdl, "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeDelayExecutionThread", DISPATCH_LEVEL, [&] { KeDelayExecutionThread(KernelMode, FALSE, &zero); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeWaitForSingleObject", DISPATCH_LEVEL,
         [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortly); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeWaitForSingleObject", APC_LEVEL,
         [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortly); }, nullptr},
        {"KeWaitForSingleObject(zero time-out)", DISPATCH_LEVEL,
         [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero); }, nullptr},
        {"KeWaitForMultipleObjects", DISPATCH_LEVEL,
         [&] {
             PVOID objects[] = {&event};
             KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeSetEvent(Wait TRUE)", DISPATCH_LEVEL, [] { KeSetEvent(&event, 0, TRUE); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        // DISPATCH_LEVEL at most
        {"KeSetEvent", DISPATCH_LEVEL, [] { KeSetEvent(&event, 0, FALSE); }, nullptr},
        {"KeSetEvent", HIGH_LEVEL, [] { KeSetEvent(&event, 0, FALSE); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"KeSetTimer", DISPATCH_LEVEL,
         [&] {
             KeSetTimer(&timer, shortly, nullptr);
             KeCancelTimer(&timer);
         },
         nullptr},
        {"KeSetTimerEx", HIGH_LEVEL, [&] { KeSetTimerEx(&timer, shortly, 0, nullptr); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"ExAllocatePoolWithTag", DISPATCH_LEVEL,
         [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, kTag), kTag); }, nullptr},
        {"ExAllocatePoolWithTag", HIGH_LEVEL, [] { ExAllocatePoolWithTag(NonPagedPool, 16, kTag); },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"ObfReferenceObject", HIGH_LEVEL, [&] { ObReferenceObject(self); }, "IRQL_NOT_LESS_OR_EQUAL"},
        {"RtlInitUnicodeString", DISPATCH_LEVEL,
         [] {
             UNICODE_STRING text;
             RtlInitUnicodeString(&text, L"resident");
         },
         nullptr},
        // any IRQL
        {"KeInsertQueueDpc", HIGH_LEVEL,
         [] {
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             KeRemoveQueueDpc(&dpc);
         },
         nullptr},
        {"KeQueryInterruptTime", HIGH_LEVEL, [] { KeQueryInterruptTime(); }, nullptr},
        // DISPATCH_LEVEL at least
        {"KeAcquireSpinLockAtDpcLevel", PASSIVE_LEVEL,
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLockAtDpcLevel(&lock);
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
        {"KeReleaseSpinLockFromDpcLevel", DISPATCH_LEVEL,
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeLowerIrql(PASSIVE_LEVEL);
             KeReleaseSpinLockFromDpcLevel(&lock); // releases, then reports
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
        {"KeReleaseSpinLock", PASSIVE_LEVEL,
         [] {
             KSPIN_LOCK lock;
             KIRQL old;
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLock(&lock, &old);
             KeLowerIrql(PASSIVE_LEVEL);
             KeReleaseSpinLock(&lock, old);
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
    };
    // The trace names the routine and the IRQL as a number, such as "KeSetEvent at IRQL 2".
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.routine) + " at IRQL " + std::to_string(c.irql));
        ExpectAtIrql(c.irql, c.call, c.rule, c.routine);
    }
}

TEST_F(IrqlRules, KernelMemoryMayBeLockedAtDispatchLevel)
{
    // Non-paged pool stays resident, so locking it at DISPATCH_LEVEL draws no report. The pages
    // are unlocked only after the IRQL is back at PASSIVE_LEVEL.
    PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    PMDL mdl = IoAllocateMdl(pool, 64, FALSE, FALSE, nullptr);
    ExpectAtIrql(
        DISPATCH_LEVEL, [&] { MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess); }, nullptr,
        "MmProbeAndLockPages");
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, kTag);
}

// User memory can be paged out whichever mode locks it: a kernel-mode lock at DISPATCH_LEVEL is
// reported as a user-mode one is.
TEST_F(IrqlRules, UserMemoryLockedFromKernelModeIsPageable)
{
    // The process scope makes the client's user buffer addressable while the MDL is built and
    // probed.
    Sim::Process& client = machine.CreateProcess("client.exe", false);
    Sim::ProcessScope scope(client);
    TestSupport::UserBuffer<UCHAR> user(client, 64);
    PMDL mdl = IoAllocateMdl(user.get(), 64, FALSE, FALSE, nullptr);
    ExpectAtIrql(
        DISPATCH_LEVEL, [&] { MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess); },
        "IRQL_NOT_LESS_OR_EQUAL", "MmProbeAndLockPages(pageable memory)");
    // The lock was reported rather than taken, so the MDL is freed without MmUnlockPages.
    IoFreeMdl(mdl);
}

// ---- KeSetEvent and KeReleaseMutex with Wait TRUE ------------------------------------------

TEST_F(IrqlRules, SignalWithWaitRunsAtDispatchLevelUntilTheWait)
{
    KEVENT signalled;
    KEVENT done;
    KeInitializeEvent(&signalled, NotificationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, TRUE);
    // Returns the previous state, 0, and leaves the thread at DISPATCH_LEVEL, owing an immediate
    // wait.
    EXPECT_EQ(KeSetEvent(&signalled, 0, TRUE), 0);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The wait comes back to the caller's own IRQL, so a wait with a time-out is allowed.
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The event set with Wait TRUE reads as signalled (1).
    EXPECT_EQ(KeReadStateEvent(&signalled), 1);

    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Releasing with Wait TRUE leaves the thread at DISPATCH_LEVEL just as KeSetEvent does. The
    // WaitAll then takes back both `done` and the mutex, which is why the mutex is released once
    // more at the end.
    KeReleaseMutex(&mutex, TRUE);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    PVOID objects[] = {&done, &mutex};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeReleaseMutex(&mutex, FALSE);
}

// After KeSetEvent with Wait TRUE, any call other than a wait is reported under
// SIGNAL_WITH_WAIT_NOT_FOLLOWED_BY_WAIT. The set includes calls that are otherwise allowed at
// DISPATCH_LEVEL.
TEST_F(IrqlRules, SignalWithWaitFollowedByAnyOtherCallIsReported)
{
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER interval{};
    const std::pair<const char*, std::function<void()>> nextCalls[] = {
        {"ExAllocatePoolWithTag", [] { ExAllocatePoolWithTag(NonPagedPool, 8, kTag); }},
        {"KeDelayExecutionThread", [&] { KeDelayExecutionThread(KernelMode, FALSE, &interval); }},
        {"KeSetEvent", [] { KeSetEvent(&event, 0, FALSE); }},
        {"KeQueryInterruptTime", [] { KeQueryInterruptTime(); }},
    };
    for (const auto& next : nextCalls) {
        SCOPED_TRACE(next.first);
        KeSetEvent(&event, 0, TRUE);
        ExpectVerifierFailure(next.second, "SIGNAL_WITH_WAIT_NOT_FOLLOWED_BY_WAIT", kThisFile);
        // One report for the broken pair; the thread is back at its own IRQL.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        // Resetting the event gives every round the same starting state.
        KeResetEvent(&event);
    }
}

TEST_F(IrqlRules, SystemThreadEndingAfterSignalWithWaitIsReported)
{
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Platform::VerifierThrowScope scope;
    // The thread ends right after its KeSetEvent with Wait TRUE, still owing the wait. That report
    // is made on the system thread, so it is collected from OtherThreadReports.
    HANDLE thread = TestSupport::StartSystemThread([](PVOID) { KeSetEvent(&event, 0, TRUE); }, nullptr);
    TestSupport::JoinSystemThread(thread);
    auto reports = scope.OtherThreadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("IRQL_NOT_LESS_OR_EQUAL"), std::string::npos) << reports[0];
}

// A DPC already runs at DISPATCH_LEVEL, so KeSetEvent with Wait TRUE there breaks that row's
// maximum. Exactly one report is expected.
TEST_F(IrqlRules, SignalWithWaitFromADpcIsReportedOnceAndLeavesNoPendingPair)
{
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    static KDPC withWait;
    static KDPC plain;
    KeInitializeDpc(
        &withWait, [](PKDPC, PVOID, PVOID, PVOID) { KeSetEvent(&event, 0, TRUE); }, nullptr);
    KeInitializeDpc(
        &plain, [](PKDPC, PVOID, PVOID, PVOID) { KeSetEvent(&event, 0, FALSE); }, nullptr);
    Platform::VerifierThrowScope scope;
    KeInsertQueueDpc(&withWait, nullptr, nullptr);
    KeFlushQueuedDpcs();
    // Every processor runs a plain DPC afterwards: none of them may still owe a wait.
    for (ULONG i = 0; i < 2 * KeQueryActiveProcessorCount(nullptr); ++i) {
        KeInsertQueueDpc(&plain, nullptr, nullptr);
        KeFlushQueuedDpcs();
    }
    auto reports = scope.OtherThreadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("IRQL_NOT_LESS_OR_EQUAL"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("KeSetEvent(Wait TRUE)"), std::string::npos) << reports[0];
}

// ---- Dispatcher objects, timers, DPCs and spin locks must be resident ----------------------

TEST_F(IrqlRules, ObjectsInPagedPoolAreReported)
{
    // Every object below gets its own slot in the 512-byte paged block, at offsets 0, 64, 192, 320
    // and 448.
    auto* paged = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 512, kTag));
    auto* resident = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 512, kTag));
    ASSERT_NE(paged, nullptr);
    ASSERT_NE(resident, nullptr);
    auto* event = reinterpret_cast<KEVENT*>(paged);
    auto* timer = reinterpret_cast<KTIMER*>(paged + 64);
    auto* dpc = reinterpret_cast<KDPC*>(paged + 192);
    auto* mutex = reinterpret_cast<KMUTEX*>(paged + 320);
    auto* lock = reinterpret_cast<KSPIN_LOCK*>(paged + 448);
    LARGE_INTEGER zero{};
    const std::pair<const char*, std::function<void()>> initializations[] = {
        {"KeInitializeEvent", [&] { KeInitializeEvent(event, NotificationEvent, FALSE); }},
        {"KeInitializeTimerEx", [&] { KeInitializeTimer(timer); }},
        {"KeInitializeDpc",
         [&] {
             KeInitializeDpc(
                 dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         }},
        {"KeInitializeMutex", [&] { KeInitializeMutex(mutex, 0); }},
        {"KeInitializeSpinLock", [&] { KeInitializeSpinLock(lock); }},
    };
    for (const auto& call : initializations) {
        SCOPED_TRACE(call.first);
        ExpectVerifierFailure(call.second, "IRQL_NOT_LESS_OR_EQUAL", kThisFile);
    }

    // Objects made in resident memory and then copied into paged pool are reported where used.
    KeInitializeEvent(reinterpret_cast<KEVENT*>(resident), NotificationEvent, FALSE);
    KeInitializeTimer(reinterpret_cast<KTIMER*>(resident + 64));
    KeInitializeDpc(
        reinterpret_cast<KDPC*>(resident + 192), [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    // The copy carries objects that were initialized in resident memory into paged pool. Each
    // later use is then reported even though initialization was not.
    std::memcpy(paged, resident, 512);
    const std::pair<const char*, std::function<void()>> uses[] = {
        {"KeSetEvent", [&] { KeSetEvent(event, 0, FALSE); }},
        {"KeResetEvent", [&] { KeResetEvent(event); }},
        {"KeWaitForSingleObject", [&] { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero); }},
        {"KeSetTimerEx", [&] { KeSetTimer(timer, zero, nullptr); }},
        {"KeSetTimerEx (its DPC)", [&] { KeSetTimer(reinterpret_cast<KTIMER*>(resident + 64), zero, dpc); }},
        {"KeInsertQueueDpc", [&] { KeInsertQueueDpc(dpc, nullptr, nullptr); }},
    };
    for (const auto& call : uses) {
        SCOPED_TRACE(call.first);
        ExpectVerifierFailure(call.second, "IRQL_NOT_LESS_OR_EQUAL", kThisFile);
    }

    // The same objects in non-paged pool work.
    auto* goodEvent = reinterpret_cast<KEVENT*>(resident);
    // Initialized not signalled, so KeSetEvent returns 0. The zero-time-out wait then succeeds
    // because the event is now set.
    EXPECT_EQ(KeSetEvent(goodEvent, 0, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(goodEvent, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    ExFreePoolWithTag(paged, kTag);
    ExFreePoolWithTag(resident, kTag);
}

TEST_F(IrqlRules, PagedPoolFreedAtDispatchLevelIsReported)
{
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 32, kTag);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The reported free is expected to leave the block allocated, which is why it is freed again
    // once the IRQL is back at `old`.
    ExpectVerifierFailure([&] { ExFreePoolWithTag(paged, kTag); }, "BAD_POOL_CALLER", kThisFile);
    KeLowerIrql(old);
    ExFreePoolWithTag(paged, kTag);
}

} // namespace
