// The analog side's tests' fixture: streams on both audio interfaces, and the captured packets.
#include "Tests/Device/AnalogBench.h"

#include <algorithm>
#include <cstring>

namespace AnalogTest {

void AnalogBench::Open(ULONG streamRate, UCHAR alternate)
{
    // rate is stored before anything else because CaptureChannels and PlaybackChannels read it,
    // and every later method depends on them.
    rate = streamRate;
    RunAt(streamRate);
    auto playback = SelectInterface(0, alternate);
    // Interface 0 is the playback side, and its alternate must yield exactly one pipe; the capture
    // pipe comes from OpenCapture with the same alternate.
    ASSERT_EQ(playback.size(), 1u);
    playbackPipe = playback[0];
    capturePipe = OpenCapture(alternate);
}

void AnalogBench::StartCapture(ULONG packets, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        // Each capture transfer is sent at once with packets of the pipe's MaximumPacketSize, and
        // kept until Collect waits for it.
        Transfer* transfer = NewIso(capturePipe.PipeHandle, true, packets, capturePipe.MaximumPacketSize);
        EXPECT_EQ(Send(transfer), STATUS_PENDING);
        captures.push_back(transfer);
    }
}

void AnalogBench::StartPlayback(const std::vector<int32_t>& samples, ULONG framesPerPacket,
                                ULONG packetsPerTransfer)
{
    ULONG channels = PlaybackChannels();
    ULONG stride = channels * 4;
    size_t frames = samples.size() / channels;
    size_t at = 0;
    while (at < frames) {
        // Frames are cut into transfers of at most framesPerPacket × packetsPerTransfer. Example:
        // 6 and 64 with 1000 frames gives 384, 384, 232; the last needs (232+5)/6 = 39 packets,
        // its final packet holding 4 frames.
        size_t transferFrames = std::min<size_t>(frames - at, size_t(framesPerPacket) * packetsPerTransfer);
        ULONG packets = static_cast<ULONG>((transferFrames + framesPerPacket - 1) / framesPerPacket);
        Transfer* transfer = NewIso(playbackPipe.PipeHandle, false, packets, framesPerPacket * stride);
        _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
        // The buffer length is set to the real byte count so that the last packet can be short.
        iso.TransferBufferLength = static_cast<ULONG>(transferFrames * stride);
        for (size_t i = 0; i < transferFrames * channels; ++i) {
            // Each interleaved sample fills its own 4-byte container, so the stride is channels ×
            // 4.
            ULONG container = Sim::TaloPlaybackContainer(samples[at * channels + i]);
            std::memcpy(transfer->buffer + i * 4, &container, 4);
        }
        EXPECT_EQ(Send(transfer), STATUS_PENDING);
        playbacks.push_back(transfer);
        at += transferFrames;
    }
}

std::vector<CapturedPacket> AnalogBench::Collect()
{
    // Playback transfers are waited for first and must succeed; only then are the captures read.
    for (Transfer* transfer : playbacks) {
        Wait(transfer);
        EXPECT_EQ(transfer->status, STATUS_SUCCESS);
    }
    std::vector<CapturedPacket> packets;
    ULONG channels = CaptureChannels();
    for (Transfer* transfer : captures) {
        Wait(transfer);
        const _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& descriptor = iso.IsoPacket[i];
            CapturedPacket packet;
            // StartFrame counts 1 ms frames of 8 microframes, and each packet is one microframe:
            // StartFrame 100, packet 3 gives interval 803.
            packet.interval = static_cast<uint64_t>(iso.StartFrame) * 8 + i;
            packet.frames = descriptor.Length / (channels * 4);
            // A failed status, a length that is not whole frames, or any container whose lowest
            // byte is not 0x01 clears whole.
            packet.whole = USBD_SUCCESS(descriptor.Status) && descriptor.Length % (channels * 4) == 0;
            for (ULONG s = 0; s < packet.frames * channels; ++s) {
                ULONG container;
                std::memcpy(&container, transfer->buffer + descriptor.Offset + s * 4, 4);
                packet.whole = packet.whole && (container & 0xFF) == 0x01;
                packet.samples.push_back(Sim::TaloSampleOf(container));
            }
            packets.push_back(std::move(packet));
        }
    }
    playbacks.clear();
    captures.clear();
    // Sorting puts the packets of all capture transfers in bus order.
    std::sort(packets.begin(), packets.end(),
              [](const CapturedPacket& a, const CapturedPacket& b) { return a.interval < b.interval; });
    return packets;
}

std::map<uint64_t, int32_t> AnalogBench::CapturedByFrame(const std::vector<CapturedPacket>& packets,
                                                         ULONG input)
{
    std::map<uint64_t, int32_t> byFrame;
    ULONG channels = CaptureChannels();
    for (const CapturedPacket& packet : packets) {
        uint64_t first = station->ClockFramesBefore(packet.interval);
        for (ULONG f = 0; f < packet.frames; ++f) {
            // A frame captured again by a later packet overwrites the earlier sample.
            byFrame[first + f] = packet.samples[size_t(f) * channels + input];
        }
    }
    return byFrame;
}

} // namespace AnalogTest
