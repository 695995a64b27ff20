// The unit's sample clock as the capture endpoint shows it: frame counts per microframe follow
// the device's rate and its drift against the bus, exactly (no drift of the count itself over
// an hour), and stay continuous when the rate or the drift changes mid-stream.
#include "Tests/Device/ClockBench.h"

#include <algorithm>
#include <functional>

namespace ClockTest {
namespace {

class ClockStream : public ClockBench
{
protected:
    // Streams capture until microframe `until`, calling `midway` on the test's thread at `at`.
    void Capture(CaptureChain& chain, UCHAR alternate, ULONG packets, ULONG inFlight, uint64_t until,
                 uint64_t at = 0, const std::function<void()>& midway = {})
    {
        std::vector<Transfer*> chained = StartCapture(chain, alternate, packets, inFlight, until);
        if (midway) {
            RunUntil(at);
            midway();
        }
        FinishCapture(chain, chained);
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
        EXPECT_EQ(chain.frames, ExpectedFrames(chain.endInterval, 48000, ppb) -
                                    ExpectedFrames(chain.firstInterval, 48000, ppb));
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
    uint64_t expected = ExpectedFrames(change, 48000, 0) - ExpectedFrames(chain.firstInterval, 48000, 0) +
                        ExpectedFrames(chain.endInterval - change, 48000, 100000000);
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
    EXPECT_EQ(chain.frames, ExpectedFrames(change, 44100, 0) - ExpectedFrames(chain.firstInterval, 44100, 0) +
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
