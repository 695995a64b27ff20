// The MIDI pipes' transfer context: one request packet, URB and buffer, reused for every transfer.
#include "MidiTransfer.h"
#include "MidiOutPipe.h"
#include "UsbPipe.h"

ULONG MidiTransferPrepare(UsbPipe* usbPipe, PlainRecord* record)
{
    PAGED_CODE();
    record->irp = AllocateRequestPacket(usbPipe);
    // The request packet, URB and buffer are allocated in this order. The first failure stops the
    // chain, and the partly filled record goes to MidiTransferRelease.
    if (record->irp == nullptr || record->AllocateUrb() == 0 ||
        record->AllocatePoolBuffer(kMidiTransferBytes) == 0) {
        MidiTransferRelease(record);
        return 0;
    }
    return 1;
}

void MidiTransferRelease(PlainRecord* record)
{
    PAGED_CODE();
    // FreeRecords takes an array, so the one record is wrapped in a one-element array.
    TransferRecord* records[1] = {record};
    FreeRecords(records, 1);
}

void MidiTransferBuild(UsbPipe* usbPipe, PlainRecord* record, ULONG flags, ULONG length,
                       PIO_COMPLETION_ROUTINE completion, PVOID context)
{
    PIRP irp = record->irp;
    PURB urb = record->urb;
    // Reusing the packet and zeroing the URB clears the previous transfer's status and length.
    // MidiTransferFailed then judges only this transfer.
    IoReuseIrp(irp, STATUS_SUCCESS);
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    // The handle is read at each build, so a handle refreshed after a re-selection is picked up.
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           usbPipe->handle, record->buffer, nullptr, length, flags, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
}

ULONG MidiTransferSend(UsbPipe* usbPipe, PlainRecord* record)
{
    return SendPacket(usbPipe, record->irp);
}

BOOLEAN MidiTransferFailed(PIRP irp, PURB urb)
{
    const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
    // After completion, TransferBufferLength holds the bytes moved, so a transfer that moved zero
    // bytes counts as failed.
    return !NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(urb->UrbHeader.Status) ||
           bulk.TransferBuffer == nullptr || bulk.TransferBufferLength == 0;
}

ULONG MidiTransferPackets(const UsbPipe* usbPipe)
{
    // wMaxPacketSize 64 gives 16 packets. A value of 2 gives 0, which is raised to 1. 1024 gives
    // 256, which is capped at 512 / 4 = 128.
    ULONG packets = usbPipe->maxPacketSize / kMidiPacketBytes;
    if (packets == 0) {
        packets = 1;
    }
    return packets < kMidiTransferBytes / kMidiPacketBytes ? packets : kMidiTransferBytes / kMidiPacketBytes;
}
