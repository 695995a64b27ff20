// Cancellation of IRPs: the system-wide cancel spin lock and IoCancelIrp.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/IrqlRules.h"

namespace {

// Spin lock shared by every caller of IoAcquireCancelSpinLock and IoReleaseCancelSpinLock.
// IoCancelIrp holds it while it marks the IRP and takes its cancel routine.
KSPIN_LOCK cancelSpinLock = 0;

} // namespace

void IoAcquireCancelSpinLock(PKIRQL Irql, const std::source_location& where)
{
    Platform::CheckIrql("IoAcquireCancelSpinLock", where);
    KeAcquireSpinLock(&cancelSpinLock, Irql, where);
}

void IoReleaseCancelSpinLock(KIRQL Irql, const std::source_location& where)
{
    KeReleaseSpinLock(&cancelSpinLock, Irql, where); // checks ownership, then the IRQL
}

BOOLEAN IoCancelIrp(PIRP Irp, const std::source_location& where)
{
    Platform::CheckIrql("IoCancelIrp", where);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the cancel routine is taken out of the IRP, with release ordering.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    // With no cancel routine, Cancel stays set but nothing runs, so the lock is released here.
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // A CurrentLocation above StackCount means no stack location is current.
    if (Irp->CurrentLocation > Irp->StackCount) {
        IoReleaseCancelSpinLock(irql);
        Platform::VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                               "IoCancelIrp: the IRP has a cancel routine but no driver holds it",
                               std::source_location::current());
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock with Irp->CancelIrql.
    Irp->CancelIrql = irql;
    // The lock is still held on entry, and the routine releases it, so no release follows the
    // call.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}
