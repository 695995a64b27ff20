// What an ASIO test client hands over and what the unit plays, checked sample by sample: the
// inputs must carry the device's counting pattern without a lost, repeated or reordered frame,
// and the outputs must play, bit-exact and in order, the counting pattern the client writes.
#pragma once

#include "Sim/Clients/AsioTestClient.h"
#include "Sim/Device/TaloAnalog.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace AsioTest {

// A 24-bit sample from a ring sample of 2 or 4 bytes (the sample in the upper bytes).
inline int32_t RingSample(const uint8_t* ring, uint32_t index, uint32_t bytesPerSample)
{
    if (bytesPerSample == 4) {
        int32_t container;
        std::memcpy(&container, ring + 4 * index, 4);
        return container >> 8;
    }
    int16_t container;
    std::memcpy(&container, ring + 2 * index, 2);
    return int32_t(container) * 256;
}

inline void PutRingSample(uint8_t* ring, uint32_t index, uint32_t bytesPerSample, int32_t sample)
{
    if (bytesPerSample == 4) {
        int32_t container = static_cast<int32_t>(static_cast<uint32_t>(sample) << 8);
        std::memcpy(ring + 4 * index, &container, 4);
        return;
    }
    auto container = static_cast<int16_t>(sample >> 8);
    std::memcpy(ring + 2 * index, &container, 2);
}

// Counts continuity faults in a stream of counting samples of one channel. Samples before the
// first counting sample of the channel (the silence before the data arrives) are skipped.
class CountingCheck
{
public:
    explicit CountingCheck(ULONG channel = 0, uint32_t frameMask = Sim::kTaloCountingFrameMask)
        : channel_(channel), mask_(frameMask)
    {
    }

    void Sample(int32_t sample, bool sixteenBit)
    {
        // Channel 0's sample of frame 0 is 0: silence until the pattern starts, a frame after.
        bool counting = Sim::TaloCountingChannel(sample) == channel_;
        uint32_t frame = Sim::TaloCountingFrame(sample);
        if (!started_) {
            if (counting && sample != 0) {
                started_ = true;
                previous_ = frame;
                ++samples_;
            }
            return;
        }
        ++samples_;
        // 16-bit samples keep the upper 16 bits: the frame's lowest 8 bits are gone.
        uint32_t step = sixteenBit ? 0x100 : 1;
        uint32_t mask = sixteenBit ? (mask_ & ~0xFFu) : mask_;
        if (!counting || ((frame - previous_) & mask) > step) {
            if (faults_++ == 0) {
                first_ = "sample " + std::to_string(samples_) + ": " + std::to_string(sample) +
                         " after frame " + std::to_string(previous_);
            }
        }
        previous_ = frame;
    }

    bool Started() const { return started_; }
    uint64_t Samples() const { return samples_; }
    uint64_t Faults() const { return faults_; }
    const std::string& FirstFault() const { return first_; }

private:
    ULONG channel_;
    uint32_t mask_;
    bool started_ = false;
    uint32_t previous_ = 0;
    uint64_t samples_ = 0;
    uint64_t faults_ = 0;
    std::string first_;
};

} // namespace AsioTest
