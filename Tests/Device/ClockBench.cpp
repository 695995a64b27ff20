// The clock-side tests' fixture: requests and reads as a client driver sends them.
#include "Tests/Device/ClockBench.h"

#include <cstring>

namespace ClockTest {

NTSTATUS ClockBench::SetRate(ULONG rate)
{
    UCHAR data[4] = {0x40, static_cast<UCHAR>(rate & 0xFF), static_cast<UCHAR>((rate >> 8) & 0xFF),
                     static_cast<UCHAR>((rate >> 16) & 0xFF)};
    return Vendor(false, 3, 8, data, 4);
}

PollReply ClockBench::Poll()
{
    UCHAR data[4] = {};
    PollReply reply{};
    reply.status = Vendor(true, 3, 1, data, 4, &reply.length, USBD_SHORT_TRANSFER_OK);
    reply.rate = data[0] | (data[1] << 8) | (data[2] << 16);
    reply.flags = data[3];
    return reply;
}

void ClockBench::OpenStatus()
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    auto pipes = SelectInterface(3, 1);
    ASSERT_EQ(pipes.size(), 1u);
    statusPipe = pipes[0].PipeHandle;
    statusRead = NewBulk(statusPipe, true, 8);
}

StatusPacket ClockBench::ReadStatus()
{
    std::memset(statusRead->buffer, 0xEE, 8);
    StatusPacket packet{};
    NTSTATUS sent = Send(statusRead);
    if (sent == STATUS_PENDING) {
        Wait(statusRead);
    }
    packet.status = statusRead->irp->IoStatus.Status;
    packet.usbd = statusRead->urb->UrbHeader.Status;
    packet.length = statusRead->urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    std::memcpy(packet.bytes, statusRead->buffer, 8);
    return packet;
}

USBD_PIPE_INFORMATION ClockBench::OpenCapture(UCHAR alternate)
{
    auto pipes = SelectInterface(1, alternate);
    EXPECT_EQ(pipes.size(), 1u);
    return pipes.empty() ? USBD_PIPE_INFORMATION{} : pipes[0];
}

std::vector<ULONG> ClockBench::PacketFrames(Transfer* transfer, ULONG channels)
{
    const _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    std::vector<ULONG> frames;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        EXPECT_EQ(iso.IsoPacket[i].Status, USBD_STATUS_SUCCESS) << "packet " << i;
        EXPECT_EQ(iso.IsoPacket[i].Length % (channels * 4), 0u) << "packet " << i;
        frames.push_back(iso.IsoPacket[i].Length / (channels * 4));
    }
    return frames;
}

} // namespace ClockTest
