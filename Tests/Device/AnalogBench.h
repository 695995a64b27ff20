// The analog side's tests' fixture: the unit streaming on both audio interfaces as a client
// driver streams them, with the samples of every captured packet kept by bus interval.
#pragma once

#include "Tests/Device/ClockBench.h"

#include <map>
#include <vector>

namespace AnalogTest {

using ClockTest::kMicroframe;
using ClockTest::kMillisecond;
using ClockTest::Transfer;

// The counting pattern computed on its own: channel in bits 21-23, frame in bits 0-20, signed.
inline int32_t Counting(ULONG channel, uint64_t frame)
{
    int32_t value = static_cast<int32_t>((channel << 21) | (frame % (1u << 21)));
    return value >= 0x800000 ? value - 0x1000000 : value;
}

// One captured packet: its bus interval and its samples (24-bit, interleaved), or the fault.
struct CapturedPacket
{
    uint64_t interval = 0;
    ULONG frames = 0;
    bool whole = true; // a success status, whole frames and every lowest byte 0x01
    std::vector<int32_t> samples;
};

class AnalogBench : public ClockTest::ClockBench
{
public:
    // Configures the unit at `rate` and selects the alternate on both audio interfaces.
    void Open(ULONG rate, UCHAR alternate);
    ULONG CaptureChannels() const { return Sim::TaloStation::CaptureChannels(rate); }
    ULONG PlaybackChannels() const { return Sim::TaloStation::PlaybackChannels(rate); }

    // Capture transfers of `packets` microframes, `count` of them chained back to back; sent
    // now, kept until Collect.
    void StartCapture(ULONG packets, ULONG count);
    // Playback transfers chained back to back: the samples (interleaved) in packets of
    // `framesPerPacket` frames, `packetsPerTransfer` packets a transfer (the last one short).
    void StartPlayback(const std::vector<int32_t>& samples, ULONG framesPerPacket, ULONG packetsPerTransfer);
    // Waits for every transfer sent and answers the captured packets in bus order.
    std::vector<CapturedPacket> Collect();
    // The captured samples of one input by device frame (every captured packet's frames).
    std::map<uint64_t, int32_t> CapturedByFrame(const std::vector<CapturedPacket>& packets, ULONG input);

    ULONG rate = 0;
    USBD_PIPE_INFORMATION capturePipe{};
    USBD_PIPE_INFORMATION playbackPipe{};
    std::vector<Transfer*> captures;
    std::vector<Transfer*> playbacks;
};

} // namespace AnalogTest
