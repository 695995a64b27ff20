// Two devices on two controllers streaming at once with completions on parallel processors,
// resubmitted from their completion routines, while the test's thread cancels and unplugs.
#include "Tests/Usb/UsbBench.h"

#include <atomic>
#include <cstring>

namespace UsbTest {
namespace {

// One controller with its own station plugged in. `port` points into the controller, and the
// controller is reset at the end of the test.
struct Unit
{
    std::unique_ptr<Sim::Usb::HostController> controller;
    std::unique_ptr<Sim::TaloStation> station;
    Sim::Usb::Port* port = nullptr;
};

// One isochronous IN transfer that loops through Resubmit. `stop` and `completions` are shared by
// all records, and `idle` is set once the record stops resending. Its address is the completion
// context, so it is held by unique_ptr and stays put while the vector grows.
struct Record
{
    PDEVICE_OBJECT pdo;
    PIRP irp;
    PURB urb;
    PUCHAR buffer;
    ULONG bytes;
    std::atomic<bool>* stop;
    std::atomic<int>* completions;
    KEVENT idle;
};

NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context);

// Rearms and sends the record, both from the test's thread and from Resubmit inside a completion.
// The returned status is not used.
void SendRecord(Record& record)
{
    IoReuseIrp(record.irp, STATUS_SUCCESS);
    record.urb->UrbIsochronousTransfer.TransferBufferLength = record.bytes;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(record.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = record.urb;
    IoSetCompletionRoutine(record.irp, Resubmit, &record, TRUE, TRUE, TRUE);
    IoCallDriver(record.pdo, record.irp);
}

// Counts every completion. The record is resent while the status is a success and `stop` is clear.
// A cancelled transfer, one on an unplugged device or a stopped one signals `idle` and is not
// touched again.
NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* record = static_cast<Record*>(context);
    record->completions->fetch_add(1);
    if (NT_SUCCESS(irp->IoStatus.Status) && !record->stop->load()) {
        SendRecord(*record);
    } else {
        KeSetEvent(&record->idle, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(UsbConcurrency, TwoUnitsStreamWhileTransfersAreCancelledAndADeviceVanishes)
{
    Sim::MachineOptions options;
    options.processors = 4;
    Sim::Machine machine(options);
    // The resolution is in 100-ns units, so 10000 asks for 1 ms; it is released at the end of the
    // test.
    ExSetTimerResolution(10000, TRUE);
    std::atomic<bool> stop{false};
    std::atomic<int> completions{0};
    Unit units[2];
    std::vector<std::unique_ptr<Record>> records;
    for (int u = 0; u < 2; ++u) {
        units[u].controller =
            std::make_unique<Sim::Usb::HostController>(u"\\Device\\USBFDO-" + std::u16string(1, u'0' + u));
        units[u].station = std::make_unique<Sim::TaloStation>();
        units[u].port = &units[u].controller->Plug(*units[u].station);
        PDEVICE_OBJECT pdo = Sim::Usb::HostController::Pdo(*units[u].port);
        std::vector<UCHAR> configuration = units[u].station->ConfigurationBytes();
        USHORT size = 0;
        PURB select = USBD_CreateConfigurationRequest(
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data()), &size);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        // The event is cleared before each request because it is reused. The lambda does not wait,
        // so each assert requires the request to finish inside IoCallDriver.
        auto submit = [&](PURB urb) {
            KeClearEvent(&event);
            PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr,
                                                     0, TRUE, &event, &ioStatus);
            IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
            return IoCallDriver(pdo, irp);
        };
        ASSERT_EQ(submit(select), STATUS_SUCCESS);
        USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(select);
        // sizeof(URB) bytes are enough for a select-interface request with one pipe.
        std::vector<UCHAR> storage(sizeof(URB));
        auto* urb = reinterpret_cast<PURB>(storage.data());
        UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), handle, 1, 2);
        ASSERT_EQ(submit(urb), STATUS_SUCCESS);
        USBD_PIPE_INFORMATION pipe = urb->UrbSelectInterface.Interface.Pipes[0];
        // Four records per unit, eight in all, each with 8 packets of the pipe's
        // MaximumPacketSize.
        for (int i = 0; i < 4; ++i) {
            auto record = std::make_unique<Record>();
            record->pdo = pdo;
            record->irp = IoAllocateIrp(pdo->StackSize, FALSE);
            record->bytes = 8 * pipe.MaximumPacketSize;
            record->buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, record->bytes, kTag));
            record->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, GET_ISO_URB_SIZE(8), kTag));
            std::memset(record->urb, 0, GET_ISO_URB_SIZE(8));
            _URB_ISOCH_TRANSFER& iso = record->urb->UrbIsochronousTransfer;
            iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(8));
            iso.PipeHandle = pipe.PipeHandle;
            iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
            iso.TransferBuffer = record->buffer;
            iso.NumberOfPackets = 8;
            for (ULONG p = 0; p < 8; ++p) {
                iso.IsoPacket[p].Offset = p * pipe.MaximumPacketSize;
            }
            record->stop = &stop;
            record->completions = &completions;
            KeInitializeEvent(&record->idle, NotificationEvent, FALSE);
            records.push_back(std::move(record));
        }
    }
    for (auto& record : records) {
        SendRecord(*record);
    }
    machine.RunFor(200 * Sim::kMillisecond);
    // Cancel one transfer of the first unit (it is not resubmitted), unplug the second.
    IoCancelIrp(records[0]->irp);
    units[1].controller->Unplug(*units[1].port);
    machine.RunFor(50 * Sim::kMillisecond);
    // Set after cancelling and unplugging, so every record still looping stops at its next
    // completion. Each record's `idle` must then be signalled before its memory is freed.
    stop = true;
    for (auto& record : records) {
        KeWaitForSingleObject(&record->idle, Executive, KernelMode, FALSE, nullptr);
    }
    // One completion per millisecond per unit while both stream.
    EXPECT_GT(completions.load(), 400);
    for (auto& record : records) {
        IoFreeIrp(record->irp);
        ExFreePoolWithTag(record->urb, kTag);
        ExFreePoolWithTag(record->buffer, kTag);
    }
    ExSetTimerResolution(0, FALSE);
    // The controllers are reset here, while `machine`, declared before `units`, still exists.
    for (Unit& unit : units) {
        unit.controller.reset();
    }
}

} // namespace
} // namespace UsbTest
