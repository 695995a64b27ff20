// The USB tests' fixture: booting the machine with the device plugged in, and synchronous
// requests and transfers as a client driver sends them.
#include "Tests/Usb/UsbBench.h"

#include <cstring>

namespace UsbTest {

namespace {

// Completion routine that Send registers for every transfer. It records the IRQL, the virtual
// time, the final status and the thread it ran on, then hands off to onComplete. It always returns
// STATUS_MORE_PROCESSING_REQUIRED, which stops the I/O manager from finishing the IRP. The bench
// keeps ownership, so Send can reuse the IRP with IoReuseIrp and Free can release it with
// IoFreeIrp.
NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* transfer = static_cast<Transfer*>(context);
    transfer->completionIrql = KeGetCurrentIrql();
    transfer->completedAt = Sim::Machine::Current().Now();
    transfer->status = irp->IoStatus.Status;
    // A compare-exchange of 0 with 0 is an atomic read: it writes 0 only when the value is already
    // 0, so `sending` never changes here.
    transfer->completedInSend = InterlockedCompareExchange(&transfer->sending, 0, 0) != 0;
    transfer->completionThread = std::this_thread::get_id();
    transfer->completed = true;
    // `completed` is set before the callback runs. If the callback resends the transfer, Send
    // clears the flag again and `done` stays unsignalled until that later completion.
    if (transfer->onComplete != nullptr && transfer->onComplete(*transfer, transfer->context)) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The last touch of the transfer: the test's thread may free it once this is set.
    KeSetEvent(&transfer->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Any machine from an earlier Boot is torn down first, so a test can boot again with other
// options. The machine is created before the controller and station, and TearDown destroys it
// after them.
void UsbBench::Boot(const Sim::TaloStationOptions& options, const Sim::MachineOptions& machineOptions)
{
    if (machine) {
        TearDown();
    }
    machine = std::make_unique<Sim::Machine>(machineOptions);
    controller = std::make_unique<Sim::Usb::HostController>(u"\\Device\\USBFDO-7");
    station = std::make_unique<Sim::TaloStation>(options);
    // `port` points at the port that Plug returns. Pdo() goes through it, so it can only be used
    // while `controller` is alive.
    port = &controller->Plug(*station);
}

// Cancels each transfer whose completion has not run and waits for it, so no completion routine
// still writes into a Transfer. Only then are the transfers freed, followed by the controller, the
// station and the machine.
void UsbBench::TearDown()
{
    for (Transfer* transfer : transfers) {
        if (!transfer->completed) {
            IoCancelIrp(transfer->irp);
            Wait(transfer);
        }
    }
    // Free erases the pointer from `transfers`, so the list is drained from the back instead of
    // with a range-for, which would be invalidated.
    while (!transfers.empty()) {
        Free(transfers.back());
    }
    controller.reset();
    station.reset();
    // The machine verifies at shutdown that the pool holds nothing.
    machine.reset();
}

// IoBuildDeviceIoControlRequest with TRUE builds an internal device control IRP with no buffers.
// The I/O manager frees that IRP when it completes, after signalling `event` and filling
// `ioStatus`. Both of those live on this stack frame, so the method must not return while the
// request is pending.
NTSTATUS UsbBench::Internal(ULONG code, PVOID argument1, PVOID argument2)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, Pdo(), nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
    // The arguments go in the next stack location, which is the one the PDO's driver reads.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    NTSTATUS status = IoCallDriver(Pdo(), irp);
    // A pending return is not the result; the final status arrives in ioStatus once the event is
    // set. Any other return is already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS UsbBench::Submit(PURB urb)
{
    return Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

// The buffer holds `length` bytes. After a success it is trimmed to the TransferBufferLength the
// controller reports, and after a failure it is empty. For example, asking for 9 bytes from a
// device that returns 9 gives a 9-byte vector.
std::vector<UCHAR> UsbBench::ReadDescriptor(UCHAR type, UCHAR index, ULONG length, NTSTATUS* status)
{
    std::vector<UCHAR> data(length);
    URB urb = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0, data.data(),
                                 nullptr, length, nullptr);
    NTSTATUS result = Submit(&urb);
    if (status != nullptr) {
        *status = result;
    }
    data.resize(NT_SUCCESS(result) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0);
    return data;
}

// Reads the configuration descriptor in two steps. Bytes 2 and 3 of the 9-byte head hold the total
// length, little-endian: head[2]=0x20 and head[3]=0x01 give 0x0120, which is 288 bytes, for the
// second read. The full bytes and the handle are kept for SelectInterface, so Configure must run
// before it.
NTSTATUS UsbBench::Configure()
{
    std::vector<UCHAR> head = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    // With fewer than 9 bytes there is no total length to read.
    if (head.size() < 9) {
        return STATUS_UNSUCCESSFUL;
    }
    configuration = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, head[2] | (head[3] << 8));
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    USHORT size = 0;
    // The URB comes from pool and is freed with ExFreePool whatever the status.
    PURB urb = USBD_CreateConfigurationRequest(descriptor, &size);
    NTSTATUS status = Submit(urb);
    if (NT_SUCCESS(status)) {
        configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    }
    ExFreePool(urb);
    return status;
}

// The URB is sized by the endpoint count of the alternate found in the saved configuration. If the
// alternate is not there, room is made for one pipe so the request can still be sent and the
// controller reports the failure. The URB lives in `storage`, so the pipes are copied out before
// it is released on return.
std::vector<USBD_PIPE_INFORMATION> UsbBench::SelectInterface(UCHAR interfaceNumber, UCHAR alternate,
                                                             NTSTATUS* status, USBD_STATUS* usbd)
{
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    PUSB_INTERFACE_DESCRIPTOR found =
        USBD_ParseConfigurationDescriptor(descriptor, interfaceNumber, alternate);
    ULONG endpoints = found != nullptr ? found->bNumEndpoints : 1;
    ULONG bytes = static_cast<ULONG>(GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints));
    std::vector<UCHAR> storage(bytes);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(bytes), configurationHandle, interfaceNumber,
                                   alternate);
    for (ULONG i = 0; i < endpoints; ++i) {
        urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
    }
    NTSTATUS result = Submit(urb);
    if (status != nullptr) {
        *status = result;
    }
    // The URB status is reported even on failure, which tells apart failures that share one I/O
    // status.
    if (usbd != nullptr) {
        *usbd = urb->UrbHeader.Status;
    }
    std::vector<USBD_PIPE_INFORMATION> pipes;
    if (NT_SUCCESS(result)) {
        // The count comes from the controller's NumberOfPipes, not from `endpoints`.
        for (ULONG i = 0; i < urb->UrbSelectInterface.Interface.NumberOfPipes; ++i) {
            pipes.push_back(urb->UrbSelectInterface.Interface.Pipes[i]);
        }
    }
    return pipes;
}

// A vendor request to the device with index 0; the direction bit from `in` is ORed into `flags`.
// *moved is filled from the URB after submission, whether or not it succeeded.
NTSTATUS UsbBench::Vendor(bool in, UCHAR request, USHORT value, PUCHAR data, ULONG length, ULONG* moved,
                          ULONG flags)
{
    URB urb = {};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          (in ? USBD_TRANSFER_DIRECTION_IN : 0) | flags, 0, request, value, 0, data, nullptr,
                          length, nullptr);
    NTSTATUS status = Submit(&urb);
    if (moved != nullptr) {
        *moved = urb.UrbControlVendorClassRequest.TransferBufferLength;
    }
    return status;
}

// Built by hand with the synchronous reset-and-clear-stall function. Transfers on a halted
// endpoint keep failing until this runs, as the stall test shows.
NTSTATUS UsbBench::ResetPipe(USBD_PIPE_HANDLE pipe)
{
    URB urb = {};
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbPipeRequest.PipeHandle = pipe;
    return Submit(&urb);
}

// The bench allocates this IRP itself, so the completion routine returns
// STATUS_MORE_PROCESSING_REQUIRED to keep it valid for reading the status and IoFreeIrp. The
// status is preset to STATUS_NOT_SUPPORTED, as PnP requests require, so a query nobody handles
// reports that status.
NTSTATUS UsbBench::QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* bus, USHORT size, USHORT version)
{
    PIRP irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The lambda has no captures, so it converts to a plain completion routine pointer. It is
    // registered for success, error and cancel, so the event is set on every outcome.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &event, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // When the call does not pend, the routine has already run and the IRP's status is final.
    if (IoCallDriver(Pdo(), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The buffer is packets*packetBytes, with packet i at offset i*packetBytes: 24 packets of 192
// bytes make 4608 bytes, and packet 2 starts at 384. Each packet's Status starts as all ones, so
// one the controller never wrote stays distinct from zero. The transfer is listed in `transfers`
// so TearDown frees it; its IRP is reused on each Send.
Transfer* UsbBench::NewIso(USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG packetBytes, ULONG flags)
{
    auto* transfer = new Transfer;
    transfer->bufferBytes = packets * packetBytes;
    transfer->buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, transfer->bufferBytes, kTag));
    std::memset(transfer->buffer, 0, transfer->bufferBytes);
    ULONG urbBytes = GET_ISO_URB_SIZE(packets);
    transfer->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbBytes, kTag));
    std::memset(transfer->urb, 0, urbBytes);
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.Hdr.Length = static_cast<USHORT>(urbBytes);
    iso.PipeHandle = pipe;
    iso.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
    iso.TransferBufferLength = transfer->bufferBytes;
    iso.TransferBuffer = transfer->buffer;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Offset = i * packetBytes;
        iso.IsoPacket[i].Status = static_cast<USBD_STATUS>(0xFFFFFFFF);
    }
    transfer->irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
    KeInitializeEvent(&transfer->done, NotificationEvent, FALSE);
    transfers.push_back(transfer);
    return transfer;
}

// The URB is allocated as a whole URB but built as a bulk-or-interrupt request. IN reads get
// USBD_SHORT_TRANSFER_OK, so a read returning fewer bytes still succeeds, as with 8 bytes into a
// 512-byte read. OUT transfers get no flags.
Transfer* UsbBench::NewBulk(USBD_PIPE_HANDLE pipe, bool in, ULONG bytes)
{
    auto* transfer = new Transfer;
    transfer->bufferBytes = bytes;
    transfer->buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTag));
    std::memset(transfer->buffer, 0, bytes);
    transfer->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTag));
    std::memset(transfer->urb, 0, sizeof(URB));
    UsbBuildInterruptOrBulkTransferRequest(
        transfer->urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, transfer->buffer, nullptr, bytes,
        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
    transfer->irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
    KeInitializeEvent(&transfer->done, NotificationEvent, FALSE);
    transfers.push_back(transfer);
    return transfer;
}

// Resets the per-send state and reuses the IRP, then returns IoCallDriver's status. STATUS_PENDING
// means TransferDone runs later; another status means it may already have run inside the call,
// which completedInSend records.
NTSTATUS UsbBench::Send(Transfer* transfer, bool cancelled)
{
    transfer->completed = false;
    KeClearEvent(&transfer->done);
    IoReuseIrp(transfer->irp, STATUS_SUCCESS);
    // IoReuseIrp clears the IRP's Cancel flag, so the requested flag is set after it.
    transfer->irp->Cancel = cancelled ? TRUE : FALSE;
    // The controller answers the bytes moved in the length: a resubmission sets it again.
    if (transfer->urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        transfer->urb->UrbIsochronousTransfer.TransferBufferLength = transfer->bufferBytes;
    } else {
        transfer->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transfer->bufferBytes;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = transfer->urb;
    // Registered for success, error and cancel, so every outcome reaches TransferDone.
    IoSetCompletionRoutine(transfer->irp, TransferDone, transfer, TRUE, TRUE, TRUE);
    InterlockedExchange(&transfer->sending, 1);
    NTSTATUS status = IoCallDriver(Pdo(), transfer->irp);
    InterlockedExchange(&transfer->sending, 0);
    return status;
}

// Returns only once TransferDone has set `done`, which it skips when onComplete resends.
void UsbBench::Wait(Transfer* transfer)
{
    KeWaitForSingleObject(&transfer->done, Executive, KernelMode, FALSE, nullptr);
}

// Frees the IRP, URB and buffer under the tag they were allocated with. The transfer must have
// completed first, because TransferDone touches it until it sets `done`.
void UsbBench::Free(Transfer* transfer)
{
    std::erase(transfers, transfer);
    IoFreeIrp(transfer->irp);
    ExFreePoolWithTag(transfer->urb, kTag);
    ExFreePoolWithTag(transfer->buffer, kTag);
    delete transfer;
}

} // namespace UsbTest
