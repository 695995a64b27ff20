// The lower and filter drivers of the test stack.
#include "Tests/Platform/IoTestStack.h"
#include "Platform/Nt/IoHost.h"

#include "Tests/Platform/IoTestDriver.h"

#include <cstring>

namespace IoTest {

namespace {

struct LowerExtension
{
    KTIMER timer;
    KDPC dpc;
    KSPIN_LOCK lock;
    PIRP pending;
};

struct FilterExtension
{
    PDEVICE_OBJECT next;
    CompletionContext context;
};

std::mutex callsLock;
std::vector<CompletionCall> calls;
PDEVICE_OBJECT lowerDevice = nullptr;
PDEVICE_OBJECT filterDevice = nullptr;
PIRP keptIrp = nullptr;

// Answers a METHOD_NEITHER FILL request. Argument1 is the caller's buffer and Argument2 is its
// length in bytes, both used as passed. A 16-byte request gets 16 bytes of 0xA5 and Information
// 16.
void FillAndComplete(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto length = reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2);
    std::memset(stack->Parameters.Others.Argument1, 0xA5, length);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = length;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Cancel routine. It is entered holding the cancel spin lock, so it drops that first. It then
// clears `pending` under the extension lock, but only if `pending` is still this IRP, so the timer
// DPC will not complete it as well.
void LowerCancel(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto extension = static_cast<LowerExtension*>(device->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&extension->lock, &irql);
    if (extension->pending == irp) {
        extension->pending = nullptr;
    }
    KeReleaseSpinLock(&extension->lock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Timer DPC for a FILL request. It already runs at DISPATCH_LEVEL, hence the AtDpcLevel lock
// forms. It takes the pending IRP under the lock and completes it with FillAndComplete only after
// the lock is released.
void LowerTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto extension = static_cast<LowerExtension*>(context);
    KeAcquireSpinLockAtDpcLevel(&extension->lock);
    PIRP irp = extension->pending;
    extension->pending = nullptr;
    // A cancel routine that already ran (or runs) owns the IRP.
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) {
        irp = nullptr;
    }
    KeReleaseSpinLockFromDpcLevel(&extension->lock);
    if (irp != nullptr) {
        FillAndComplete(irp);
    }
}

// Lower device's internal device control. FILL pends until the timer fires. NOW answers at once,
// following the LowerMode in Argument2. Any other code fails with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS LowerInternal(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto extension = static_cast<LowerExtension*>(device->DeviceExtension);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_LOWER_FILL: {
        KIRQL irql;
        KeAcquireSpinLock(&extension->lock, &irql);
        // The IRP is marked pending and given its cancel routine before it is published in
        // `pending`. All of this happens under the lock, so the DPC and a cancel only ever see a
        // fully prepared IRP.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, LowerCancel);
        extension->pending = irp;
        LARGE_INTEGER due;
        // Negative means relative time in 100-ns units: 5 ms gives -5 * 10000 = -50000.
        due.QuadPart = -LONGLONG(kLowerDelayMs) * 10000;
        KeSetTimer(&extension->timer, due, &extension->dpc);
        KeReleaseSpinLock(&extension->lock, irql);
        return STATUS_PENDING;
    }
    case IOCTL_LOWER_NOW: {
        // For NOW, both arguments carry values rather than pointers: an NTSTATUS and a LowerMode.
        auto status = NTSTATUS(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument1));
        auto mode = LowerMode(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
        if (mode == kMarkPendAndComplete || mode == kMarkButAnswer) {
            IoMarkIrpPending(irp);
        }
        // The kept IRP is neither completed nor marked; the test reaches it later through KeptIrp.
        if (mode == kKeepUnmarked) {
            keptIrp = irp;
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (mode == kCompleteTwice) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Modes 1 and 2 answer STATUS_PENDING after completing. Modes 0, 3 and 5 answer the
        // completion status, so mode 3 returns, for example, STATUS_SUCCESS despite the pending
        // mark.
        return mode == kMarkPendAndComplete || mode == kPendUnmarked ? STATUS_PENDING : status;
    }
    default:
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Answers the input reversed in the same system buffer, up to the smaller of the two lengths. For
// example, input "1234" with output 4 becomes "4321", and with output 2 it becomes "43".
NTSTATUS LowerControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG input = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG output = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The input is copied first because input and output share the system buffer, and reversing in
    // place would read bytes already overwritten.
    std::vector<UCHAR> reversed(buffer, buffer + input);
    for (ULONG i = 0; i < output && i < input; ++i) {
        buffer[i] = reversed[input - 1 - i];
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = output;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// It sets `lowerDevice`, which FilterEntry attaches to, so this driver must be loaded first.
NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerInternal;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerControl;
    UNICODE_STRING name = Name(L"\\Device\\IoLower");
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(LowerExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &lowerDevice);
    if (NT_SUCCESS(status)) {
        auto extension = static_cast<LowerExtension*>(lowerDevice->DeviceExtension);
        KeInitializeTimer(&extension->timer);
        KeInitializeDpc(&extension->dpc, LowerTimerDpc, extension);
        KeInitializeSpinLock(&extension->lock);
    }
    return status;
}

NTSTATUS FilterInternal(PDEVICE_OBJECT device, PIRP irp)
{
    auto extension = static_cast<FilterExtension*>(device->DeviceExtension);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, RecordingCompletion, &extension->context, TRUE, TRUE, TRUE);
    return IoCallDriver(extension->next, irp);
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FilterInternal;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                     &filterDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // FilterExtension holds a std::string, so it is constructed in the raw extension memory here
    // and destroyed by hand in StackFixture's destructor.
    auto extension = new (filterDevice->DeviceExtension) FilterExtension;
    extension->context.who = "filter";
    // The returned device, the former top of the lower stack, is the one the filter forwards to.
    extension->next = IoAttachDeviceToDeviceStack(filterDevice, lowerDevice);
    return STATUS_SUCCESS;
}

} // namespace

// Appends one CompletionCall per call under callsLock. Completion may run from the lower driver's
// timer DPC, so another thread may be appending at the same time.
NTSTATUS RecordingCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto completion = static_cast<CompletionContext*>(context);
    {
        std::lock_guard<std::mutex> lock(callsLock);
        calls.push_back(
            {completion->who, device, irp->PendingReturned != 0, irp->Cancel != 0, irp->IoStatus.Status});
    }
    // The completion is halted here, so whoever waits on the event owns the IRP from then on.
    if (completion->event != nullptr) {
        KeSetEvent(completion->event, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Only a routine that owns a stack location passes the pending mark on.
    if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
        IoMarkIrpPending(irp);
    }
    return STATUS_CONTINUE_COMPLETION;
}

// `calls` is shared by all fixtures in the process, so it is emptied before each test.
StackFixture::StackFixture()
{
    {
        std::lock_guard<std::mutex> lock(callsLock);
        calls.clear();
    }
    EXPECT_EQ(Platform::LoadDriver(L"IoLower", LowerEntry, &lowerDriver), STATUS_SUCCESS);
    EXPECT_EQ(Platform::LoadDriver(L"IoFilter", FilterEntry, &filterDriver), STATUS_SUCCESS);
    lower = lowerDevice;
    filter = filterDevice;
}

StackFixture::~StackFixture()
{
    // Let a timer still armed run out before the devices go.
    machine.RunFor(2 * kLowerDelayMs * Sim::kMillisecond);
    // After the timer's span has run out, flushing ensures no LowerTimerDpc still uses the
    // extension that is about to be deleted.
    KeFlushQueuedDpcs();
    // The filter is detached from the lower device before either device is deleted.
    IoDetachDevice(lower);
    // The extension's memory goes away with the device, so its destructor must run before
    // IoDeleteDevice.
    static_cast<FilterExtension*>(filter->DeviceExtension)->~FilterExtension();
    IoDeleteDevice(filter);
    IoDeleteDevice(lower);
    // Drivers are unloaded in the reverse of their loading order.
    Platform::UnloadDriver(filterDriver);
    Platform::UnloadDriver(lowerDriver);
}

PIRP KeptIrp()
{
    return keptIrp;
}

// Returns a copy taken under the lock, so the test can inspect it while completions still append.
std::vector<CompletionCall> StackFixture::Calls()
{
    std::lock_guard<std::mutex> lock(callsLock);
    return calls;
}

} // namespace IoTest
