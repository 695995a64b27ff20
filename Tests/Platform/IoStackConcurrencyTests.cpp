// Requests that a driver builds and sends down a device stack, completed later from a DPC on a
// simulated processor: IoBuildDeviceIoControlRequest with its event and I/O status block,
// completion routines in the stack, cancellation, and a driver's own reusable IRP.
#include "Tests/Platform/IoTestStack.h"

#include "Tests/Platform/IoTestDriver.h"

#include <cstring>

namespace IoTest {
namespace {

class IoStackConcurrency : public StackFixture
{
};

TEST_F(IoStackConcurrency, InternalRequestPendsAndCompletesUpTheStackFromADpc)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(lower);
    ASSERT_EQ(top, filter);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    UCHAR buffer[24] = {};
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_LOWER_FILL, top, nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->StackCount, 2);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(stack->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, ULONG(IOCTL_LOWER_FILL));
    stack->Parameters.Others.Argument1 = buffer;
    stack->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(sizeof(buffer));
    CompletionContext sender{"sender"};
    IoSetCompletionRoutine(irp, RecordingCompletion, &sender, TRUE, TRUE, TRUE);

    uint64_t start = machine.Now();
    ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(machine.Now() - start, kLowerDelayMs * Sim::kMillisecond);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, sizeof(buffer));
    for (UCHAR byte : buffer) {
        ASSERT_EQ(byte, 0xA5);
    }
    // The filter's routine runs first and gets its own device; the sender's has none above it.
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].who, "filter");
    EXPECT_EQ(calls[0].device, filter);
    EXPECT_TRUE(calls[0].pendingReturned);
    EXPECT_EQ(calls[1].who, "sender");
    EXPECT_EQ(calls[1].device, nullptr);
    EXPECT_TRUE(calls[1].pendingReturned);
    ObDereferenceObject(top);
}

TEST_F(IoStackConcurrency, SynchronousAnswerNeedsNoWaitAndCopiesTheOutputBack)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    UCHAR input[4] = {1, 2, 3, 4};
    UCHAR output[3] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_REVERSE, lower, input, sizeof(input), output,
                                             sizeof(output), FALSE, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
    // Finished before IoCallDriver returned: status block written, event set.
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, sizeof(output));
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(output[0], 4);
    EXPECT_EQ(output[1], 3);
    EXPECT_EQ(output[2], 2);
}

TEST_F(IoStackConcurrency, CancelledRequestCompletesThroughItsCancelRoutine)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    UCHAR buffer[8] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_FILL, filter, nullptr, 0, nullptr, 0, TRUE, &event,
                                             &ioStatus);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = buffer;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(sizeof(buffer));
    ASSERT_EQ(IoCallDriver(filter, irp), STATUS_PENDING);
    // Virtual time stands still while this thread runs: the lower driver still holds the IRP.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(buffer[0], 0);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].cancel);
    EXPECT_EQ(calls[0].status, STATUS_CANCELLED);
    // The timer's DPC later finds nothing to complete.
    machine.RunFor(2 * kLowerDelayMs * Sim::kMillisecond);
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(IoStackConcurrency, DriverOwnedIrpIsReclaimedAndReused)
{
    // As a driver builds its transfer IRPs: one stack location more than the stack needs.
    CCHAR size = CCHAR(filter->StackSize + 1);
    PIRP irp = IoAllocateIrp(size, FALSE);
    ASSERT_NE(irp, nullptr);
    IoInitializeIrp(irp, IoSizeOfIrp(size), size);
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    CompletionContext owner{"owner", &done};
    UCHAR buffer[16];
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::memset(buffer, 0, sizeof(buffer));
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        IoSetNextIrpStackLocation(irp); // the owner's own location
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = nullptr;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_LOWER_FILL;
        next->Parameters.Others.Argument1 = buffer;
        next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(sizeof(buffer));
        IoSetCompletionRoutine(irp, RecordingCompletion, &owner, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(filter, irp), STATUS_PENDING);
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Information, sizeof(buffer));
        EXPECT_EQ(buffer[15], 0xA5);
        // Completion stopped at the owner: its location is the current one again.
        EXPECT_EQ(irp->CurrentLocation, size);
    }
    EXPECT_EQ(Calls().size(), 6u);
    IoFreeIrp(irp);
}

} // namespace
} // namespace IoTest
