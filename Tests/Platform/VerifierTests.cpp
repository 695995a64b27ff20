// The rules the platform enforces are reported with the caller's location.
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ExHost.h"

#include "Tests/Support/Verifier.h"

#include <gtest/gtest.h>

namespace {

// Every report names the caller's source line.
void ExpectVerifierFailureHere(const std::function<void()>& action, const std::string& rule)
{
    // Passing the file name makes each check also require that the report name this file as the
    // caller's location.
    ExpectVerifierFailure(action, rule, "VerifierTests.cpp");
}

TEST(Verifier, WaitingAtDispatchLevelIsReported)
{
    Sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER timeout;
    // A negative value is a relative timeout in 100 ns units: -10000 is 1 ms. Both a finite and an
    // infinite wait at DISPATCH_LEVEL are reported.
    timeout.QuadPart = -10000;
    ExpectVerifierFailureHere([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); },
                              "IRQL_NOT_LESS_OR_EQUAL");
    ExpectVerifierFailureHere([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); },
                              "IRQL_NOT_LESS_OR_EQUAL");
    timeout.QuadPart = 0; // a poll is allowed at DISPATCH_LEVEL
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

TEST(Verifier, SpinLockMisuseIsReported)
{
    Sim::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Releasing a lock that was never acquired is reported.
    ExpectVerifierFailureHere([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }, "SPIN_LOCK_NOT_OWNED");

    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The lock is already held by this thread, so taking it again is reported.
    ExpectVerifierFailureHere([&] { KeAcquireSpinLockAtDpcLevel(&lock); }, "SPIN_LOCK_ALREADY_OWNED");
    KeReleaseSpinLock(&lock, old);
    // Releasing with the saved IRQL brings the level back to PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The AtDpcLevel form requires DISPATCH_LEVEL, and the thread is now at PASSIVE_LEVEL.
    ExpectVerifierFailureHere([&] { KeAcquireSpinLockAtDpcLevel(&lock); }, "IRQL_NOT_GREATER_OR_EQUAL");
}

TEST(Verifier, IrqlMovesOnlyTheWayTheCallSays)
{
    Sim::Machine machine;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // KeRaiseIrql to a lower level is reported, and so is KeLowerIrql to a higher level below.
    ExpectVerifierFailureHere([&] { KeRaiseIrql(PASSIVE_LEVEL, &old); }, "IRQL_NOT_GREATER_OR_EQUAL");
    KeLowerIrql(PASSIVE_LEVEL);
    ExpectVerifierFailureHere([&] { KeLowerIrql(DISPATCH_LEVEL); }, "IRQL_NOT_LESS_OR_EQUAL");
}

TEST(Verifier, PoolIsCountedPerTagAndALeakIsReported)
{
    Sim::Machine machine;
    const ULONG tag = 'tseT';
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, tag);
    PVOID b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, tag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(b)[27], 0); // ExAllocatePool2 zeroes
    EXPECT_EQ(Platform::PoolOutstandingForTag(tag).allocations, 2u);
    // The two live blocks add up: 100 + 28 = 128 bytes.
    EXPECT_EQ(Platform::PoolOutstandingForTag(tag).bytes, 128u);
    ExFreePoolWithTag(b, tag);
    // a is still outstanding, so the empty check reports a leak.
    ExpectVerifierFailureHere([] { Platform::PoolVerifyEmpty(); }, "POOL_LEAK");
    // Freeing with a different tag is reported, and a stays allocated until the correct free
    // below.
    ExpectVerifierFailureHere([&] { ExFreePoolWithTag(a, 'rehO'); }, "BAD_POOL_CALLER");
    ExFreePoolWithTag(a, tag);
    EXPECT_EQ(Platform::PoolOutstandingForTag(tag).allocations, 0u);
}

TEST(Verifier, PagedPoolAtDispatchLevelAndBadFreesAreReported)
{
    Sim::Machine machine;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExpectVerifierFailureHere([] { ExAllocatePoolWithTag(PagedPool, 8, 'tseT'); }, "BAD_POOL_CALLER");
    KeLowerIrql(old);
    // The refused paged allocation is not counted.
    EXPECT_EQ(Platform::PoolOutstandingForTag('tseT').allocations, 0u);
    int notPool = 0;
    // A stack address was never pool, so freeing it is reported.
    ExpectVerifierFailureHere([&] { ExFreePool(&notPool); }, "BAD_POOL_CALLER");
    // Only the next allocation fails; the one after succeeds.
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'), nullptr);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

} // namespace

namespace {

struct DpcWork
{
    KSPIN_LOCK lock;
    KEVENT done;
};

void ReleaseUnheldLock(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* work = static_cast<DpcWork*>(context);
    KeReleaseSpinLockFromDpcLevel(&work->lock);
    KeSetEvent(&work->done, 0, FALSE);
}

TEST(Verifier, RuleBrokenInADpcIsRecordedForTheTest)
{
    Sim::Machine machine;
    // This scope collects reports raised on other threads, such as the DPC's, for the test to
    // read.
    Platform::VerifierThrowScope scope;
    DpcWork work;
    KeInitializeSpinLock(&work.lock);
    KeInitializeEvent(&work.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, ReleaseUnheldLock, &work);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Waiting for the DPC to finish ensures that its report is recorded before the reports are
    // read.
    KeWaitForSingleObject(&work.done, Executive, KernelMode, FALSE, nullptr);
    auto reports = scope.OtherThreadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("SPIN_LOCK_NOT_OWNED"), std::string::npos);
}

void Nothing(PKDPC, PVOID, PVOID, PVOID) {}

struct UnitRecord
{
    ULONG state;
    KTIMER timer;
    KDPC dpc;
};

TEST(Verifier, FreeingPoolThatHoldsAnArmedTimerIsReported)
{
    Sim::Machine machine;
    auto* unit = static_cast<UnitRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UnitRecord), 'tinU'));
    KeInitializeTimer(&unit->timer);
    KeInitializeDpc(&unit->dpc, Nothing, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -8000;
    // -8000 is a relative 0.8 ms, so the timer is still armed when the block is freed.
    KeSetTimer(&unit->timer, due, &unit->dpc);
    ExpectVerifierFailureHere([&] { ExFreePoolWithTag(unit, 'tinU'); }, "POOL_FREED_WITH_ACTIVE_OBJECT");
    // Cancelling first is what lets the next free pass.
    KeCancelTimer(&unit->timer);
    ExFreePoolWithTag(unit, 'tinU'); // a cancelled timer may go
}

void NoThread(PVOID) {}

TEST(Verifier, ThreadCreationWithoutPoolFailsCleanly)
{
    Sim::Machine machine;
    // The thread creation's allocation fails, and the call must return the error and leave the
    // handle null.
    Platform::PoolFailNextAllocations(1);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, NoThread, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
