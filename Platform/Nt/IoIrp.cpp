// I/O request packets: allocation, the call down a device stack and completion back up it.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/IrqlRules.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace Platform {

namespace {

constexpr ULONG kIrpTag = IopTag("Irp ");
constexpr UCHAR kIrpAllocatedFixedSize = 0x04;

// IRPs that IoAllocateIrp handed out and IoFreeIrp has not taken back.
struct IrpRegistry
{
    std::mutex lock;
    std::unordered_set<PIRP> irps;
};

IrpRegistry& Registry()
{
    static IrpRegistry registry;
    return registry;
}

std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// What the I/O manager clears in a stack location that completion has passed.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    std::memset(&stack->Parameters, 0, sizeof(stack->Parameters));
    stack->FileObject = nullptr;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
}

bool InvokesCompletion(const IO_STACK_LOCATION* stack, NTSTATUS status, bool cancelled)
{
    if (stack->CompletionRoutine == nullptr) {
        return false;
    }
    return (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
           (cancelled && (stack->Control & SL_INVOKE_ON_CANCEL));
}

} // namespace

PIRP IopAllocateIrp(CCHAR stackSize)
{
    if (stackSize < 1) {
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr) {
        return nullptr;
    }
    IoInitializeIrp(irp, size, stackSize);
    irp->AllocationFlags = kIrpAllocatedFixedSize;
    IrpRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.lock);
    registry.irps.insert(irp);
    return irp;
}

void IopFreeIrp(PIRP irp)
{
    {
        IrpRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.lock);
        registry.irps.erase(irp);
    }
    ExFreePoolWithTag(irp, kIrpTag);
}

} // namespace Platform

using namespace Platform;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN /*ChargeQuota*/, const std::source_location& where)
{
    CheckIrql("IoAllocateIrp", where);
    return IopAllocateIrp(StackSize);
}

void IoFreeIrp(PIRP Irp, const std::source_location& where)
{
    CheckIrql("IoFreeIrp", where);
    {
        IrpRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.lock);
        if (registry.irps.count(Irp) == 0) {
            VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                         "IoFreeIrp: the IRP was not allocated by IoAllocateIrp, or was freed before", where);
            return;
        }
    }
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
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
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
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount, where);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& where)
{
    CheckIrql("IoCallDriver", where);
    KIRQL irql = KeGetCurrentIrql();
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
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[majorFunction];
    NTSTATUS status = dispatch(DeviceObject, Irp); // the IRP may be gone once this returns
    KIRQL after = KeGetCurrentIrql();
    if (after != irql) {
        VerifierFail("IRQL_UNEXPECTED_VALUE",
                     "a dispatch routine for major function " + std::to_string(int(majorFunction)) +
                         " returned at IRQL " + std::to_string(after) + "; it was called at " +
                         std::to_string(irql),
                     where);
    }
    return status;
}

void IoCompleteRequest(PIRP Irp, CCHAR /*PriorityBoost*/, const std::source_location& where)
{
    CheckIrql("IoCompleteRequest", where);
    KIRQL irql = KeGetCurrentIrql();
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
        VerifierFail("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest: the IRP was completed before",
                     where);
        return;
    }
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

    // Walk up the stack: each location's completion routine belongs to the driver above it.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        bool cancelled = __atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) != 0;
        if (InvokesCompletion(stack, Irp->IoStatus.Status, cancelled)) {
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            PVOID context = stack->Context;
            ClearStackLocation(stack);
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
            if (status == STATUS_MORE_PROCESSING_REQUIRED) {
                return; // the routine's driver owns the IRP again
            }
        } else {
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
                IoMarkIrpPending(Irp);
            }
            ClearStackLocation(stack);
        }
    }

    if (Irp->PlatformRequest != nullptr) {
        IopFinishRequest(Irp, where);
        return;
    }
    VerifierFail(
        "DRIVER_VERIFIER_IOMANAGER_VIOLATION",
        "IoCompleteRequest: an IRP that a driver allocated was completed to the top of its stack (status " +
            Hex(ULONG(Irp->IoStatus.Status)) +
            "); its owner's completion routine must answer STATUS_MORE_PROCESSING_REQUIRED",
        where);
}
