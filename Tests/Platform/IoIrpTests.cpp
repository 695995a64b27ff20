// Completion of IRPs: which completion routines run, what they see, and the rules that the
// I/O manager enforces on the IRPs that drivers send and complete.
#include "Platform/Nt/ExHost.h"
#include "Tests/Platform/IoTestDriver.h"
#include "Tests/Support/UserBuffer.h"
#include "Tests/Platform/IoTestStack.h"

#include <cstring>

namespace IoTest {
namespace {

// Each test builds requests to the lower device through this fixture; the event and status block
// are members so a test can check them after the IRP has been completed and freed.
class IoIrp : public StackFixture
{
protected:
    // An internal request to the lower device that completes at once with `status`.
    PIRP BuildNow(NTSTATUS status, bool pend)
    {
        // An internal device-control request with no buffers that sets `event` and writes
        // `ioStatus` when it finishes; the caller must initialize `event` first, because this does
        // not.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_NOW, lower, nullptr, 0, nullptr, 0, TRUE, &event,
                                                 &ioStatus);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        // The status goes through ULONG so an error code is zero-extended into the pointer:
        // STATUS_INVALID_PARAMETER (0xC000000D) is carried as 0x00000000C000000D, not
        // sign-extended.
        next->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(ULONG_PTR(ULONG(status)));
        // A non-null second argument makes the lower driver pend and answer STATUS_PENDING, as the
        // pending test below expects; null makes it complete at once.
        next->Parameters.Others.Argument2 = pend ? reinterpret_cast<PVOID>(1) : nullptr;
        return irp;
    }

    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
};

TEST_F(IoIrp, CompletionRoutinesRunAsTheirFlagsAsk)
{
    struct Case
    {
        NTSTATUS status;
        bool cancel;
        BOOLEAN onSuccess, onError, onCancel;
        bool invoked;
    };
    // onCancel is keyed to the IRP's Cancel flag, not to the status: STATUS_CANCELLED on an IRP
    // that was never cancelled skips a routine that asked only for cancellation. STATUS_WAIT_1
    // counts as success; STATUS_BUFFER_OVERFLOW counts as an error.
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {STATUS_WAIT_1, false, TRUE, FALSE, FALSE, true},
        {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
        {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true}, // a warning is no success
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {STATUS_CANCELLED, false, FALSE, FALSE, TRUE, false},
    };
    CompletionContext sender{"sender"};
    for (const Case& c : cases) {
        // The case's index is its distance from the start of the array.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ioStatus.Status = STATUS_ALERTED; // not touched by an error that did not pend
        // Calls() accumulates over every iteration, so only the growth from this count belongs to
        // this case.
        size_t before = Calls().size();
        PIRP irp = BuildNow(c.status, false);
        if (c.cancel) {
            // With no cancel routine, IoCancelIrp answers FALSE but still sets the IRP's Cancel
            // flag, which the completion routine then sees.
            EXPECT_FALSE(IoCancelIrp(irp)); // no cancel routine: only the flag
        }
        IoSetCompletionRoutine(irp, RecordingCompletion, &sender, c.onSuccess, c.onError, c.onCancel);
        // None of these cases pend, so IoCallDriver hands back exactly the status the lower driver
        // completed with.
        EXPECT_EQ(IoCallDriver(lower, irp), c.status);
        EXPECT_EQ(Calls().size() - before, c.invoked ? 1u : 0u);
        // An error that never pended leaves the sentinel in place and the event unset; a warning
        // is not NT_ERROR, so it is written like a success.
        EXPECT_EQ(ioStatus.Status, NT_ERROR(c.status) ? STATUS_ALERTED : c.status);
        EXPECT_EQ(KeReadStateEvent(&event) != 0, !NT_ERROR(c.status));
    }
}

TEST_F(IoIrp, PendingReturnedReachesTheRoutineAbove)
{
    CompletionContext sender{"sender"};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = BuildNow(STATUS_SUCCESS, true);
    IoSetCompletionRoutine(irp, RecordingCompletion, &sender, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The lower driver's mark pending reaches this routine as PendingReturned even though the
    // sender's location is the topmost.
    EXPECT_TRUE(calls[0].pendingReturned);
}

TEST_F(IoIrp, CallingWithNoStackLocationLeftIsReported)
{
    // One location only, which IoSetNextIrpStackLocation then makes current, so the next location
    // that IoCallDriver and the copy need does not exist.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp); // the caller used the only location itself
    ExpectVerifierFailure([&] { IoCallDriver(lower, irp); }, "NO_MORE_IRP_STACK_LOCATIONS");
    ExpectVerifierFailure([&] { IoCopyCurrentIrpStackLocationToNext(irp); }, "NO_MORE_IRP_STACK_LOCATIONS");
    IoFreeIrp(irp);
}

// No completion routine is set, so nothing stops completion before it runs past the top location
// of a driver-allocated IRP, and the I/O manager reports it.
TEST_F(IoIrp, DriverIrpCompletedToTheTopIsReported)
{
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_LOWER_NOW;
    next->Parameters.Others.Argument1 = nullptr;
    next->Parameters.Others.Argument2 = nullptr;
    ExpectVerifierFailure([&] { IoCallDriver(lower, irp); }, "DRIVER_VERIFIER_IOMANAGER_VIOLATION");
    IoFreeIrp(irp);
}

TEST_F(IoIrp, FreeingAndCompletingWronglyIsReported)
{
    // Not from IoAllocateIrp.
    alignas(16) UCHAR storage[sizeof(IRP) + sizeof(IO_STACK_LOCATION)];
    // Sized for exactly one stack location and aligned as the IRP needs, so IoInitializeIrp can
    // lay it out here.
    auto own = reinterpret_cast<PIRP>(storage);
    IoInitializeIrp(own, IoSizeOfIrp(1), 1);
    // The storage did not come from IoAllocateIrp, so freeing it is reported.
    ExpectVerifierFailure([&] { IoFreeIrp(own); }, "DRIVER_VERIFIER_IOMANAGER_VIOLATION");

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP built = BuildNow(STATUS_SUCCESS, false);
    // An IRP built by IoBuildDeviceIoControlRequest belongs to the I/O manager; a driver freeing
    // it is reported.
    ExpectVerifierFailure([&] { IoFreeIrp(built); }, "DRIVER_VERIFIER_IOMANAGER_VIOLATION");
    // STATUS_PENDING is not a final status, so completing with it is reported.
    built->IoStatus.Status = STATUS_PENDING;
    ExpectVerifierFailure([&] { IoCompleteRequest(built, IO_NO_INCREMENT); },
                          "DRIVER_VERIFIER_IOMANAGER_VIOLATION");
    // A cancel routine still set at completion is reported; it is cleared before the proper
    // completion below.
    IoSetCancelRoutine(built, [](PDEVICE_OBJECT, PIRP) {});
    built->IoStatus.Status = STATUS_CANCELLED;
    ExpectVerifierFailure([&] { IoCompleteRequest(built, IO_NO_INCREMENT); },
                          "CANCEL_STATE_IN_COMPLETED_IRP");
    // Completed properly, the I/O manager's IRP is finished and freed; an error that never
    // pended touches neither the status block nor the event.
    IoSetCancelRoutine(built, nullptr);
    ioStatus.Status = STATUS_ALERTED;
    // STATUS_CANCELLED is still in the status block here, so this is an error that never pended.
    IoCompleteRequest(built, IO_NO_INCREMENT);
    EXPECT_EQ(ioStatus.Status, STATUS_ALERTED);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // count() being zero means no pool entry with the IRP tag remains at all, not just zero live
    // allocations.
    EXPECT_EQ(Platform::PoolOutstanding().count("Irp "), 0u);
}

class IoIrpUser : public DriverFixture
{
};

TEST_F(IoIrpUser, DispatchThatNeitherCompletesNorPendsIsReported)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    TestSupport::UserBuffer<UCHAR> buffer(client, 16);
    DWORD returned = 0;
    // The dispatch routine returns STATUS_SUCCESS without completing or marking the IRP pending,
    // which is the reported breach.
    ExpectVerifierFailure([&] { Send(device, IOCTL_TEST_FORGET, buffer.get(), 16, &returned); },
                          "DRIVER_VERIFIER_IOMANAGER_VIOLATION");
    // Completed late, the request still finishes cleanly.
    PIRP irp = State().forgotten;
    ASSERT_NE(irp, nullptr);
    // Buffered I/O: the 16 bytes written into the system buffer reach the caller's buffer only
    // because Information is 16 at completion.
    std::memset(irp->AssociatedIrp.SystemBuffer, 0x42, 16);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 16;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_TRUE(CloseHandle(device));
}

} // namespace
} // namespace IoTest
