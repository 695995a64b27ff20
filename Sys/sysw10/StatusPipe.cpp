// The status pipe: its record set, one read with the 100 ms time-out, the resynchronising
// read of a rate report, and stopping, restarting and tearing it down.
#include "AdapterObject.h"
#include "ClockManager.h"
#include "PoolTags.h"
#include "StreamEngine.h"
#include "UsbConfig.h"
#include "UsbPipe.h"

namespace {

constexpr UCHAR kKindSeparator = 0;
constexpr UCHAR kKindReport = 1;
constexpr ULONG kResyncReads = 3;

UsbDevice* DeviceOf(ClockManager* clock)
{
    return clock->engine->usbDevice;
}

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS StatusReadComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* status = static_cast<StatusPipe*>(context);
    TransferSet* set = &status->set;
    // kRecordsPerSet marks an IRP that matches no record; such a completion neither signals the
    // reader nor releases a record.
    ULONG index = kRecordsPerSet;
    for (ULONG i = 0; i < set->count; ++i) {
        if (set->records[i]->irp == irp) {
            index = i;
            break;
        }
    }
    KIRQL oldIrql;
    // The completion lock orders this check of the stopping flag against TransferSetStop, so a
    // stopped set never gets a late packet copy or wake-up.
    KeAcquireSpinLock(&set->completionLock, &oldIrql);
    if (!TransferSetStopping(set) && index < kRecordsPerSet) {
        TransferRecord* record = set->records[index];
        PURB urb = record->urb;
        if (!NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(urb->UrbHeader.Status) ||
            record->buffer == nullptr) {
            TransferSetMarkFailed(set);
        }
        if (!TransferSetFailed(set) && status->packet != nullptr) {
            ULONG bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            // The copy is clamped to the packet buffer, and any bytes a short transfer leaves are
            // zero from ReadOnce's clearing.
            RtlCopyMemory(status->packet, record->buffer,
                          bytes < kStatusPacketBytes ? bytes : kStatusPacketBytes);
        }
        // The event is set on failure too, so ReadOnce wakes at once and reads the failed flag
        // rather than waiting out its time-out.
        KeSetEvent(&status->notify, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&set->completionLock, oldIrql);
    if (index < kRecordsPerSet) {
        // The record goes back to the set outside the completion lock, even when the set is
        // stopping.
        TransferSetRelease(set, index);
    }
    // The IRP belongs to its record and is reused through IoReuseIrp, so the I/O manager must not
    // go on completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One read of one packet into the packet buffer; 1 when the set is not failed afterwards.
ULONG ReadOnce(StatusPipe* status)
{
    TransferSet* set = &status->set;
    if (TransferSetStopping(set) || TransferSetFailed(set)) {
        return 0;
    }
    // Clearing the buffer keeps a previous packet's kind byte from being read as this one's when a
    // read copies nothing.
    RtlZeroMemory(status->packet, status->packetSize);
    // The event is cleared before the submit so that a signal left from the last read cannot
    // satisfy this wait.
    KeClearEvent(&status->notify);
    LONG index = TransferSetTake(set);
    if (index < 0) {
        TransferSetMarkFailed(set);
        return 0;
    }
    TransferRecord* record = set->records[index];
    PIRP irp = record->irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    RtlZeroMemory(record->urb, record->urbSize);
    // The request asks for the smaller of the endpoint's maximum packet and the packet buffer.
    ULONG length =
        status->pipe.maxPacketSize < kStatusPacketBytes ? status->pipe.maxPacketSize : kStatusPacketBytes;
    UsbBuildInterruptOrBulkTransferRequest(
        record->urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), status->pipe.handle,
        record->buffer, nullptr, length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = record->urb;
    // The completion runs on success, error and cancel alike, so the record is always handed back.
    IoSetCompletionRoutine(irp, StatusReadComplete, status, TRUE, TRUE, TRUE);
    if (!SendPacket(&status->pipe, irp)) {
        // The completion has run and freed the record.
        TransferSetMarkFailed(set);
        return 0;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = kStatusReadTimeout;
    NTSTATUS wait = KeWaitForSingleObject(&status->notify, Executive, KernelMode, FALSE, &timeout);
    if (wait == STATUS_TIMEOUT) {
        // The read stays in flight until the next ReadStatus stops the set.
        TransferSetMarkFailed(set);
    }
    return TransferSetFailed(set) ? 0 : 1;
}

void FreeStatusRecords(StatusPipe* status)
{
    // All records are freed, whatever count the set was given.
    TransferRecord* all[kRecordsPerSet];
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        all[i] = &status->records[i];
    }
    FreeRecords(all, kRecordsPerSet);
    if (status->packet != nullptr) {
        ExFreePoolWithTag(status->packet, kTagStatus);
        status->packet = nullptr;
    }
    // With packetSize 0 and packet null, ReadStatus refuses every read until the pipe is prepared
    // again.
    status->packetSize = 0;
}

} // namespace

void PrepareStatusPipe(ClockManager* clock)
{
    PAGED_CODE();
    StatusPipe* status = &clock->status;
    TransferRecord* all[kRecordsPerSet];
    for (ULONG i = 0; i < kRecordsPerSet; ++i) {
        all[i] = &status->records[i];
    }
    PrepareRecords(all, kRecordsPerSet);
    TransferSetInit(&status->set, &status->pipe, all, kRecordsPerSet);
    KeInitializeEvent(&status->notify, NotificationEvent, FALSE);
    status->running = 0;
    status->prepared = 0;
    status->packet = nullptr;
    status->packetSize = 0;
    // On every failure below, prepared stays 0, so stopping, restarting and tearing down do
    // nothing.
    UsbDevice* usbDevice = DeviceOf(clock);
    if (!BindPipe(&status->pipe, usbDevice, kStatusInterface, 0) ||
        !PreparePlainSet(&status->pipe, status->records, kRecordsPerSet, kStatusPacketBytes)) {
        // No status reports: the set stays stopping, so that every read fails at once.
        InterlockedExchange(&status->set.stopping, 1);
        // A bound pipe is put back on its idle setting before its records are freed.
        if (status->pipe.owner != nullptr) {
            SelectIdle(&status->pipe);
            RefreshHandle(&status->pipe);
        }
        FreeStatusRecords(status);
        return;
    }
    status->packet = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, kStatusPacketBytes, kTagStatus);
    if (status->packet == nullptr) {
        InterlockedExchange(&status->set.stopping, 1);
        FreeStatusRecords(status);
        return;
    }
    RtlZeroMemory(status->packet, kStatusPacketBytes);
    status->packetSize = kStatusPacketBytes;
    status->prepared = 1;
    // running takes what SelectActive answers, and the handle is refreshed after the selection.
    status->running = SelectActive(&status->pipe);
    RefreshHandle(&status->pipe);
}

ULONG ReadStatus(ClockManager* clock, StatusFields* fields)
{
    PAGED_CODE();
    StatusPipe* status = &clock->status;
    TransferSet* set = &status->set;
    if (TransferSetStopping(set) || status->packet == nullptr) {
        return 0;
    }
    // A failed set is stopped and its pipe reset before a new read; an unplugged device keeps the
    // set stopped.
    if (TransferSetFailed(set)) {
        TransferSetStop(set);
        if (!IsConnected(DeviceOf(clock))) {
            // Stays stopped: no reads until a resume restarts the pipe.
            return 0;
        }
        ResetPipe(&status->pipe);
        // The set runs again (the flags that kept it from reading are cleared).
        TransferSetRestart(set);
    }
    ULONG reads = 0;
    // Reads are skipped until a separator, at most three: non-separators on reads one, two and
    // three bring reads to 3 and fail the set, while a separator on the third read still breaks
    // out.
    for (;;) {
        if (!ReadOnce(status)) {
            return 0;
        }
        if (status->packet[0] == kKindSeparator) {
            break;
        }
        if (++reads == kResyncReads) {
            TransferSetMarkFailed(set);
            return 0;
        }
    }
    if (!ReadOnce(status)) {
        return 0;
    }
    const UCHAR* packet = status->packet;
    // Only a report directly after a separator is parsed; anything else fails the set, and the
    // next ReadStatus resets the pipe.
    if (packet[0] != kKindReport) {
        TransferSetMarkFailed(set);
        return 0;
    }
    fields->statusBit0 = packet[2] & 1;
    // The rate is 24 bits, least significant byte first: bytes 0x44, 0xAC, 0x00 give 0xAC44,
    // 44100.
    fields->rate = (ULONG)packet[3] | ((ULONG)packet[4] << 8) | ((ULONG)packet[5] << 16);
    fields->byte6 = packet[6];
    fields->byte7 = packet[7];
    return 1;
}

ULONG ReadAndKeepStatus(ClockManager* clock, StatusFields* fields)
{
    PAGED_CODE();
    ULONG answered = ReadStatus(clock, fields);
    // A report whose rate is unsupported still counts as answered, but the clock fields are
    // cleared to 0 and kUnreportedRate as if nothing had been read.
    if (answered && RateSupported(clock, fields->rate)) {
        SetClockField(&clock->statusBit0, fields->statusBit0);
        SetClockField(&clock->deviceRate, fields->rate);
        SetClockField(&clock->statusBytes, (ULONG)fields->byte6 | ((ULONG)fields->byte7 << 8));
    } else {
        SetClockField(&clock->statusBit0, 0);
        SetClockField(&clock->deviceRate, kUnreportedRate);
        SetClockField(&clock->statusBytes, 0);
    }
    return answered;
}

ULONG RefreshStatus(ClockManager* clock)
{
    PAGED_CODE();
    StatusFields fields;
    // The rate is checked again here because ReadAndKeepStatus answers 1 for an unsupported rate
    // too.
    if (ReadAndKeepStatus(clock, &fields) && RateSupported(clock, fields.rate)) {
        return fields.rate;
    }
    return kUnreportedRate;
}

void StopStatusPipe(ClockManager* clock)
{
    PAGED_CODE();
    StatusPipe* status = &clock->status;
    if (status->prepared == 0) {
        return;
    }
    TransferSetStop(&status->set);
    // An unplugged device's pipe is not reset; the set just stays stopped.
    if (IsConnected(DeviceOf(clock))) {
        ResetPipe(&status->pipe);
    }
}

void RestartStatusPipe(ClockManager* clock)
{
    PAGED_CODE();
    StatusPipe* status = &clock->status;
    if (status->prepared == 0) {
        return;
    }
    // The active setting is selected and the handle refreshed before the set runs again, so reads
    // use the new handle.
    status->running = SelectActive(&status->pipe);
    RefreshHandle(&status->pipe);
    TransferSetRestart(&status->set);
}

void TeardownStatusPipe(ClockManager* clock)
{
    PAGED_CODE();
    StatusPipe* status = &clock->status;
    if (status->prepared == 0) {
        return;
    }
    TransferSetStop(&status->set);
    SelectIdle(&status->pipe);
    RefreshHandle(&status->pipe);
    status->running = 0;
    FreeStatusRecords(status);
    // Clearing prepared makes a second teardown, and any later stop or restart, do nothing.
    status->prepared = 0;
}
