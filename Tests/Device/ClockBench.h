// The clock-side tests' fixture: the unit on a host controller, read as a client driver reads
// it: the vendor rate request, status reads and capture streaming.
#pragma once

#include "Tests/Usb/UsbBench.h"

#include <vector>

namespace ClockTest {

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
    // The frames in a completed capture transfer's packets, with the alternate's channel count.
    static std::vector<ULONG> PacketFrames(Transfer* transfer, ULONG channels);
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
