// Completion as the I/O manager does it: when a requester's status block and event are written,
// the pending rules of dispatch routines, second completions, and what a buffered output holds
// where the driver wrote nothing.
#include "Platform/Nt/ExHost.h"
#include "Tests/Support/UserBuffer.h"
#include "Tests/Platform/IoTestDriver.h"
#include "Tests/Platform/IoTestStack.h"

#include <cstring>
#include <functional>

namespace IoTest {
namespace {

// Runs the action and answers every report it made, thrown on this thread or recorded on another.
std::vector<std::string> Reports(const std::function<void()>& action)
{
    Platform::VerifierThrowScope scope;
    std::vector<std::string> reports;
    try {
        action();
    } catch (const Platform::VerifierFailure& failure) {
        reports.push_back(failure.what());
    }
    for (const std::string& other : scope.OtherThreadReports()) {
        reports.push_back(other);
    }
    return reports;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

ULONG IrpsOutstanding()
{
    return Platform::PoolOutstanding()["Irp "].allocations;
}

class IoCompletionRules : public StackFixture
{
protected:
    // An internal request to `target` that the lower driver answers in `mode` with `status`.
    PIRP Build(PDEVICE_OBJECT target, NTSTATUS status, LowerMode mode)
    {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ioStatus.Status = STATUS_ALERTED; // what the caller finds when nothing was written
        ioStatus.Information = 0x5A5A;
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_NOW, target, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &ioStatus);
        EXPECT_NE(irp, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(ULONG_PTR(ULONG(status)));
        next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(mode));
        return irp;
    }

    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
};

TEST_F(IoCompletionRules, StatusBlockAndEventAreWrittenUnlessAnErrorNeverPended)
{
    struct Case
    {
        const char* what;
        NTSTATUS status;
        bool pend;
        bool throughFilter;
        bool written;
    };
    const Case cases[] = {
        {"success", STATUS_SUCCESS, false, false, true},
        {"another success status", STATUS_WAIT_1, false, false, true},
        {"a warning", STATUS_BUFFER_OVERFLOW, false, false, true},
        {"an error", STATUS_INVALID_PARAMETER, false, false, false},
        {"an error through a filter", STATUS_INVALID_PARAMETER, false, true, false},
        {"a cancelled request", STATUS_CANCELLED, false, false, false},
        {"pended success", STATUS_SUCCESS, true, false, true},
        {"a pended error", STATUS_INVALID_PARAMETER, true, false, true},
        {"a pended error through a filter", STATUS_INVALID_PARAMETER, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PIRP irp = Build(c.throughFilter ? filter : lower, c.status,
                         c.pend ? kMarkPendAndComplete : kCompleteAndAnswer);
        std::vector<std::string> reports = Reports([&] {
            NTSTATUS status = IoCallDriver(c.throughFilter ? filter : lower, irp);
            EXPECT_EQ(status, c.pend ? STATUS_PENDING : c.status);
        });
        EXPECT_TRUE(reports.empty()) << reports.front();
        EXPECT_EQ(KeReadStateEvent(&event) != 0, c.written);
        EXPECT_EQ(ioStatus.Status, c.written ? c.status : STATUS_ALERTED);
        EXPECT_EQ(ioStatus.Information, c.written ? 0u : 0x5A5Au);
        EXPECT_EQ(IrpsOutstanding(), 0u);
    }
}

TEST_F(IoCompletionRules, PendingRulesAreReportedWithTheRuleAndTheDriver)
{
    struct Case
    {
        const char* what;
        LowerMode mode;
        bool throughFilter;
        const char* rule; // nullptr: no report
    };
    const Case cases[] = {
        {"completed and answered", kCompleteAndAnswer, false, nullptr},
        {"marked and answered STATUS_PENDING", kMarkPendAndComplete, false, nullptr},
        {"the filter passes the lower driver's mark on", kMarkPendAndComplete, true, nullptr},
        {"STATUS_PENDING without the mark", kPendUnmarked, false, "MarkIrpPending2: \\Driver\\IoLower"},
        {"below a filter", kPendUnmarked, true, "MarkIrpPending2: \\Driver\\IoLower"},
        {"marked but answered the status", kMarkButAnswer, false, "MarkIrpPending: \\Driver\\IoLower"},
        {"below a filter, marked", kMarkButAnswer, true, "MarkIrpPending: \\Driver\\IoLower"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PDEVICE_OBJECT target = c.throughFilter ? filter : lower;
        PIRP irp = Build(target, STATUS_SUCCESS, c.mode);
        std::vector<std::string> reports = Reports([&] { IoCallDriver(target, irp); });
        if (c.rule == nullptr) {
            EXPECT_TRUE(reports.empty()) << reports.front();
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(Contains(reports[0], "DRIVER_VERIFIER_IOMANAGER_VIOLATION")) << reports[0];
            EXPECT_TRUE(Contains(reports[0], c.rule)) << reports[0];
            // The call that sent the IRP to the broken driver is named.
            EXPECT_TRUE(
                Contains(reports[0], c.throughFilter ? "IoTestStack.cpp" : "IoCompletionRulesTests.cpp"))
                << reports[0];
        }
        // Reported or not, the request is finished and freed.
        EXPECT_EQ(IrpsOutstanding(), 0u);
    }
}

TEST_F(IoCompletionRules, PendingWithoutTheMarkIsReportedWhenTheRequestCompletesLater)
{
    PIRP irp = Build(lower, STATUS_SUCCESS, kKeepUnmarked);
    // The routine's answer alone proves nothing yet: a completion routine may still mark.
    EXPECT_TRUE(Reports([&] { EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING); }).empty());
    ASSERT_EQ(KeptIrp(), irp);
    KeptIrp()->IoStatus.Status = STATUS_SUCCESS;
    std::vector<std::string> reports = Reports([&] { IoCompleteRequest(KeptIrp(), IO_NO_INCREMENT); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(Contains(reports[0], "MarkIrpPending2: \\Driver\\IoLower")) << reports[0];
    EXPECT_TRUE(Contains(reports[0], "IoCompletionRulesTests.cpp")) << reports[0];
    EXPECT_EQ(IrpsOutstanding(), 0u);

    // The right way, completed later from a DPC through the filter, makes no report.
    UCHAR buffer[8] = {};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_FILL, filter, nullptr, 0, nullptr, 0, TRUE, &event,
                                        &ioStatus);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = buffer;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(sizeof(buffer));
    reports = Reports([&] {
        EXPECT_EQ(IoCallDriver(filter, irp), STATUS_PENDING);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    });
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(buffer[7], 0xA5);
}

TEST_F(IoCompletionRules, ASecondCompletionIsReportedAndNeverTouchesFreedMemory)
{
    // Twice inside the dispatch routine: the I/O manager's IRP lives until the routine returns.
    PIRP irp = Build(lower, STATUS_SUCCESS, kCompleteTwice);
    std::vector<std::string> reports = Reports([&] { IoCallDriver(lower, irp); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(Contains(reports[0], "MULTIPLE_IRP_COMPLETE_REQUESTS")) << reports[0];
    EXPECT_TRUE(Contains(reports[0], "IRP completed twice")) << reports[0];
    EXPECT_TRUE(Contains(reports[0], "IoTestStack.cpp")) << reports[0];
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS); // the first completion counted
    EXPECT_EQ(IrpsOutstanding(), 0u);

    // After the request has finished and its IRP is freed: still a report, not a use after free.
    irp = Build(lower, STATUS_SUCCESS, kCompleteAndAnswer);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
    ExpectVerifierFailure([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "MULTIPLE_IRP_COMPLETE_REQUESTS");
    ExpectVerifierFailure([&] { IoCallDriver(lower, irp); }, "DRIVER_VERIFIER_IOMANAGER_VIOLATION");
    ExpectVerifierFailure([&] { IoFreeIrp(irp); }, "DRIVER_VERIFIER_IOMANAGER_VIOLATION");

    // A driver's own IRP, completed back to its owner and freed, then completed again.
    CompletionContext owner{"owner"};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    owner.event = &done;
    PIRP own = IoAllocateIrp(lower->StackSize, FALSE);
    ASSERT_NE(own, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_LOWER_NOW;
    next->Parameters.Others.Argument1 = nullptr;
    next->Parameters.Others.Argument2 = nullptr;
    IoSetCompletionRoutine(own, RecordingCompletion, &owner, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower, own), STATUS_SUCCESS);
    EXPECT_NE(KeReadStateEvent(&done), 0);
    IoFreeIrp(own);
    ExpectVerifierFailure([&] { IoCompleteRequest(own, IO_NO_INCREMENT); }, "MULTIPLE_IRP_COMPLETE_REQUESTS");
    EXPECT_EQ(IrpsOutstanding(), 0u);
}

class IoCompletionRulesUser : public DriverFixture
{
};

TEST_F(IoCompletionRulesUser, BufferedOutputBeyondTheInputHoldsFreshPoolUnlessTheDriverWritesIt)
{
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    TestSupport::UserBuffer<UCHAR> user(client, 32);
    UCHAR* buffer = user.get();
    const DWORD bytes = DWORD(user.bytes());
    for (size_t i = 0; i < bytes; ++i) {
        buffer[i] = UCHAR(i + 1);
    }
    DWORD returned = 0;
    // A driver that answers its whole output but writes none of it hands out the system
    // buffer: the input where the input was, fresh pool beyond it, never zeros.
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_LAZY, buffer, 8, buffer, bytes, &returned, nullptr));
    EXPECT_EQ(returned, bytes);
    for (size_t i = 0; i < bytes; ++i) {
        EXPECT_EQ(buffer[i], i < 8 ? UCHAR(i + 1) : 0xC9) << "byte " << i;
    }

    // A driver that writes its whole output hands out only what it wrote.
    AnswerRequest request{STATUS_SUCCESS, bytes, 0x00, 0};
    std::memcpy(buffer, &request, sizeof(request));
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_ANSWER, buffer, sizeof(request), buffer, bytes, &returned,
                                nullptr));
    EXPECT_EQ(returned, bytes);
    for (size_t i = 0; i < bytes; ++i) {
        EXPECT_EQ(buffer[i], 0) << "byte " << i;
    }
    CloseHandle(device);
}

TEST_F(IoCompletionRulesUser, AnErrorAnswersTheStatusWhetherOrNotItPended)
{
    struct Case
    {
        const char* what;
        DWORD code;
        NTSTATUS status;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {"an error at once", IOCTL_TEST_ANSWER, STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER},
        {"a pended error", IOCTL_TEST_PEND, STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER},
        {"a warning at once", IOCTL_TEST_ANSWER, STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA},
        {"a pended warning", IOCTL_TEST_PEND, STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA},
        {"a pended success", IOCTL_TEST_PEND, STATUS_SUCCESS, TRUE, 0},
    };
    Sim::ProcessScope scope(client);
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::UserBuffer<UCHAR> buffer(client, 16);
        AnswerRequest request{ULONG(c.status), 16, 0x33, 3};
        std::memcpy(buffer.get(), &request, sizeof(request));
        DWORD returned = 0xDEAD;
        SetLastError(0);
        EXPECT_EQ(Send(device, c.code, buffer.get(), DWORD(buffer.bytes()), &returned), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        // Errors report no byte count; warnings and successes do.
        EXPECT_EQ(returned, NT_ERROR(c.status) ? 0xDEADu : 16u);
    }
    CloseHandle(device);
}

} // namespace
} // namespace IoTest
