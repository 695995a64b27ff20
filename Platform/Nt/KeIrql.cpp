// IRQL and spin locks, with the rules the platform enforces: IRQL moves only up with a raise
// and only down with a lower, a spin lock raises to DISPATCH_LEVEL, is never taken twice by one
// thread and is released only by its holder.
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/VerifierHost.h"

#include "Platform/Nt/IrqlRules.h"

#include "Sim/Core/Thread.h"

namespace {

// Fetches the calling thread's simulated record through RequireThread, passing along the name of
// the routine that asks for it.
Sim::ThreadRecord& Current(const char* caller)
{
    return Sim::RequireThread(caller);
}

// A held spin lock stores the address of its holder's thread record, and zero means the lock is
// free. SpinLockHolderAwaited casts that value back to the record.
ULONG_PTR OwnerValue(const Sim::ThreadRecord& thread)
{
    return reinterpret_cast<ULONG_PTR>(&thread);
}

void Acquire(PKSPIN_LOCK lock, Sim::ThreadRecord& thread, const std::source_location& where)
{
    ULONG_PTR self = OwnerValue(thread);
    // The recursion check must come before spinning, because waiting for a lock this thread
    // already holds would never end. A relaxed load is enough here: only this thread ever writes
    // its own value into the lock.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
        Platform::VerifierFail("SPIN_LOCK_ALREADY_OWNED", "a thread acquired a spin lock it already holds",
                               where);
        return;
    }
    // Gives the simulator a point to switch threads before the lock is tried, so that contention
    // between threads can arise.
    Sim::SchedulingPoint();
    for (;;) {
        // Reset on every pass because a failed compare-exchange writes the holder's value into
        // expected.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            break;
        }
        // Records which lock the thread is spinning on, so that SpinLockHolderAwaited can name the
        // thread it is waiting for.
        thread.spinningOn.store(lock, std::memory_order_release);
        Sim::SpinPause();
    }
    // Cleared only after the lock is won; spinLocksHeld counts the locks this thread holds.
    thread.spinningOn.store(nullptr, std::memory_order_release);
    thread.spinLocksHeld++;
}

void Release(PKSPIN_LOCK lock, Sim::ThreadRecord& thread, const std::source_location& where)
{
    // The release is refused, and the count and lock word left alone, when the caller is not the
    // recorded holder.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != OwnerValue(thread)) {
        Platform::VerifierFail("SPIN_LOCK_NOT_OWNED", "a thread released a spin lock it does not hold",
                               where);
        return;
    }
    thread.spinLocksHeld--;
    // The count is lowered before the lock is freed. The release store publishes the critical
    // section's writes to the next acquirer, whose compare-exchange uses acquire ordering.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    Sim::SchedulingPoint();
}

} // namespace

namespace Sim {

// Gives null when the spinner is not spinning. It also gives null when the lock word it reads is
// zero, because the lock was freed in the meantime.
const ThreadRecord* SpinLockHolderAwaited(const ThreadRecord& spinner)
{
    PKSPIN_LOCK lock = spinner.spinningOn.load(std::memory_order_acquire);
    return lock != nullptr ? reinterpret_cast<const ThreadRecord*>(__atomic_load_n(lock, __ATOMIC_ACQUIRE))
                           : nullptr;
}

} // namespace Sim

KIRQL KeGetCurrentIrql()
{
    Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
    // A thread without a simulated record reads as PASSIVE_LEVEL.
    return thread ? thread->irql : PASSIVE_LEVEL;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, const std::source_location& where)
{
    Platform::CheckIrql("KeRaiseIrql", where);
    Sim::ThreadRecord& thread = Current("KeRaiseIrql");
    // Raising to the current IRQL is allowed. On a refused raise, both *OldIrql and the IRQL are
    // left unchanged.
    if (NewIrql < thread.irql) {
        Platform::VerifierFail("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower IRQL", where);
        return;
    }
    *OldIrql = thread.irql;
    thread.irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql, const std::source_location& where)
{
    Platform::CheckIrql("KeLowerIrql", where);
    Sim::ThreadRecord& thread = Current("KeLowerIrql");
    // Lowering to the same IRQL is allowed. A refused lower leaves the IRQL as it was.
    if (NewIrql > thread.irql) {
        Platform::VerifierFail("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher IRQL", where);
        return;
    }
    thread.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(const std::source_location& where)
{
    Platform::CheckIrql("KeRaiseIrqlToDpcLevel", where);
    // If KeRaiseIrql refuses the raise, this initial PASSIVE_LEVEL is what gets returned.
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old, where);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock, const std::source_location& where)
{
    Platform::CheckIrql("KeInitializeSpinLock", where);
    Platform::CheckResidentObject(SpinLock, sizeof(*SpinLock), "KeInitializeSpinLock", "spin lock", where);
    // Zero marks the lock as free; the residency report comes first but does not stop the store.
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, const std::source_location& where)
{
    Platform::CheckIrql("KeAcquireSpinLock", where);
    *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock, where);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock, const std::source_location& where)
{
    Platform::CheckIrql("KeAcquireSpinLockRaiseToDpc", where);
    Sim::ThreadRecord& thread = Current("KeAcquireSpinLock");
    // The IRQL is raised before Acquire, so any spinning happens at DISPATCH_LEVEL. The raise
    // stays in place even if Acquire reports a lock that is already owned.
    KIRQL old = thread.irql;
    thread.irql = DISPATCH_LEVEL;
    Acquire(SpinLock, thread, where);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, const std::source_location& where)
{
    Sim::ThreadRecord& thread = Current("KeReleaseSpinLock");
    // Ownership first: releasing a lock one does not hold is the more telling report.
    Release(SpinLock, thread, where);
    // This check runs while the IRQL is still raised. For example, a lock taken at PASSIVE_LEVEL
    // returned old 0, and passing that 0 here drops the IRQL back to PASSIVE_LEVEL.
    Platform::CheckIrql("KeReleaseSpinLock", where);
    if (NewIrql > thread.irql) {
        Platform::VerifierFail("IRQL_NOT_LESS_OR_EQUAL", "KeReleaseSpinLock to a higher IRQL", where);
        return;
    }
    thread.irql = NewIrql;
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, const std::source_location& where)
{
    Platform::CheckIrql("KeAcquireSpinLockAtDpcLevel", where);
    Sim::ThreadRecord& thread = Current("KeAcquireSpinLockAtDpcLevel");
    // The IRQL is not changed; the rules table requires the caller to already be at
    // DISPATCH_LEVEL.
    Acquire(SpinLock, thread, where);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, const std::source_location& where)
{
    Release(SpinLock, Current("KeReleaseSpinLockFromDpcLevel"), where);
    Platform::CheckIrql("KeReleaseSpinLockFromDpcLevel", where);
}
