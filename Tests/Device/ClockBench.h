// The clock-side tests' fixture: the unit on a host controller, read as a client driver reads
// it: the vendor rate request, status reads and capture streaming.
#pragma once

#include "Tests/Usb/UsbBench.h"

#include <vector>

namespace ClockTest {

class ClockBench;

using UsbTest::Transfer;

constexpr uint64_t kMicroframe = 1250;
constexpr uint64_t kMillisecond = 10000;

// One poll reply as the client sees it.
struct PollReply
{
    NTSTATUS status;
    ULONG length;
    ULONG rate;
    UCHAR flags;
};

// Frames of a clock at `rate` and `ppb` over `intervals` microframes, rounded down: computed
// on its own, as a check of the unit's count.
uint64_t ExpectedFrames(uint64_t intervals, ULONG rate, int64_t ppb);

// Capture transfers kept in flight, resubmitted from their completion until `until` (a
// microframe); the completion adds up what came and checks that the sample stream, whose
// samples carry their frame index, goes on without a jump.
struct CaptureChain
{
    ClockBench* bench = nullptr;
    ULONG channels = 6;
    uint64_t until = 0;
    uint64_t firstInterval = UINT64_MAX;
    uint64_t endInterval = 0;
    uint64_t frames = 0;
    uint64_t packets = 0;
    ULONG fewest = UINT32_MAX;
    ULONG most = 0;
    ULONG failedPackets = 0;
    bool started = false;
    ULONG nextSample = 0;
    ULONG jumps = 0;
};

// One status packet read.
struct StatusPacket
{
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG length;
    UCHAR bytes[8];
    UCHAR Kind() const { return bytes[0]; }
    ULONG Rate() const { return bytes[3] | (bytes[4] << 8) | (bytes[5] << 16); }
};

class ClockBench : public UsbTest::UsbBench
{
public:
    // Configures the unit and moves it to `rate` with the vendor request, confirmed at once.
    void RunAt(ULONG rate);
    // The first microframe that a change made now applies to.
    uint64_t NextMicroframe() { return (Now() + kMicroframe - 1) / kMicroframe; }
    // The host-to-device set.
    NTSTATUS SetRate(ULONG rate);
    // The device-to-host poll (direction in, short transfer OK, 4 bytes).
    PollReply Poll();
    // Configures the unit and selects the status interface's active alternate.
    void OpenStatus();
    // One 8-byte status read, waited for (the pipe opened with OpenStatus).
    StatusPacket ReadStatus();
    // Selects the streaming alternate on the capture interface (configured already).
    USBD_PIPE_INFORMATION OpenCapture(UCHAR alternate);
    // Selects the capture alternate (configured already) and sends `inFlight` transfers of
    // `packets` microframes that the chain resubmits until `until`.
    std::vector<Transfer*> StartCapture(CaptureChain& chain, UCHAR alternate, ULONG packets, ULONG inFlight,
                                        uint64_t until);
    // Waits for the chain's end and checks it: every packet whole, no jump, one packet per
    // microframe, the total the unit's clock counted.
    void FinishCapture(CaptureChain& chain, const std::vector<Transfer*>& chained);
    void RunUntil(uint64_t time)
    {
        if (time > Now()) {
            RunFor(time - Now());
        }
    }

    USBD_PIPE_HANDLE statusPipe = nullptr;
    Transfer* statusRead = nullptr;
};

} // namespace ClockTest
