// The transfer records' operations and the record-set helpers.
#include "TransferRecord.h"
#include "PoolTags.h"
#include "UsbPipe.h"

ULONG TransferRecord::AllocateIsoUrb(ULONG, ULONG, ULONG)
{
    return 0;
}
ULONG TransferRecord::AllocateUrb()
{
    return 0;
}
ULONG TransferRecord::AllocatePoolBuffer(ULONG)
{
    return 0;
}
ULONG TransferRecord::AllocateContiguousBuffer(ULONG)
{
    return 0;
}
void TransferRecord::FreeUrb() {}
void TransferRecord::FreePoolBuffer() {}
void TransferRecord::FreeContiguousBuffer() {}
ULONG TransferRecord::HasUrb() const
{
    return urb != nullptr ? 1 : 0;
}
ULONG TransferRecord::HasBuffer() const
{
    return buffer != nullptr ? 1 : 0;
}
PURB* TransferRecord::UrbField()
{
    return &urb;
}
PVOID TransferRecord::Buffer() const
{
    return buffer;
}

ULONG PlainRecord::AllocateUrb()
{
    urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, kPlainUrbSize, kTagUrb);
    if (urb == nullptr) {
        return 0;
    }
    RtlZeroMemory(urb, kPlainUrbSize);
    urbSize = kPlainUrbSize;
    return 1;
}

ULONG PlainRecord::AllocatePoolBuffer(ULONG bytes)
{
    buffer = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagTransfer);
    if (buffer == nullptr) {
        return 0;
    }
    RtlZeroMemory(buffer, bytes);
    bufferSize = bytes;
    return 1;
}

void PlainRecord::FreeUrb()
{
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, kTagUrb);
    }
    urb = nullptr;
    urbSize = 0;
}

void PlainRecord::FreePoolBuffer()
{
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, kTagTransfer);
    }
    buffer = nullptr;
    bufferSize = 0;
}

ULONG IsoRecord::AllocateIsoUrb(ULONG frames, ULONG isHighSpeed, ULONG bytesPerUnit)
{
    ULONG packets = isHighSpeed != 0 ? frames * 8 : frames;
    ULONG size = GET_ISO_URB_SIZE(packets);
    highSpeed = isHighSpeed;
    packetCount = packets;
    isoUrbSize = size;
    unitBytes = bytesPerUnit * 4;
    urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagUrb);
    if (urb == nullptr) {
        return 0;
    }
    RtlZeroMemory(urb, size);
    urbSize = size;
    return 1;
}

ULONG IsoRecord::AllocateContiguousBuffer(ULONG bytes)
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = -1;
    buffer = MmAllocateContiguousMemory(bytes, highest);
    if (buffer == nullptr) {
        return 0;
    }
    RtlZeroMemory(buffer, bytes);
    bufferSize = bytes;
    return 1;
}

void IsoRecord::FreeUrb()
{
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, kTagUrb);
    }
    urb = nullptr;
    urbSize = 0;
    isoUrbSize = 0;
    packetCount = 0;
}

void IsoRecord::FreeContiguousBuffer()
{
    if (buffer != nullptr) {
        MmFreeContiguousMemory(buffer);
    }
    buffer = nullptr;
    bufferSize = 0;
}

void PrepareRecords(TransferRecord* records[], ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        records[i]->irp = nullptr;
        records[i]->urb = nullptr;
        records[i]->buffer = nullptr;
    }
}

void FreeRecords(TransferRecord* records[], ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        TransferRecord* record = records[i];
        if (record->irp != nullptr) {
            IoFreeIrp(record->irp);
            record->irp = nullptr;
        }
        if (record->HasUrb()) {
            record->FreeUrb();
        }
        if (record->HasBuffer()) {
            record->FreePoolBuffer();
            record->FreeContiguousBuffer();
        }
        record->urb = nullptr;
        record->buffer = nullptr;
    }
}

ULONG PreparePlainSet(UsbPipe* pipe, PlainRecord records[], ULONG count, ULONG bytes)
{
    TransferRecord* all[kRecordsPerSet];
    if (count > kRecordsPerSet) {
        return 0;
    }
    for (ULONG i = 0; i < count; ++i) {
        all[i] = &records[i];
    }
    PrepareRecords(all, count);
    for (ULONG i = 0; i < count; ++i) {
        PlainRecord* record = &records[i];
        record->irp = AllocateRequestPacket(pipe);
        if (record->irp == nullptr || record->AllocateUrb() == 0 || record->AllocatePoolBuffer(bytes) == 0) {
            FreeRecords(all, count);
            return 0;
        }
    }
    return 1;
}
