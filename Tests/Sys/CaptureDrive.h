// Drives an idle unit's engine by hand: its transfer sets prepared for a rate as a start does.
// Not live, the pipes stay at alternate 0, so every submission fails at once (and halts the
// engine) without reaching the bus; live, the alternates are selected and the submissions stay
// queued on the bus as long as the machine does not run. A capture completion can then be fed
// any packet lengths, statuses, start frames and data; what it copied to the nodes and built
// as a playback transfer stays for a test to read. Used by the path tests and the capture
// fuzz target.
#pragma once

#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/StreamEngine.h"
#include "Sys/sysw10/UsbPipe.h"

#include <cstring>
#include <vector>

namespace SysTest {

struct CapturePacket
{
    ULONG length;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

class CaptureDrive
{
public:
    // Prepares the sets for `rate` with transfers of `periodMs`; `maxPacket` (0: the
    // descriptor's) stands in for the capture pipe's maximum packet size.
    bool Prepare(StreamEngine* engine, ULONG rate, ULONG periodMs, ULONG maxPacket = 0, bool live = false)
    {
        engine_ = engine;
        SetEngineRate(engine, rate);
        SetTimingForRate(&engine->timing, rate, engine->binding->highSpeed);
        engine->mixer.playbackStride = rate == 192000 ? 8 : 16;
        engine->mixer.captureStride = rate == 192000 ? 8 : 24;
        engine->periodMs = periodMs;
        engine->periodCount = 4;
        engine->lowLatency = 0;
        engine->dropout = 0;
        engine->recovery = 0;
        engine->captureMaxPacket =
            maxPacket != 0 ? maxPacket
                           : engine->binding->rates.captureMaxPacket[RateTableIndex(rate)] & 0x7FF;
        if (!PrepareIsoSets(engine)) {
            return false;
        }
        TransferSetRestart(&engine->captureSet);
        TransferSetRestart(&engine->playbackSet);
        prepared_ = true;
        if (live && (!SelectForRate(engine->capturePipe) || !SelectForRate(engine->playbackPipe))) {
            return false;
        }
        RefreshHandle(engine->capturePipe);
        RefreshHandle(engine->playbackPipe);
        SetState(6);
        return true;
    }

    void Release()
    {
        if (prepared_) {
            // Cancels what is queued on the bus, returns the pipes to alternate 0 and frees the
            // requests.
            StopStreaming(engine_);
            prepared_ = false;
        }
    }

    void SetState(LONG state)
    {
        SettingsCommand(engine_, SETTINGS_SET_STREAM_STATE, engine_->unitIndex, (ULONG)state);
    }
    LONG State() { return (LONG)SettingsCommand(engine_, SETTINGS_GET_STREAM_STATE, engine_->unitIndex); }

    // Completes one capture transfer with `packets`; `fill(index, data, room)` writes packet
    // `index`'s bytes (nullptr: the device's frames, lowest byte 1, counting from `counter`).
    // The halted flag is cleared first (the failed submissions of the previous call set it).
    template <typename Fill>
    void Complete(const std::vector<CapturePacket>& packets, ULONG startFrame, NTSTATUS irpStatus, Fill fill)
    {
        InterlockedExchange(&engine_->halted, 0);
        UCHAR busyBefore[kRecordsPerSet];
        std::memcpy(busyBefore, engine_->playbackSet.busy, sizeof(busyBefore));
        LONG index = TransferSetTake(&engine_->captureSet);
        if (index < 0) {
            return;
        }
        EngineTransfer* transfer = &engine_->capture[index];
        IsoRecord* record = transfer->record;
        ULONG count = (ULONG)packets.size();
        if (count == 0 || count > transfer->regularPackets) {
            count = transfer->regularPackets;
        }
        transfer->packets = count;
        ULONG room = engine_->captureMaxPacket;
        RtlZeroMemory(record->buffer, count * room);
        RtlZeroMemory(record->urb, GET_ISO_URB_SIZE(count));
        _URB_ISOCH_TRANSFER& iso = record->urb->UrbIsochronousTransfer;
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.NumberOfPackets = count;
        iso.StartFrame = startFrame;
        ULONG errors = 0;
        for (ULONG i = 0; i < count; ++i) {
            CapturePacket packet = i < packets.size() ? packets[i] : CapturePacket{0};
            iso.IsoPacket[i].Offset = i * room;
            iso.IsoPacket[i].Length = packet.length;
            iso.IsoPacket[i].Status = packet.status;
            errors += USBD_SUCCESS(packet.status) ? 0 : 1;
            fill(i, static_cast<UCHAR*>(record->buffer) + i * room, room);
        }
        iso.Hdr.Status = errors == count ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
        record->irp->IoStatus.Status = irpStatus;
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        CompleteEngineTransfer(record->irp, transfer, OnCaptureComplete);
        KeLowerIrql(oldIrql);
        // The playback record taken meanwhile (the first free one, also when its send failed).
        playback_ = 0;
        while (playback_ + 1 < kRecordsPerSet && busyBefore[playback_] != 0) {
            ++playback_;
        }
    }

    void Complete(const std::vector<CapturePacket>& packets, ULONG startFrame = 1000)
    {
        ULONG stride = engine_->mixer.captureStride;
        Complete(packets, startFrame, STATUS_SUCCESS, [&](ULONG i, UCHAR* data, ULONG room) {
            ULONG length = packets[i].length < room ? packets[i].length : room;
            for (ULONG at = 0; at + 4 <= length - length % stride; at += 4) {
                ULONG value = ((counter_++ & 0xFFFFFF) << 8) | 1;
                std::memcpy(data + at, &value, 4);
            }
        });
    }

    // Packets of `frames` frames each.
    std::vector<CapturePacket> Packets(ULONG count, ULONG frames) const
    {
        return std::vector<CapturePacket>(count, CapturePacket{frames * engine_->mixer.captureStride});
    }

    // The playback transfer the last completion built.
    EngineTransfer* PlaybackTransfer() const { return &engine_->playback[playback_]; }
    const _URB_ISOCH_TRANSFER& Playback() const
    {
        return PlaybackTransfer()->record->urb->UrbIsochronousTransfer;
    }
    const UCHAR* PlaybackData() const
    {
        return static_cast<const UCHAR*>(PlaybackTransfer()->record->buffer);
    }

    // Attaches nodes straight to the mixer's lists (no start: the engine stays idle).
    void Link(ULONG bank, ULONG list, StreamNode* node)
    {
        KIRQL oldIrql = engine_->AcquirePackets();
        StreamNode** head = &engine_->mixer.lists[bank][list];
        while (*head != nullptr) {
            head = &(*head)->next;
        }
        node->next = nullptr;
        *head = node;
        engine_->ReleasePackets(oldIrql);
    }
    void UnlinkAll()
    {
        KIRQL oldIrql = engine_->AcquirePackets();
        RtlZeroMemory(engine_->mixer.lists, sizeof(engine_->mixer.lists));
        engine_->ReleasePackets(oldIrql);
    }

    StreamEngine* engine_ = nullptr;
    ULONG counter_ = 0;

private:
    bool prepared_ = false;
    ULONG playback_ = 0;
};

} // namespace SysTest
