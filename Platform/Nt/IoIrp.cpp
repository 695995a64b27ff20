// I/O request packets: allocation, the call down a device stack and completion back up it.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

namespace Platform {

namespace {

// Freed IRPs in quarantine are retagged "IrpF" so that pool accounting does not count them as live
// IRPs.
constexpr ULONG kIrpTag = IopTag("Irp ");
constexpr ULONG kFreedIrpTag = IopTag("IrpF");
// Stored in AllocationFlags by IopAllocateIrp and carried across IoReuseIrp.
constexpr UCHAR kIrpAllocatedFixedSize = 0x04;
// How many freed IRPs the quarantine keeps before it lets the oldest go.
constexpr size_t kQuarantinedIrps = 64;

// IRPs that IoAllocateIrp handed out and IoFreeIrp has not taken back, and the quarantine of
// freed ones (pool retagged "IrpF", so that they are not counted as IRPs).
struct IrpRegistry
{
    // Guards every field of the registry.
    std::mutex lock;
    // Live IRPs; IoFreeIrp rejects any pointer that is not in this set.
    std::unordered_set<PIRP> irps;
    // FIFO order used for eviction; the set below gives IopIrpWasFreed a fast lookup.
    std::deque<PIRP> quarantine;
    std::unordered_set<PIRP> quarantined;
    // While this is false, freed IRPs go straight back to pool and are not quarantined.
    bool quarantineActive = false; // a machine's quarantine service exists
};

IrpRegistry& Registry()
{
    // Never destroyed: a process that ends without shutting its machine down (a fuzz target)
    // still reaches its quarantined IRPs.
    static IrpRegistry* registry = new IrpRegistry;
    return *registry;
}

// Empties the quarantine when the machine shuts down, before its pool must be empty.
class IrpQuarantine : public Sim::MachineService
{
public:
    // Created on demand by the first IopAllocateIrp on a machine that has no active quarantine.
    explicit IrpQuarantine(Sim::Machine&)
    {
        std::lock_guard<std::mutex> lock(Registry().lock);
        Registry().quarantineActive = true;
    }
    ~IrpQuarantine() override
    {
        // The queue is swapped out under the lock and freed after it is released, so pool frees
        // never run with the registry lock held.
        std::deque<PIRP> freed;
        {
            IrpRegistry& registry = Registry();
            std::lock_guard<std::mutex> lock(registry.lock);
            registry.quarantineActive = false;
            freed.swap(registry.quarantine);
            registry.quarantined.clear();
        }
        for (PIRP irp : freed) {
            ExFreePoolWithTag(irp, kFreedIrpTag);
        }
    }
};

// Formats eight hex digits, for example 255 as "0x000000FF".
std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// What the I/O manager clears in a stack location that completion has passed.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    // MajorFunction and DeviceObject stay; clearing CompletionRoutine means the routine cannot be
    // called twice for this location.
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->FileObject = nullptr;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
}

// A routine set with SL_INVOKE_ON_ERROR alone runs only for a failure status. A cancelled IRP with
// a success status still runs a routine that has SL_INVOKE_ON_CANCEL set.
bool InvokesCompletion(const IO_STACK_LOCATION* stack, NTSTATUS status, bool cancelled)
{
    if (stack->CompletionRoutine == nullptr) {
        return false;
    }
    return (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
           (cancelled && (stack->Control & SL_INVOKE_ON_CANCEL));
}

// Holds the I/O manager's own request while IoCallDriver runs its top dispatch routine: the IRP
// is not freed before the routine has returned (or thrown a verifier report), however early it
// is completed.
class TopDispatch
{
public:
    // Holds only IRPs that carry a platform request, and only for the call into the top location.
    // With StackCount 3, the first IoCallDriver lowers CurrentLocation from 4 to 3, which matches.
    TopDispatch(PIRP irp, CHAR location)
    {
        if (irp->PlatformRequest == nullptr || location != irp->StackCount) {
            return;
        }
        request_ = irp->PlatformRequest;
        // The extra reference keeps the request alive even if completion runs inside the dispatch
        // routine.
        request_->references.fetch_add(1);
        std::lock_guard<std::mutex> lock(request_->dispatchLock);
        request_->inTopDispatch = true;
    }
    // An IRP left in finishedIrp during the dispatch is freed here, after the routine has
    // returned. The constructor's reference is dropped last.
    ~TopDispatch()
    {
        if (request_ == nullptr) {
            return;
        }
        PIRP finished;
        {
            std::lock_guard<std::mutex> lock(request_->dispatchLock);
            request_->inTopDispatch = false;
            finished = request_->finishedIrp;
            request_->finishedIrp = nullptr;
        }
        if (finished != nullptr) {
            IopFreeIrp(finished);
        }
        IopReleaseRequest(request_);
    }
    TopDispatch(const TopDispatch&) = delete;
    TopDispatch& operator=(const TopDispatch&) = delete;

private:
    IoRequest* request_ = nullptr;
};

} // namespace

PIRP IopAllocateIrp(CCHAR stackSize)
{
    // A stack size below 1 yields no IRP.
    if (stackSize < 1) {
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr) {
        return nullptr;
    }
    // IoInitializeIrp zeroes the packet, so AllocationFlags must be set after it.
    IoInitializeIrp(irp, size, stackSize);
    irp->AllocationFlags = kIrpAllocatedFixedSize;
    IrpRegistry& registry = Registry();
    bool quarantineActive;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        // Only IRPs registered here are accepted by IoFreeIrp.
        registry.irps.insert(irp);
        quarantineActive = registry.quarantineActive;
    }
    // The flag is read under the lock, but the service is created after the lock is released.
    if (!quarantineActive) {
        Sim::Machine::Current().Service<IrpQuarantine>();
    }
    return irp;
}

void IopFreeIrp(PIRP irp)
{
    // Dispatch bookkeeping is dropped before the memory can be reused.
    IopForgetDispatches(irp);
    PIRP evicted = nullptr;
    bool quarantined = false;
    {
        IrpRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.lock);
        registry.irps.erase(irp);
        // Only an IRP whose tag can be changed from "Irp " is quarantined; otherwise it is freed
        // directly below. Clearing PlatformRequest and Type makes later use of a stale pointer see
        // no live request.
        if (registry.quarantineActive && PoolRetag(irp, kIrpTag, kFreedIrpTag)) {
            irp->PlatformRequest = nullptr;
            irp->Type = 0;
            registry.quarantine.push_back(irp);
            registry.quarantined.insert(irp);
            quarantined = true;
            // The quarantine holds at most 64 IRPs: the 65th evicts the oldest, which is freed
            // after the lock is released.
            if (registry.quarantine.size() > kQuarantinedIrps) {
                evicted = registry.quarantine.front();
                registry.quarantine.pop_front();
                registry.quarantined.erase(evicted);
            }
        }
    }
    if (evicted != nullptr) {
        ExFreePoolWithTag(evicted, kFreedIrpTag);
    }
    if (!quarantined) {
        ExFreePoolWithTag(irp, kIrpTag);
    }
}

// True only while the IRP is still quarantined; once evicted or when no quarantine is active, a
// freed IRP is no longer recognised.
bool IopIrpWasFreed(PIRP irp)
{
    IrpRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.lock);
    return registry.quarantined.count(irp) != 0;
}

} // namespace Platform

using namespace Platform;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN /*ChargeQuota*/, const std::source_location& where)
{
    CheckIrql("IoAllocateIrp", where);
    // A simulated allocation failure returns null before any pool is touched; ChargeQuota is
    // ignored.
    if (AllocationRefused(AllocationKind::Irp, "IoAllocateIrp", where)) {
        return nullptr;
    }
    return IopAllocateIrp(StackSize);
}

void IoFreeIrp(PIRP Irp, const std::source_location& where)
{
    CheckIrql("IoFreeIrp", where);
    {
        IrpRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.lock);
        // The message tells an IRP still in quarantine apart from one that is unknown.
        if (registry.irps.count(Irp) == 0) {
            VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         registry.quarantined.count(Irp) != 0
                             ? "IoFreeIrp: the IRP was freed before"
                             : "IoFreeIrp: the IRP was not allocated by IoAllocateIrp, or was freed before",
                         where);
            return;
        }
    }
    // IRPs built by the I/O manager end through IoCompleteRequest and IopFinishRequest, never
    // through IoFreeIrp.
    if (Irp->PlatformRequest != nullptr) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "IoFreeIrp: an IRP that the I/O manager built must be completed, not freed", where);
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoFreeIrp: the IRP still has a cancel routine",
                     where);
        return;
    }
    IopFreeIrp(Irp);
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize, const std::source_location& where)
{
    CheckIrql("IoInitializeIrp", where);
    IopForgetDispatches(Irp);
    // Zeroes the whole packet, including AllocationFlags and PlatformRequest.
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Both position fields start one past the last location. With StackSize 2, CurrentLocation is
    // 3 and the pointer is stacks + 2; the first IoCallDriver moves them to location 2 and
    // stacks[1].
    Irp->CurrentLocation = CHAR(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    auto stacks = reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(Irp) + sizeof(IRP));
    Irp->Tail.Overlay.CurrentStackLocation = stacks + (UCHAR)StackSize;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus, const std::source_location& where)
{
    CheckIrql("IoReuseIrp", where);
    if (Irp->CancelRoutine != nullptr) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoReuseIrp: the IRP still has a cancel routine",
                     where);
        return;
    }
    if (Irp->PlatformRequest != nullptr) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "IoReuseIrp: only a driver's own IRP can be reused", where);
        return;
    }
    // AllocationFlags is saved because IoInitializeIrp zeroes it.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount, where);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& where)
{
    CheckIrql("IoCallDriver", where);
    KIRQL irql = KeGetCurrentIrql();
    if (IopIrpWasFreed(Irp)) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCallDriver: the IRP was completed and freed",
                     where);
        return STATUS_INVALID_PARAMETER;
    }
    // Location 1 is the last one, so an IRP already at 1 cannot go down to another device.
    if (Irp->CurrentLocation <= 1) {
        VerifierFail("NO_MORE_IRP_STACK_LOCATIONS",
                     "IoCallDriver: the IRP has no stack location left for the device", where);
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "IoCallDriver: invalid major function " + std::to_string(stack->MajorFunction), where);
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR majorFunction = stack->MajorFunction;
    // The location and major function are copied now because the IRP may already be freed when the
    // dispatch routine returns.
    CHAR location = Irp->CurrentLocation;
    IopDispatchStarts(Irp, DeviceObject, majorFunction);
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[majorFunction];
    NTSTATUS status;
    std::string pendingReport;
    {
        // The scope closes before the IRQL checks, so TopDispatch may free the IRP there; after
        // it, only the saved values are read.
        TopDispatch top(Irp, location);
        status = dispatch(DeviceObject, Irp); // the IRP may be gone once this returns
        pendingReport = IopDispatchReturned(Irp, location, status);
    }
    KIRQL after = KeGetCurrentIrql();
    // A dispatch routine must return at the IRQL it was called at.
    if (after != irql) {
        VerifierFail("IRQL_UNEXPECTED_VALUE",
                     "a dispatch routine for major function " + std::to_string(int(majorFunction)) +
                         " returned at IRQL " + std::to_string(after) + "; it was called at " +
                         std::to_string(irql),
                     where);
    }
    if (!pendingReport.empty()) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCallDriver: " + pendingReport, where);
    }
    return status;
}

void IoCompleteRequest(PIRP Irp, CCHAR /*PriorityBoost*/, const std::source_location& where)
{
    CheckIrql("IoCompleteRequest", where);
    KIRQL irql = KeGetCurrentIrql();
    // A second completion: of an IRP already freed, of the I/O manager's request that waits for
    // its dispatch routine to return, or of one whose stack locations were all passed.
    if (IopIrpWasFreed(Irp) || (Irp->PlatformRequest != nullptr && Irp->PlatformRequest->finished.load()) ||
        Irp->CurrentLocation > Irp->StackCount + 1) {
        VerifierFail("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest: IRP completed twice", where);
        return;
    }
    // STATUS_PENDING is a dispatch return value, not a final status for an IRP.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                     "IoCompleteRequest: an IRP cannot be completed with STATUS_PENDING", where);
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        VerifierFail("CANCEL_STATE_IN_COMPLETED_IRP",
                     "IoCompleteRequest: the IRP is completed with its cancel routine still set", where);
        return;
    }

    // Broken pending rules found on the way, reported once the walk is over.
    std::vector<std::string> reports;
    auto report = [&] {
        for (const std::string& detail : reports) {
            VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCompleteRequest: " + detail, where);
        }
    };

    // Walk up the stack: each location's completion routine belongs to the driver above it.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        // Each pass moves one location up before calling that location's routine. The routine
        // therefore sees the IRP at its own driver's location and gets that driver's device, or
        // null at the top for the IRP's allocator.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        CHAR location = Irp->CurrentLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        // PendingReturned is set from the location just left, so each routine sees whether the
        // driver below it returned pending.
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        std::string broken = IopStackLocationCompleted(Irp, location, Irp->PendingReturned != 0);
        if (!broken.empty()) {
            reports.push_back(broken);
        }
        // Cancel is read atomically because another thread may set it during completion.
        bool cancelled = __atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) != 0;
        if (InvokesCompletion(stack, Irp->IoStatus.Status, cancelled)) {
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            PVOID context = stack->Context;
            // The location is cleared before the call, so the routine may reuse or re-send the
            // IRP.
            ClearStackLocation(stack);
            // With StackCount 2, completing from location 1 moves to location 2 and passes that
            // location's device; completing from location 2 reaches 3, which is StackCount + 1, so
            // the device is null.
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            NTSTATUS status = routine(device, Irp, context);
            KIRQL after = KeGetCurrentIrql();
            if (after != irql) {
                VerifierFail("IRQL_UNEXPECTED_VALUE",
                             "a completion routine returned at IRQL " + std::to_string(after) +
                                 "; it was called at " + std::to_string(irql),
                             where);
            }
            // The walk stops here, but the pending reports collected so far are still issued.
            if (status == STATUS_MORE_PROCESSING_REQUIRED) {
                report();
                return; // the routine's driver owns the IRP again
            }
        } else {
            // Without a routine, pending is passed on by marking the location now current; nothing
            // is marked once the walk has left the top location.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
                IoMarkIrpPending(Irp);
            }
            ClearStackLocation(stack);
        }
    }

    if (Irp->PlatformRequest != nullptr) {
        // An IRP built by the I/O manager ends in IopFinishRequest once every location has been
        // passed.
        IopFinishRequest(Irp, where);
        report();
        return;
    }
    report();
    // A driver-allocated IRP that reaches the top with no routine answering
    // STATUS_MORE_PROCESSING_REQUIRED is reported, since nothing is left to own it.
    VerifierFail(
        "DRIVER_VERIFIER_IOMANAGER_VIOLATION",
        "IoCompleteRequest: an IRP that a driver allocated was completed to the top of its stack (status " +
            Hex(ULONG(Irp->IoStatus.Status)) +
            "); its owner's completion routine must answer STATUS_MORE_PROCESSING_REQUIRED",
        where);
}
