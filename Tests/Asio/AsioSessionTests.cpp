// Whole ASIO sessions from a 64-bit and a 32-bit host process, on one unit and on two, in normal
// and low-latency mode: the device's counting pattern reaches the client's input rings bit-exact,
// what the client writes reaches the device's outputs bit-exact, and no period is missed over ten
// virtual minutes. An impulse sent through a loopback cable comes back after the latencies that
// the client reports to its host, within one sample, at 44100, 48000 and 96000 Hz, at the
// smallest and the largest buffer size.
#include "Tests/Asio/AsioFixture.h"
#include "Tests/Asio/AsioStreamCheck.h"

#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sim/Device/TaloStation.h"

#include <array>
#include <cstdlib>
#include <optional>

namespace AsioTest {
namespace {

using Sim::AsioTestClient;

class AsioSession : public AsioFixture
{
protected:
    Sim::TaloAnalog& Analog(unsigned unit) { return units_[unit]->pnp->station->Analog(); }
};

struct SessionCase
{
    const char* name;
    bool is32Bit;
    unsigned units;
    bool lowLatency;
};

class AsioWholeSession : public AsioSession, public ::testing::WithParamInterface<SessionCase>
{
};

// Ten virtual minutes by default, half a minute in the one-thread-at-a-time schedule (which
// explores interleavings rather than length); ASIO_SESSION_SECONDS sets the run's length.
uint64_t SessionSeconds()
{
    const char* text = std::getenv("ASIO_SESSION_SECONDS");
    if (text != nullptr) {
        return std::strtoull(text, nullptr, 10);
    }
    return Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 30 : 600;
}

TEST_P(AsioWholeSession, PatternsArriveBitExactAndNoPeriodIsMissed)
{
    const SessionCase& c = GetParam();
    StartUnits(c.units);
    SetAsioSettings(c.lowLatency, 5);
    constexpr unsigned kUnits = 2;
    // The outputs' counting pattern as the device plays it, checked as each packet plays.
    std::array<std::array<CountingCheck, Sim::kTaloOutputs>, kUnits> played;
    std::array<std::array<CountingCheck, Sim::kTaloInputs>, kUnits> received;
    std::array<std::array<uint64_t, Sim::kTaloOutputs>, kUnits> written{};
    bool sixteenBit = false;
    for (unsigned u = 0; u < c.units; ++u) {
        for (ULONG ch = 0; ch < Sim::kTaloInputs; ++ch) {
            received[u][ch] = CountingCheck(ch);
        }
        for (ULONG o = 0; o < Sim::kTaloOutputs; ++o) {
            played[u][o] = CountingCheck(o);
        }
        Analog(u).SetAllGenerators(Sim::TaloGeneratorSettings::Counting());
        Analog(u).SetPlaybackTap([&, u](uint64_t, ULONG frames, ULONG channels, const int32_t* samples) {
            for (ULONG f = 0; f < frames; ++f) {
                for (ULONG o = 0; o < std::min<ULONG>(channels, Sim::kTaloOutputs); ++o) {
                    played[u][o].Sample(samples[f * channels + o], sixteenBit);
                }
            }
        });
    }
    Sim::Process& host = c.is32Bit ? Process32() : Process64();
    AsioTestClient& client = NewClient(host, UnitNumbers());
    ASSERT_EQ(client.StartSession([&](const AsioTestClient::Period& period) {
        for (unsigned j = 0; j < Sim::kTaloInputs; ++j) {
            for (uint32_t i = 0; i < period.frames; ++i) {
                received[period.unit][j].Sample(RingSample(period.inputs[j], i, period.bytesPerSample),
                                                period.bytesPerSample == 2);
            }
        }
        for (unsigned o = 0; o < Sim::kTaloOutputs; ++o) {
            for (uint32_t i = 0; i < period.frames; ++i) {
                uint64_t n = ++written[period.unit][o];
                PutRingSample(period.outputs[o], i, period.bytesPerSample, Sim::TaloCountingSample(o, n));
            }
        }
    }),
              ERROR_SUCCESS);
    sixteenBit = client.BytesPerSample() == 2;
    EXPECT_EQ(client.LowLatency(), c.lowLatency);
    uint64_t seconds = SessionSeconds();
    RunFor(seconds * Sim::kSecond);
    AsioTestClient::Counters counters = client.GetCounters();
    ASSERT_EQ(client.EndSession(), ERROR_SUCCESS);

    uint64_t expected = seconds * client.SampleRate() / client.PeriodFrames();
    // Low-latency mode runs its rings only once the capture and the output have started after
    // the first clock sync: three periods more go by before the first one completes.
    uint64_t startup = c.lowLatency ? 3 : 0;
    EXPECT_EQ(counters.silentPeriods, 0u);
    EXPECT_GE(counters.periods + 2 + startup, expected);
    EXPECT_LE(counters.periods, expected + 2);
    EXPECT_EQ(counters.positionFailures, 0u);
    for (unsigned u = 0; u < c.units; ++u) {
        Analog(u).SetPlaybackTap(nullptr);
        SCOPED_TRACE("unit " + std::to_string(u + 1));
        for (ULONG ch = 0; ch < Sim::kTaloInputs; ++ch) {
            SCOPED_TRACE("input " + std::to_string(ch));
            EXPECT_TRUE(received[u][ch].Started());
            EXPECT_GE(received[u][ch].Samples() + 2 * uint64_t(client.PeriodFrames()) * 64,
                      seconds * client.SampleRate());
            EXPECT_EQ(received[u][ch].Faults(), 0u) << received[u][ch].FirstFault();
        }
        for (ULONG o = 0; o < Sim::kTaloOutputs; ++o) {
            SCOPED_TRACE("output " + std::to_string(o));
            EXPECT_TRUE(played[u][o].Started());
            EXPECT_EQ(played[u][o].Faults(), 0u) << played[u][o].FirstFault();
        }
        Sim::TaloPlaybackCounters playback = Analog(u).PlaybackCounters();
        EXPECT_EQ(playback.overruns, 0u);
        EXPECT_EQ(playback.raggedPackets, 0u);
        EXPECT_EQ(playback.dirtyContainers, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, AsioWholeSession,
                         ::testing::Values(SessionCase{"oneUnit64", false, 1, false},
                                           SessionCase{"oneUnit32", true, 1, false},
                                           SessionCase{"twoUnits64", false, 2, false},
                                           SessionCase{"twoUnits32", true, 2, false}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

// Low-latency sessions: the engine takes the output straight from the session's rings as each
// capture transfer completes. With two units the one that joins second catches up by a
// transfer's frames, which are no whole number of periods: its outputs must not show that as a
// gap after the client's first period, nor its inputs as unwritten ring space.
INSTANTIATE_TEST_SUITE_P(LowLatencySessions, AsioWholeSession,
                         ::testing::Values(SessionCase{"lowLatency64", false, 1, true},
                                           SessionCase{"lowLatency32", true, 1, true},
                                           SessionCase{"twoUnitsLowLatency64", false, 2, true},
                                           SessionCase{"twoUnitsLowLatency32", true, 2, true}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

struct LatencyCase
{
    uint32_t rate;
    uint32_t bufSize2; // 0: the smallest buffer size, 9: the largest
    bool lowLatency;
};

class AsioRoundTrip : public AsioSession, public ::testing::WithParamInterface<LatencyCase>
{
};

// An impulse written at the start of one output period comes back through the loopback after
// the input and output latencies that the client reports to its host.
TEST_P(AsioRoundTrip, TheMeasuredRoundTripIsTheReportedLatency)
{
    const LatencyCase& c = GetParam();
    StartUnits(1);
    SetAsioSettings(c.lowLatency, c.bufSize2);
    SetRate(c.rate);
    Analog(0).SetAllGenerators(Sim::TaloGeneratorSettings::Silence());
    Analog(0).SetLoopback(0, 0);
    constexpr uint64_t kImpulsePeriod = 40;
    constexpr int32_t kLevel = 0x400000;
    std::optional<uint64_t> arrival;
    uint64_t impulse = 0;
    AsioTestClient& client = NewClient(Process64());
    ASSERT_EQ(client.StartSession([&](const AsioTestClient::Period& period) {
        uint64_t base = period.ordinal * period.frames;
        for (uint32_t i = 0; i < period.frames && !arrival && period.ordinal > kImpulsePeriod; ++i) {
            if (RingSample(period.inputs[0], i, period.bytesPerSample) >= kLevel / 2) {
                arrival = base + i;
            }
        }
        std::memset(period.outputs[0], 0, size_t(period.frames) * period.bytesPerSample);
        if (period.ordinal == kImpulsePeriod) {
            PutRingSample(period.outputs[0], 0, period.bytesPerSample, kLevel);
            impulse = base;
        }
    }),
              ERROR_SUCCESS);
    EXPECT_EQ(client.SampleRate(), c.rate);
    RunFor(3 * Sim::kSecond);
    ASSERT_EQ(client.EndSession(), ERROR_SUCCESS);
    ASSERT_TRUE(arrival.has_value());
    int64_t measured = int64_t(*arrival - impulse);
    // The kernel's output figure is the device's signed share of the output delay (negative in
    // low-latency mode and at the smallest normal sizes: the converters' share is counted on the
    // input side); it travels as two's complement and the client adds its ring terms in 32 bits.
    // What a host is told is never below the buffer size on either side.
    auto inputLatency = int32_t(client.HostInputLatency());
    auto outputLatency = int32_t(client.HostOutputLatency());
    EXPECT_GE(inputLatency, int32_t(client.PeriodFrames()));
    EXPECT_GE(outputLatency, int32_t(client.PeriodFrames()));
    int64_t reported = int64_t(inputLatency) + int64_t(outputLatency);
    EXPECT_LE(std::llabs(measured - reported), 1)
        << "measured " << measured << " frames, reported " << client.HostInputLatency() << " + "
        << client.HostOutputLatency() << " (kernel " << client.KernelLatencies().inputLatency << " + "
        << client.KernelLatencies().outputLatency << ", period " << client.PeriodFrames() << ")";
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, AsioRoundTrip,
                         ::testing::Values(LatencyCase{44100, 0, false}, LatencyCase{44100, 9, false},
                                           LatencyCase{48000, 0, false}, LatencyCase{48000, 9, false},
                                           LatencyCase{96000, 0, false}, LatencyCase{96000, 9, false},
                                           LatencyCase{44100, 0, true}, LatencyCase{44100, 9, true},
                                           LatencyCase{48000, 0, true}, LatencyCase{48000, 9, true},
                                           LatencyCase{96000, 0, true}, LatencyCase{96000, 9, true}),
                         [](const ::testing::TestParamInfo<LatencyCase>& info) {
                             return std::to_string(info.param.rate) + "Hz_index" +
                                    std::to_string(info.param.bufSize2) +
                                    (info.param.lowLatency ? "_lowLatency" : "_normal");
                         });

} // namespace
} // namespace AsioTest
