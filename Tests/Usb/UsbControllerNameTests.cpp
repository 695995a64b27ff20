// The per-port controller-name reply a test sets on the host controller: its status, reported
// length and bytes (cut to the request's room), its delay in virtual time, and the counts of
// requests it held at once.
#include "Tests/Usb/UsbBench.h"

#include "Sim/Device/TaloStation.h"

#include <cstring>
#include <gtest/gtest.h>

namespace UsbTest {

namespace {

// Tracks one outstanding controller-name request: the event its IRP signals on completion, the
// status block, the reply buffer, and what IoCallDriver returned.
struct NameRequest
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus{};
    // 64 bytes is more than any room the tests offer, so a byte just past the room can be checked
    // to have stayed zero.
    UCHAR reply[64] = {};
    // An IRP built with an event is completed and released by the I/O manager, so the tests never
    // free it.
    PIRP irp = nullptr;
    NTSTATUS sent = STATUS_SUCCESS;
};

// Sends the controller-name request to the device without waiting for it.
void SendNameRequest(PDEVICE_OBJECT pdo, NameRequest& request, ULONG room)
{
    // The event starts unsignalled, so Done stays false until the IRP completes.
    KeInitializeEvent(&request.event, NotificationEvent, FALSE);
    request.irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, pdo, nullptr, 0,
                                                nullptr, 0, TRUE, &request.event, &request.ioStatus);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request.irp);
    // Argument1 is the reply buffer, and Argument2 carries the room as a number, not a pointer.
    next->Parameters.Others.Argument1 = request.reply;
    next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(room));
    // The return value is kept rather than waited on, so a pending reply can be followed over
    // virtual time.
    request.sent = IoCallDriver(pdo, request.irp);
}

bool Done(NameRequest& request)
{
    // A non-zero state means the IRP's completion has signalled the event.
    return KeReadStateEvent(&request.event) != 0;
}

} // namespace

struct NameReplyCase
{
    const char* what;
    NTSTATUS status;
    ULONG reportedBytes;
    std::vector<UCHAR> nameBytes;
    ULONG room;
    // The bytes after the length that the reply holds.
    ULONG copied;
};

TEST_F(UsbBench, ControllerNameOverrideAnswersItsStatusLengthAndBytes)
{
    // A room of 20 leaves 16 bytes after the 4-byte length, so only 16 of the 100 name bytes
    // arrive. The 3000 row shows the reported length is passed through as given, while only the 4
    // real bytes are copied.
    const NameReplyCase cases[] = {
        {"a short name", STATUS_SUCCESS, 4, {'A', 0, 'B', 0}, 60, 4},
        {"a reported length that differs from the bytes", STATUS_SUCCESS, 3000, {'x', 0, 'y', 0}, 60, 4},
        {"bytes beyond the room are cut", STATUS_SUCCESS, 100, std::vector<UCHAR>(100, 'n'), 20, 16},
        {"a failure writes nothing", STATUS_NOT_SUPPORTED, 4, {'A', 0, 'B', 0}, 60, 0},
    };
    for (const NameReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::TaloStation device;
        Sim::Usb::Port& other = controller->Plug(device);
        controller->SetControllerNameReply(
            other, Sim::Usb::ControllerNameReply{c.status, c.reportedBytes, c.nameBytes, 0});
        NameRequest request;
        SendNameRequest(Sim::Usb::HostController::Pdo(other), request, c.room);
        EXPECT_EQ(request.sent, c.status);
        // A failure comes straight back from IoCallDriver, so only successful requests are checked
        // for completion.
        if (NT_SUCCESS(c.status)) {
            ASSERT_TRUE(Done(request));
            EXPECT_EQ(request.ioStatus.Status, c.status);
        }
        ULONG reported = 0;
        std::memcpy(&reported, request.reply, sizeof(reported));
        // A failed request leaves the length field at zero.
        EXPECT_EQ(reported, NT_SUCCESS(c.status) ? c.reportedBytes : 0u);
        for (ULONG i = 0; i < c.copied; ++i) {
            EXPECT_EQ(request.reply[4 + i], c.nameBytes[i]) << "byte " << i;
        }
        // The reply buffer starts zeroed, so a non-zero byte here means more than the room was
        // written.
        EXPECT_EQ(request.reply[4 + c.copied], 0) << "written past the room";
        // Each case plugs its own device and removes it afterwards, so no override carries into
        // the next case.
        controller->Remove(other);
    }
}

TEST_F(UsbBench, ControllerNameOverrideIsPerPortAndStillChecksTheRoom)
{
    Sim::TaloStation device;
    Sim::Usb::Port& other = controller->Plug(device);
    controller->SetControllerNameReply(other, Sim::Usb::ControllerNameReply{STATUS_SUCCESS, 2, {'Q', 0}, 0});

    NameRequest tooSmall;
    // A room of 3 cannot hold the 4-byte length, and an override does not skip that check.
    SendNameRequest(Sim::Usb::HostController::Pdo(other), tooSmall, 3);
    EXPECT_EQ(tooSmall.sent, STATUS_BUFFER_TOO_SMALL);

    // Ports without an override name the controller, and so does a port whose override is gone.
    controller->SetControllerNameReply(other, std::nullopt);
    NameRequest cleared;
    SendNameRequest(Sim::Usb::HostController::Pdo(other), cleared, 60);
    ASSERT_EQ(cleared.sent, STATUS_SUCCESS);
    EXPECT_EQ(cleared.reply[4], '\\');
    NameRequest plain;
    // Pdo() is the bench's own port, which never had an override.
    SendNameRequest(Pdo(), plain, 60);
    ASSERT_EQ(plain.sent, STATUS_SUCCESS);
    std::u16string expected = u"\\Device\\USBFDO-7";
    ULONG reported = 0;
    std::memcpy(&reported, plain.reply, sizeof(reported));
    EXPECT_EQ(reported, expected.size() * 2);
    EXPECT_EQ(std::memcmp(plain.reply + 4, expected.data(), reported), 0);
    controller->Remove(other);
}

TEST_F(UsbBench, DelayedControllerNameCompletesInVirtualTimeAndIsCounted)
{
    Sim::TaloStation first;
    Sim::TaloStation second;
    // Both ports get the same reply with a delay of 50, so the requests pend instead of completing
    // inside IoCallDriver.
    Sim::Usb::ControllerNameReply reply{STATUS_SUCCESS, 8, {'H', 0, 'C', 0, 'D', 0, '0', 0}, 50};
    Sim::Usb::Port& a = controller->Plug(first);
    Sim::Usb::Port& b = controller->Plug(second);
    controller->SetControllerNameReply(a, reply);
    controller->SetControllerNameReply(b, reply);

    NameRequest one;
    NameRequest two;
    NameRequest three;
    SendNameRequest(Sim::Usb::HostController::Pdo(a), one, 60);
    // Two requests on port a and one on port b are outstanding at the same time, which the counts
    // below record.
    SendNameRequest(Sim::Usb::HostController::Pdo(a), two, 60);
    SendNameRequest(Sim::Usb::HostController::Pdo(b), three, 60);
    EXPECT_EQ(one.sent, STATUS_PENDING);
    EXPECT_EQ(three.sent, STATUS_PENDING);
    // The clock moves in whole ticks: well short of the delay, then past it.
    RunFor(20 * Sim::kMillisecond);
    EXPECT_FALSE(Done(one));
    EXPECT_FALSE(Done(three));
    // After 60 ms in all, every request has completed, including the second one on port a.
    RunFor(40 * Sim::kMillisecond);
    ASSERT_TRUE(Done(one));
    ASSERT_TRUE(Done(two));
    ASSERT_TRUE(Done(three));
    EXPECT_EQ(one.ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(three.reply + 4,
                          "H\0C\0D\0"
                          "0\0",
                          8),
              0);

    // Port a held two requests at once and port b held one, while the controller held all three
    // together.
    EXPECT_EQ(Sim::Usb::HostController::ControllerNameConcurrency(a).portMax, 2);
    EXPECT_EQ(Sim::Usb::HostController::ControllerNameConcurrency(b).portMax, 1);
    EXPECT_EQ(Sim::Usb::HostController::ControllerNameConcurrency(b).controllerMax, 3);
    // The reset zeroes both the per-port and the controller-wide maxima.
    controller->ResetControllerNameConcurrency();
    EXPECT_EQ(Sim::Usb::HostController::ControllerNameConcurrency(a).portMax, 0);
    EXPECT_EQ(Sim::Usb::HostController::ControllerNameConcurrency(a).controllerMax, 0);
    controller->Remove(a);
    controller->Remove(b);
}

} // namespace UsbTest
