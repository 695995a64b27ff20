// The stream nodes: one per client channel. A WaveNode reads or writes one channel of a WDM
// wave stream's cyclic DMA buffer; an AsioNode one channel ring of the ASIO session's shared
// buffer. All operations run under the engine's packet lock.
#pragma once

#include "NodeMixer.h"

// What a WaveNode uses of its wave stream's slot; the slot embeds it. A node takes the buffer
// at Bind: a slot that changes its buffer binds its nodes again.
struct WaveNodeSlot
{
    USHORT channels;
    USHORT blockAlign;
    UCHAR* buffer;
    ULONG bufferSize;
    // The stream's position in bytes within the buffer.
    ULONG position;
    ULONG render;
    ULONG running;
    // Capture packets still to be dropped at the start of a capture stream.
    ULONG startOffset;
    // Frames written in the current capture transfer.
    ULONG framesWritten;
    // The port's notification, called once per advance of the position (nullptr: none).
    void (*notify)(void* context);
    void* notifyContext;
};

class WaveNode final : public StreamNode
{
public:
    // Binds the node to `channel` of `slot`; primary for channel 0.
    void Bind(WaveNodeSlot* slot, ULONG channel);

    void WriteCapture(const UCHAR* source, ULONG frames, ULONG strideBytes) override;
    // Whether this primary can write channels 0 to count - 1 of its stream in one pass:
    // `nodes[i]` is the node of channel i, each bound to the same buffer at the same place
    // within the frame.
    BOOLEAN CanWriteChannels(WaveNode* const* nodes, ULONG count) const;
    // WriteCapture on each of those nodes in turn, in one pass over the frames: channel i's
    // containers at source + 4i (`strideBytes` apart) while i < `present`, silence after.
    void WriteCaptureChannels(WaveNode* const* nodes, ULONG count, const UCHAR* source, ULONG present,
                              ULONG frames, ULONG strideBytes);
    ULONG ReadPlayback(LONG* scratch, ULONG frames) override;
    void MixPlayback(LONG* scratch, ULONG frames) override;
    ULONG IsWaveNode() override { return 1; }
    // The primary of a capture stream still dropping its first packets: it counts packets, so
    // its captures come one packet at a time.
    BOOLEAN DroppingPackets() const { return primary != 0 && slot != nullptr && slot->startOffset > 0; }
    void BeginTransfer() override;
    void Advance(ULONG frames) override;
    void SyncCapture(ULONG frameNumber) override;

    WaveNodeSlot* slot = nullptr;
    ULONG channel = 0;
    UCHAR* start = nullptr;
    UCHAR* end = nullptr;
    UCHAR* pointer = nullptr;

private:
    // Bytes per sample of the slot's format; 0 when the format or channel cannot be served.
    ULONG SampleBytes() const;
    UCHAR* ChannelStart() const;
};

// What an AsioNode needs of the ASIO session.
class IAsioNodeSession
{
public:
    virtual void SessionClockSync(ULONG frameNumber) = 0;
    virtual void SessionAdvance(ULONG frames) = 0;
    // The session's driver frame (the ring position in frames).
    virtual ULONG DriverFrame() = 0;
    // Session state 4 and the shared buffer not marked stopped by either side.
    virtual BOOLEAN RingsActive() = 0;
    virtual BOOLEAN LowLatency() = 0;
    virtual BOOLEAN LowLatencyCaptureStarted() = 0;
    virtual void MarkLowLatencyCaptureStarted() = 0;
    virtual ULONG TargetFrame() = 0;

protected:
    ~IAsioNodeSession() = default;
};

class AsioNode final : public StreamNode
{
public:
    // Binds the node to one ring; `clock` for capture node 0, `frameOffset` the input lead of
    // a capture node (0 for playback).
    void Bind(IAsioNodeSession* session, const NodeMixer* mixer, ULONG clock, ULONG capture, UCHAR* ringStart,
              ULONG ringBytes, ULONG bytesPerSample, ULONG frameOffset);

    void WriteCapture(const UCHAR* source, ULONG frames, ULONG strideBytes) override;
    ULONG ReadPlayback(LONG* scratch, ULONG frames) override;
    void MixPlayback(LONG* scratch, ULONG frames) override;
    ULONG IsAsioNode() override { return 1; }
    void BeginTransfer() override;
    void Advance(ULONG frames) override;
    void OnFrame(ULONG frameNumber) override;
    void BeginOutput(ULONG frameNumber) override;
    void AdvanceOutput(ULONG frames) override;
    void SyncCapture(ULONG frameNumber) override;
    void AdvanceCapture(ULONG frames) override;

    IAsioNodeSession* session = nullptr;
    const NodeMixer* mixer = nullptr;
    ULONG capture = 0;
    UCHAR* pointer = nullptr;
    UCHAR* start = nullptr;
    UCHAR* end = nullptr;
    ULONG bytesPerSample = 0;
    ULONG frameOffset = 0;
    ULONG active = 0;

private:
    void PlacePointer();
    void RefreshActive();
    bool CaptureFlows();
};
