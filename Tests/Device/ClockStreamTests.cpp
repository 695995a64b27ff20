// The unit's sample clock as the capture endpoint shows it: frame counts per microframe follow
// the device's rate and its drift against the bus, exactly (no drift of the count itself over
// an hour), and stay continuous when the rate or the drift changes mid-stream.
#include "Tests/Device/ClockBench.h"

#include <algorithm>
#include <functional>

namespace ClockTest {
namespace {

// Frames of a clock at `rate` and `ppb` over `intervals` microframes, rounded down: computed
// here on its own, as a check of the unit's count.
uint64_t Expected(uint64_t intervals, ULONG rate, int64_t ppb)
{
    unsigned __int128 product =
        static_cast<unsigned __int128>(intervals) * rate * static_cast<unsigned __int128>(1000000000LL + ppb);
    return static_cast<uint64_t>(product / (8000ULL * 1000000000ULL));
}

// The frame index a capture sample carries (24 bits of frame x channels + channel).
ULONG SampleIndex(const UCHAR* sample)
{
    return sample[1] | (sample[2] << 8) | (sample[3] << 16);
}

// Capture transfers kept in flight, resubmitted from their completion until `until` (a
// microframe); the completion adds up what came.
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
    // The sample index expected next, to catch a jump in the stream (set by the first packet).
    bool started = false;
    ULONG nextSample = 0;
    ULONG jumps = 0;
};

bool TakeCapture(Transfer& transfer, void* context)
{
    auto* chain = static_cast<CaptureChain*>(context);
    const _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    uint64_t start = static_cast<uint64_t>(iso.StartFrame) * 8;
    chain->firstInterval = std::min(chain->firstInterval, start);
    chain->endInterval = std::max(chain->endInterval, start + iso.NumberOfPackets);
    ULONG stride = chain->channels * 4;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
        if (!USBD_SUCCESS(packet.Status) || packet.Length % stride != 0) {
            chain->failedPackets++;
            continue;
        }
        ULONG frames = packet.Length / stride;
        chain->frames += frames;
        chain->packets++;
        chain->fewest = std::min(chain->fewest, frames);
        chain->most = std::max(chain->most, frames);
        if (frames > 0) {
            const UCHAR* data = transfer.buffer + packet.Offset;
            if (chain->started && SampleIndex(data) != chain->nextSample) {
                chain->jumps++;
            }
            chain->started = true;
            chain->nextSample = (SampleIndex(data) + frames * chain->channels) & 0xFFFFFF;
        }
    }
    if (start + iso.NumberOfPackets < chain->until) {
        chain->bench->Send(&transfer);
        return true;
    }
    return false;
}

class ClockStream : public ClockBench
{
protected:
    // Configures the unit and moves it to `rate` with the vendor request.
    void RunAt(ULONG rate)
    {
        ASSERT_EQ(Configure(), STATUS_SUCCESS);
        station->SetRateBusyPolls(0);
        ASSERT_EQ(SetRate(rate), STATUS_SUCCESS);
        ASSERT_EQ(station->DeviceRate(), rate);
    }
    // The first microframe that a change made now applies to.
    uint64_t NextMicroframe() { return (Now() + kMicroframe - 1) / kMicroframe; }

    // Streams capture on `alternate` with `inFlight` transfers of `packets` microframes until
    // microframe `until`, calling `midway` (if any) on the test's thread at time `at`.
    void Capture(CaptureChain& chain, UCHAR alternate, ULONG packets, ULONG inFlight, uint64_t until,
                 uint64_t at = 0, const std::function<void()>& midway = {})
    {
        USBD_PIPE_INFORMATION pipe = OpenCapture(alternate);
        chain.bench = this;
        chain.until = until;
        std::vector<Transfer*> chained;
        for (ULONG i = 0; i < inFlight; ++i) {
            Transfer* transfer = NewIso(pipe.PipeHandle, true, packets, pipe.MaximumPacketSize);
            transfer->onComplete = TakeCapture;
            transfer->context = &chain;
            ASSERT_EQ(Send(transfer), STATUS_PENDING);
            chained.push_back(transfer);
        }
        if (midway) {
            RunUntil(at);
            midway();
        }
        for (Transfer* transfer : chained) {
            Wait(transfer);
        }
        EXPECT_EQ(chain.failedPackets, 0u);
        EXPECT_EQ(chain.jumps, 0u) << "the sample stream jumped";
        EXPECT_EQ(chain.packets, chain.endInterval - chain.firstInterval);
        EXPECT_EQ(chain.frames, station->ClockFramesBefore(chain.endInterval) -
                                    station->ClockFramesBefore(chain.firstInterval));
    }
};

// An hour of capture at 48 kHz with the device's clock 100 ppm fast and slow: every packet is
// whole, the total is exact against the formula, and the counts per packet track the clock.
TEST_F(ClockStream, DriftOverAnHourFollowsTheDeviceClock)
{
    struct Case
    {
        double ppm;
        ULONG fewest;
        ULONG most;
    };
    const Case cases[] = {{100, 6, 7}, {-100, 5, 6}};
    const uint64_t hour = 3600ULL * 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm");
        Sim::TaloStationOptions options;
        options.clockPpm = c.ppm;
        Boot(options);
        RunAt(48000);
        CaptureChain chain;
        Capture(chain, 2, 1024, 2, hour);
        EXPECT_GE(chain.endInterval - chain.firstInterval, hour - 2048);
        int64_t ppb = static_cast<int64_t>(c.ppm * 1000);
        EXPECT_EQ(chain.frames,
                  Expected(chain.endInterval, 48000, ppb) - Expected(chain.firstInterval, 48000, ppb));
        EXPECT_EQ(chain.fewest, c.fewest);
        EXPECT_EQ(chain.most, c.most);
        // 100 ppm of 48000 frames a second: 4.8 frames a second more or fewer than nominal.
        double nominal = 6.0 * static_cast<double>(chain.packets);
        EXPECT_NEAR(static_cast<double>(chain.frames) - nominal, nominal * c.ppm / 1e6, 1.0);
        EXPECT_EQ(station->MismatchedPackets(), 0u);
    }
}

// The ppm changed mid-stream: the count goes on from where it was, at the new drift.
TEST_F(ClockStream, PpmChangeMidStreamKeepsTheCountContinuous)
{
    RunAt(48000);
    CaptureChain chain;
    uint64_t change = 0;
    Capture(chain, 2, 64, 2, 80 * 8, 20 * kMillisecond, [&] {
        KeStallExecutionProcessor(30); // inside a microframe
        change = NextMicroframe();
        station->SetClockPpm(100000);
    });
    // The new clock counts from the next microframe boundary.
    ASSERT_GT(change, chain.firstInterval);
    ASSERT_LT(change, chain.endInterval);
    uint64_t expected = Expected(change, 48000, 0) - Expected(chain.firstInterval, 48000, 0) +
                        Expected(chain.endInterval - change, 48000, 100000000);
    EXPECT_EQ(chain.frames, expected);
    EXPECT_EQ(chain.most, 7u); // 6.6 frames a microframe at +10 %
}

// The device moves to 48000 by itself while the client streams the 44100 alternate: from the
// next microframe on, the packets carry 6 frames each (in the 44100 alternate's format, counted
// as mismatched), with the sample stream unbroken.
TEST_F(ClockStream, DeviceOwnRateChangeReachesThePacketSizes)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    CaptureChain chain;
    uint64_t change = 0;
    Capture(chain, 1, 64, 2, 60 * 8, 30 * kMillisecond, [&] {
        change = NextMicroframe();
        station->ChangeRateByItself(48000);
    });
    ASSERT_GT(change, chain.firstInterval);
    ASSERT_LT(change, chain.endInterval);
    EXPECT_EQ(chain.frames, Expected(change, 44100, 0) - Expected(chain.firstInterval, 44100, 0) +
                                6 * (chain.endInterval - change));
    EXPECT_EQ(station->MismatchedPackets(), chain.endInterval - change);
    EXPECT_EQ(chain.fewest, 5u);
    EXPECT_EQ(chain.most, 6u);
}

// A client streams the 48000 alternate while the device still runs at 44100 (mismatched), then
// sets 48000 with the vendor request: from then on the packets are 6 frames and match.
TEST_F(ClockStream, VendorRateChangeReachesThePacketSizes)
{
    station->SetRateBusyPolls(0);
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    CaptureChain early;
    Capture(early, 2, 64, 1, Now() / kMicroframe + 128);
    EXPECT_EQ(early.fewest, 5u);
    EXPECT_EQ(station->MismatchedPackets(), early.packets);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    CaptureChain late;
    Capture(late, 2, 64, 1, Now() / kMicroframe + 128);
    EXPECT_EQ(late.fewest, 6u);
    EXPECT_EQ(late.most, 6u);
    EXPECT_EQ(station->MismatchedPackets(), early.packets);
}

} // namespace
} // namespace ClockTest
