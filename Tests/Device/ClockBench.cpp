// The clock-side tests' fixture: requests and reads as a client driver sends them.
#include "Tests/Device/ClockBench.h"

#include <algorithm>
#include <cstring>

namespace ClockTest {

namespace {

// The device frame (modulo 2^21) that a packet's first sample, input 0's counting pattern,
// carries.
ULONG SampleIndex(const UCHAR* sample)
{
    // Copied byte-wise because the packet offset need not be 4-byte aligned; the first container
    // of a packet is input 0's sample.
    ULONG container;
    std::memcpy(&container, sample, 4);
    return Sim::TaloCountingFrame(Sim::TaloSampleOf(container));
}

// Runs at DISPATCH_LEVEL in the transfer's completion.
bool TakeCapture(Transfer& transfer, void* context)
{
    auto* chain = static_cast<CaptureChain*>(context);
    const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    // StartFrame counts frames of eight microframes, so StartFrame 10 puts the first packet at
    // microframe 80, one packet per microframe after it.
    uint64_t start = static_cast<uint64_t>(iso.StartFrame) * 8;
    chain->firstInterval = std::min(chain->firstInterval, start);
    // endInterval is one past the last packet's microframe, so endInterval minus firstInterval is
    // the span of microframes covered.
    chain->endInterval = std::max(chain->endInterval, start + iso.NumberOfPackets);
    ULONG stride = chain->channels * 4;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
        // A packet that failed or holds part of a frame (with 6 channels, any length not a
        // multiple of 24) is only counted as failed; its frames are left out of every total.
        if (!USBD_SUCCESS(packet.Status) || packet.Length % stride != 0) {
            chain->failedPackets++;
            continue;
        }
        ULONG frames = packet.Length / stride;
        chain->frames += frames;
        chain->packets++;
        chain->fewest = std::min(chain->fewest, frames);
        chain->most = std::max(chain->most, frames);
        // An empty packet still counts as a packet but neither checks nor moves the expected
        // sample index.
        if (frames > 0) {
            const UCHAR* data = transfer.buffer + packet.Offset;
            // Each packet must start where the previous one ended; any other index counts as a
            // jump.
            if (chain->started && SampleIndex(data) != chain->nextSample) {
                chain->jumps++;
            }
            chain->started = true;
            // For example, index 100 with 6 frames expects 106 next, wrapping through the mask.
            chain->nextSample = (SampleIndex(data) + frames) & Sim::kTaloCountingFrameMask;
        }
    }
    // Resends while this transfer ends before `until`, returning true; otherwise returns false and
    // the transfer is left for FinishCapture's wait.
    if (start + iso.NumberOfPackets < chain->until) {
        chain->bench->Send(&transfer);
        return true;
    }
    return false;
}

} // namespace

uint64_t ExpectedFrames(uint64_t intervals, ULONG rate, int64_t ppb)
{
    // The 128-bit product cannot overflow; for example, 8000 microframes at 48000 Hz and 0 ppb
    // give 8000*48000*1e9 / (8000*1e9) = 48000 frames.
    unsigned __int128 product =
        static_cast<unsigned __int128>(intervals) * rate * static_cast<unsigned __int128>(1000000000LL + ppb);
    return static_cast<uint64_t>(product / (8000ULL * 1000000000ULL));
}

NTSTATUS ClockBench::SetRate(ULONG rate)
{
    // A marker byte, then the rate in three low-byte-first bytes: 48000 becomes 0x40, 0x80, 0xBB,
    // 0x00.
    UCHAR data[4] = {0x40, static_cast<UCHAR>(rate & 0xFF), static_cast<UCHAR>((rate >> 8) & 0xFF),
                     static_cast<UCHAR>((rate >> 16) & 0xFF)};
    return Vendor(false, 3, 8, data, 4);
}

PollReply ClockBench::Poll()
{
    UCHAR data[4] = {};
    PollReply reply{};
    reply.status = Vendor(true, 3, 1, data, 4, &reply.length, USBD_SHORT_TRANSFER_OK);
    // Because data starts zeroed, bytes a short reply did not fill read as 0.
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
    // One 8-byte read, reused by every ReadStatus.
    statusRead = NewBulk(statusPipe, true, 8);
}

StatusPacket ClockBench::ReadStatus()
{
    // Filled with 0xEE so bytes the unit did not write stand out in packet.bytes.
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

void ClockBench::RunAt(ULONG rate)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // With no busy polls the set completes at once, so the unit's rate can be checked right after
    // it.
    station->SetRateBusyPolls(0);
    ASSERT_EQ(SetRate(rate), STATUS_SUCCESS);
    ASSERT_EQ(station->DeviceRate(), rate);
}

std::vector<Transfer*> ClockBench::StartCapture(CaptureChain& chain, UCHAR alternate, ULONG packets,
                                                ULONG inFlight, uint64_t until)
{
    USBD_PIPE_INFORMATION pipe = OpenCapture(alternate);
    chain.bench = this;
    chain.until = until;
    std::vector<Transfer*> chained;
    for (ULONG i = 0; i < inFlight; ++i) {
        Transfer* transfer = NewIso(pipe.PipeHandle, true, packets, pipe.MaximumPacketSize);
        transfer->onComplete = TakeCapture;
        // Every transfer shares the one chain, so the totals span all of them.
        transfer->context = &chain;
        EXPECT_EQ(Send(transfer), STATUS_PENDING);
        chained.push_back(transfer);
    }
    return chained;
}

void ClockBench::FinishCapture(CaptureChain& chain, const std::vector<Transfer*>& chained)
{
    for (Transfer* transfer : chained) {
        Wait(transfer);
    }
    EXPECT_EQ(chain.failedPackets, 0u);
    EXPECT_EQ(chain.jumps, 0u) << "the sample stream jumped";
    // Only whole packets count, so this holds only if every microframe in the span delivered one.
    EXPECT_EQ(chain.packets, chain.endInterval - chain.firstInterval);
    EXPECT_EQ(chain.frames, station->ClockFramesBefore(chain.endInterval) -
                                station->ClockFramesBefore(chain.firstInterval));
}

} // namespace ClockTest
