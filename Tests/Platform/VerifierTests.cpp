// The rules the platform enforces are reported with the caller's location.
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"

#include <gtest/gtest.h>

namespace {

void ExpectVerifierFailure(const std::function<void()>& action, const std::string& rule)
{
    Platform::VerifierThrowScope scope;
    try {
        action();
        ADD_FAILURE() << "no verifier failure for " << rule;
    } catch (const Platform::VerifierFailure& failure) {
        std::string what = failure.what();
        EXPECT_NE(what.find(rule), std::string::npos) << what;
        EXPECT_NE(what.find("VerifierTests.cpp"), std::string::npos) << "no caller location: " << what;
    }
}

TEST(Verifier, WaitingAtDispatchLevelIsReported)
{
    Sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000;
    ExpectVerifierFailure([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); },
                          "IRQL_NOT_LESS_OR_EQUAL");
    ExpectVerifierFailure([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); },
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
    ExpectVerifierFailure([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }, "SPIN_LOCK_NOT_OWNED");

    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    ExpectVerifierFailure([&] { KeAcquireSpinLockAtDpcLevel(&lock); }, "SPIN_LOCK_ALREADY_OWNED");
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    ExpectVerifierFailure([&] { KeAcquireSpinLockAtDpcLevel(&lock); }, "IRQL_NOT_GREATER_OR_EQUAL");
}

TEST(Verifier, IrqlMovesOnlyTheWayTheCallSays)
{
    Sim::Machine machine;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    ExpectVerifierFailure([&] { KeRaiseIrql(PASSIVE_LEVEL, &old); }, "IRQL_NOT_GREATER_OR_EQUAL");
    KeLowerIrql(PASSIVE_LEVEL);
    ExpectVerifierFailure([&] { KeLowerIrql(DISPATCH_LEVEL); }, "IRQL_NOT_LESS_OR_EQUAL");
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
    EXPECT_EQ(Platform::PoolOutstandingForTag(tag).bytes, 128u);
    ExFreePoolWithTag(b, tag);
    ExpectVerifierFailure([] { Platform::PoolVerifyEmpty(); }, "POOL_LEAK");
    ExpectVerifierFailure([&] { ExFreePoolWithTag(a, 'rehO'); }, "BAD_POOL_CALLER");
    ExFreePoolWithTag(a, tag);
    EXPECT_EQ(Platform::PoolOutstandingForTag(tag).allocations, 0u);
}

TEST(Verifier, PagedPoolAtDispatchLevelAndBadFreesAreReported)
{
    Sim::Machine machine;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExpectVerifierFailure([] { ExAllocatePoolWithTag(PagedPool, 8, 'tseT'); }, "BAD_POOL_CALLER");
    KeLowerIrql(old);
    EXPECT_EQ(Platform::PoolOutstandingForTag('tseT').allocations, 0u);
    int notPool = 0;
    ExpectVerifierFailure([&] { ExFreePool(&notPool); }, "BAD_POOL_CALLER");
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'), nullptr);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

} // namespace
