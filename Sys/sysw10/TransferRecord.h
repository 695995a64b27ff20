// Transfer records: a request packet with its URB and data buffer, in three kinds (plain for
// bulk and interrupt pipes, playback and capture for the isochronous pipes) behind one table of
// operations.
#pragma once

#include "KernelApi.h"

constexpr ULONG kRecordsPerSet = 32;
constexpr ULONG kPlainUrbSize = 128;

class UsbPipe;

class TransferRecord
{
public:
    virtual ULONG AllocateIsoUrb(ULONG frames, ULONG highSpeed, ULONG unitBytes);
    virtual ULONG AllocateUrb();
    virtual ULONG AllocatePoolBuffer(ULONG bytes);
    virtual ULONG AllocateContiguousBuffer(ULONG bytes);
    virtual void FreeUrb();
    virtual void FreePoolBuffer();
    virtual void FreeContiguousBuffer();
    virtual ULONG HasUrb() const;
    virtual ULONG HasBuffer() const;
    virtual PURB* UrbField();
    virtual PVOID Buffer() const;
    virtual ULONG RecordSize() const = 0;

    PIRP irp;
    PURB urb;
    ULONG urbSize;
    PVOID buffer;
    ULONG bufferSize;
};

class PlainRecord : public TransferRecord
{
public:
    ULONG AllocateUrb() override;
    ULONG AllocatePoolBuffer(ULONG bytes) override;
    void FreeUrb() override;
    void FreePoolBuffer() override;
    ULONG RecordSize() const override { return 72; }
};

// The isochronous kinds add the speed, the packet count and the unit size per frame.
class IsoRecord : public TransferRecord
{
public:
    ULONG AllocateIsoUrb(ULONG frames, ULONG highSpeed, ULONG unitBytes) override;
    ULONG AllocateContiguousBuffer(ULONG bytes) override;
    void FreeUrb() override;
    void FreeContiguousBuffer() override;

    ULONG highSpeed;
    ULONG packetCount;
    ULONG isoUrbSize;
    ULONG unitBytes;
};

class PlaybackRecord final : public IsoRecord
{
public:
    ULONG RecordSize() const override { return 144; }
};

class CaptureRecord final : public IsoRecord
{
public:
    ULONG RecordSize() const override { return 120; }
};

// Clears each record's packet, URB and buffer.
void PrepareRecords(TransferRecord* records[], ULONG count);
// Frees every record's packet, URB and buffer, and clears it.
void FreeRecords(TransferRecord* records[], ULONG count);
// Gives each plain record a packet, a URB and a buffer of `bytes`; on the first failure frees the
// whole set and answers 0.
ULONG PreparePlainSet(UsbPipe* pipe, PlainRecord records[], ULONG count, ULONG bytes);
