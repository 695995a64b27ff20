// The driver's buffers and streaming at their edges, seen by an ASIO host on the whole machine:
// the position and time stamp right after start, a buffer size the driver does not offer, too
// many channels, a host that stalls in its callback (the driver catches up with silent switches),
// late and stalled hosts in both modes (the position counts every period), and a rate set through
// the control device while the host streams and after it stopped.
#include "Tests/Asio/AsioFixture.h"
#include "Tests/Asio/AsioStreamCheck.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"

#include <memory>
#include <optional>
#include <vector>

namespace AsioTest {
namespace {

constexpr LONG kAsioOk = 0;
constexpr LONG kInvalidParameter = -998;
constexpr LONG kInvalidMode = -997;

class AsioHostEdges : public AsioFixture
{
protected:
    void SetUp() override
    {
        AsioFixture::SetUp();
        InstallAsioDriver();
    }

    void TearDown() override
    {
        host_.reset();
        AsioFixture::TearDown();
    }

    // One unit in normal mode (made here unless the test made its units) and a host with the
    // driver initialised.
    Sim::AsioHost& Host(unsigned units = 1)
    {
        if (units_.empty()) {
            StartUnits(units);
            SetAsioSettings(false);
        }
        host_ = std::make_unique<Sim::AsioHost>(Process64());
        EXPECT_EQ(host_->RegisterServer(AsioDriverPath()), 0);
        EXPECT_EQ(host_->Create("TALO-STATION"), 0);
        EXPECT_EQ(host_->Init(), 1);
        Sim::AsioHost::Report report;
        EXPECT_EQ(host_->Query(&report), kAsioOk);
        frames_ = report.preferredSize;
        return *host_;
    }

    std::unique_ptr<Sim::AsioHost> host_;
    LONG frames_ = 0;
};

TEST_F(AsioHostEdges, PositionRightAfterStartIsOneBufferAtTheStartTime)
{
    Sim::AsioHost& host = Host();
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    uint64_t samples = 1;
    uint64_t stamp = 1;
    EXPECT_EQ(host.SamplePosition(&samples, &stamp), kAsioOk);
    uint64_t before;
    {
        Sim::ProcessScope scope(Process64());
        before = uint64_t(timeGetTime()) * 1000000;
    }
    ASSERT_EQ(host.Start(), kAsioOk);
    ASSERT_EQ(host.SamplePosition(&samples, &stamp), kAsioOk);
    EXPECT_EQ(samples, uint64_t(frames_));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 1000000);
    RunFor(Sim::kSecond);
    uint64_t later = 0;
    ASSERT_EQ(host.SamplePosition(&later, &stamp), kAsioOk);
    EXPECT_EQ(later, (host.Switches()) * uint64_t(frames_));
}

TEST_F(AsioHostEdges, SizeTheDriverDoesNotOfferMakesBuffersButStartAsksForAReset)
{
    Sim::AsioHost& host = Host();
    ASSERT_EQ(host.CreateBuffers(frames_ * 2), kAsioOk);
    EXPECT_EQ(host.Start(), kInvalidMode);
    EXPECT_EQ(host.ResetRequests(), 1u);
    EXPECT_EQ(host.Start(), kInvalidMode); // the reset stays due until the host recreates the driver
    EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
    EXPECT_EQ(host.CreateBuffers(), kInvalidMode);
}

struct ChannelCase
{
    const char* name;
    LONG inputs;
    LONG outputs;
    LONG frames;
    LONG expected;
};

class AsioHostChannels : public AsioHostEdges, public ::testing::WithParamInterface<ChannelCase>
{
};

// Refusals make nothing: a correct request afterwards succeeds.
TEST_P(AsioHostChannels, RefusedRequestsLeaveNoBuffers)
{
    const ChannelCase& c = GetParam();
    Sim::AsioHost& host = Host();
    EXPECT_EQ(host.CreateBuffersFor(c.inputs, c.outputs, c.frames < 0 ? c.frames : frames_ * c.frames),
              c.expected);
    if (c.expected != kAsioOk) {
        EXPECT_EQ(host.Start(), kInvalidMode); // no buffers
        EXPECT_EQ(host.CreateBuffers(), kAsioOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, AsioHostChannels,
                         ::testing::Values(ChannelCase{"SevenInputsOnOneUnit", 7, 4, 1, kInvalidParameter},
                                           ChannelCase{"FiveOutputsOnOneUnit", 6, 5, 1, kInvalidParameter},
                                           ChannelCase{"NoChannels", 0, 0, 1, kAsioOk},
                                           ChannelCase{"NegativeSize", 6, 4, -256, -994},
                                           ChannelCase{"AboveTheLargestSize", 6, 4, 100, -994}),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) {
                             return std::string(info.param.name);
                         });

// A host that stalls in its callback for several periods: the driver catches up with silent
// switches, so the position jumps by whole buffers and then goes on one buffer per switch.
TEST_F(AsioHostEdges, StalledHostIsCaughtUpWithSilentSwitches)
{
    Sim::AsioHost& host = Host();
    host.SetSwitchHook([](const Sim::AsioHost::Switch& view) {
        if (view.ordinal == 50) {
            Sleep(40); // several periods of 256 frames at 44100 Hz
        }
    });
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(2 * Sim::kSecond);
    ASSERT_EQ(host.Stop(), kAsioOk);
    EXPECT_GE(host.MissedSwitches(), 4u);
    EXPECT_LE(host.MissedSwitches(), 8u);
    uint64_t samples = 0;
    uint64_t stamp = 0;
    ASSERT_EQ(host.SamplePosition(&samples, &stamp), kAsioOk);
    EXPECT_EQ(samples, (host.Switches() + host.MissedSwitches()) * uint64_t(frames_));
}

struct LateHostCase
{
    const char* name;
    unsigned units;
    bool lowLatency;
    DWORD lateMs;      // how late the host is in its callback
    unsigned switches; // in how many switches one after the other
    bool halts;        // a late output-ready halts the engine (low-latency mode)
};

class AsioLateHost : public AsioHostEdges, public ::testing::WithParamInterface<LateHostCase>
{
protected:
    Sim::TaloAnalog& Analog(unsigned unit) { return units_[unit]->pnp->station->Analog(); }

    // The round trip of each output looped into the input of its number, in frames of the
    // position: from the position the host played a sample at to the one it reads it back at.
    static void RoundTrips(const Sim::AsioHost::Switch& view, uint64_t position,
                           std::vector<std::optional<uint32_t>>* trips)
    {
        for (size_t o = 0; o < trips->size(); ++o) {
            size_t unit = o / Sim::kTaloOutputs;
            const BYTE* input = view.inputs[unit * Sim::kTaloInputs + o % Sim::kTaloOutputs];
            int32_t sample = RingSample(input, 0, view.sampleBytes);
            if (sample != 0 && Sim::TaloCountingChannel(sample) == o % Sim::kTaloOutputs) {
                (*trips)[o] =
                    uint32_t(position - Sim::TaloCountingFrame(sample)) & Sim::kTaloCountingFrameMask;
            }
        }
    }
};

// The host is late in its callback (once, in many switches one after the other, or stalled for
// seconds) and then on time again: the position steps by whole buffers, counts every period that
// went by (stamp minus the position's time is back to what it was, within a period), and the
// stamps never go back nor stand still over two switches.
TEST_P(AsioLateHost, PositionAndStampsCountEveryPeriod)
{
    const LateHostCase& c = GetParam();
    StartUnits(c.units);
    SetAsioSettings(c.lowLatency);
    Sim::AsioHost& host = Host();
    struct Seen
    {
        uint64_t position;
        uint64_t stamp;
    };
    std::vector<Seen> seen;
    constexpr uint64_t kLateFrom = 50;
    // Each output plays the counting pattern of the host's position into its input through the
    // loopback: an input's sample names the position it was played at.
    for (unsigned u = 0; u < c.units; ++u) {
        Analog(u).SetAllGenerators(Sim::TaloGeneratorSettings::Silence());
        Analog(u).SetLoopbackAll(true);
    }
    std::vector<std::optional<uint32_t>> before(Sim::kTaloOutputs * c.units);
    std::vector<std::optional<uint32_t>> after(before.size());
    host.SetSwitchHook([&](const Sim::AsioHost::Switch& view) {
        Seen now = {0, 0};
        host.SamplePosition(&now.position, &now.stamp);
        seen.push_back(now);
        for (size_t o = 0; o < view.outputs.size(); ++o) {
            for (LONG i = 0; i < view.frames; ++i) {
                PutRingSample(view.outputs[o], uint32_t(i), view.sampleBytes,
                              Sim::TaloCountingSample(ULONG(o % Sim::kTaloOutputs), now.position + i));
            }
        }
        if (view.ordinal == kLateFrom - 1 || view.ordinal >= kLateFrom + c.switches + 10) {
            RoundTrips(view, now.position, view.ordinal < kLateFrom ? &before : &after);
        }
        if (view.ordinal >= kLateFrom && view.ordinal < kLateFrom + c.switches) {
            Sleep(c.lateMs);
        }
    });
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(uint64_t(c.lateMs) * c.switches * Sim::kMillisecond + 2 * Sim::kSecond);
    ASSERT_EQ(host.Stop(), kAsioOk);
    ASSERT_GT(seen.size(), kLateFrom + c.switches + 20);
    const double periodNs = double(frames_) * 1e9 / 44100;
    auto offset = [&](const Seen& one) { return double(one.stamp) - double(one.position) * 1e9 / 44100; };
    EXPECT_NEAR(offset(seen.back()), offset(seen[kLateFrom - 10]), periodNs)
        << "position " << seen.back().position;
    // Each output's round trip is what it was before, or the host was asked for a reset (a
    // low-latency halt restarts the engine, whose outputs may land a frame apart).
    EXPECT_EQ(host.ResetRequests(), c.halts ? 1u : 0u);
    for (size_t o = 0; o < before.size(); ++o) {
        ASSERT_TRUE(before[o].has_value()) << "output " << o;
        if (host.ResetRequests() == 0) {
            EXPECT_EQ(after[o], before[o]) << "round trip of output " << o << " (frames)";
        }
    }
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i].position, seen[i - 1].position) << "switch " << i;
        EXPECT_EQ((seen[i].position - seen[i - 1].position) % uint64_t(frames_), 0u) << "switch " << i;
        // Strictly from the first period's switch on (the start's own switch and the first
        // period's may share a millisecond), across the catch-up's wrap of the period index too.
        if (i >= 2) {
            EXPECT_GT(seen[i].stamp, seen[i - 1].stamp) << "switch " << i;
        } else {
            EXPECT_GE(seen[i].stamp, seen[i - 1].stamp) << "switch " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, AsioLateHost,
                         ::testing::Values(LateHostCase{"OnceBy12ms", 1, false, 12, 1, false},
                                           LateHostCase{"OnceBy150ms", 1, false, 150, 1, false},
                                           LateHostCase{"EverySwitchFor125", 1, false, 8, 125, false},
                                           LateHostCase{"Stalled5s", 1, false, 5000, 1, false},
                                           LateHostCase{"TwoUnitsOnceBy150ms", 2, false, 150, 1, false},
                                           LateHostCase{"TwoUnitsStalled5s", 2, false, 5000, 1, false},
                                           LateHostCase{"LowLatencyOnceBy12ms", 1, true, 12, 1, false},
                                           LateHostCase{"LowLatencyOnceBy150ms", 1, true, 150, 1, true},
                                           LateHostCase{"LowLatencyStalled5s", 1, true, 5000, 1, true}),
                         [](const ::testing::TestParamInfo<LateHostCase>& info) {
                             return std::string(info.param.name);
                         });

struct PanelRateCase
{
    const char* name;
    bool streaming;  // the host streams (else it stopped and keeps its buffers)
    bool taken;      // the kernel driver takes the control device's rate
    uint64_t resets; // reset requests the host receives
};

class AsioHostPanelRate : public AsioHostEdges, public ::testing::WithParamInterface<PanelRateCase>
{
};

// The control device (the panel) asks for 48000 Hz under a host at 44100 Hz. While the session
// streams the kernel driver refuses it (the attached ASIO session holds the rate) and the host
// streams on undisturbed; once the host stopped, the rate is taken, and the kernel driver's
// rate-changed status reaches the host as a reset request, so that its next start does not set
// the device back under the panel.
TEST_P(AsioHostPanelRate, TheHostHearsOfARateTheUnitTook)
{
    const PanelRateCase& c = GetParam();
    StartUnits(1);
    // The settings just written raised the settings-changed flag with no client there: the host
    // that comes next does not inherit it, so only the rate tells the driver.
    SetAsioSettings(false);
    Sim::AsioHost& host = Host();
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(Sim::kSecond);
    if (!c.streaming) {
        ASSERT_EQ(host.Stop(), kAsioOk);
    }
    ValueBlock rate{0, 48000};
    EXPECT_EQ(
        UserIoctl(Process64(), units_[0]->number, IOCTL_CLOCK_SET_RATE, &rate, sizeof(rate), sizeof(rate)).ok,
        c.taken);
    uint64_t before = host.Switches();
    RunFor(Sim::kSecond);
    ValueBlock reported{0, 0};
    ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_CLOCK_GET_REPORTED_RATE, &reported,
                          sizeof(reported), sizeof(reported))
                    .ok);
    EXPECT_EQ(reported.value, c.taken ? 48000u : 44100u);
    EXPECT_EQ(host.ResetRequests(), c.resets);
    if (c.streaming) {
        EXPECT_GE(host.Switches(), before + 44100 / uint64_t(frames_) - 2);
        EXPECT_EQ(host.MissedSwitches(), 0u);
        EXPECT_EQ(host.Stop(), kAsioOk);
    } else {
        EXPECT_EQ(host.Start(), kInvalidMode); // the reset is due
        // The host answers as hosts do: it releases the driver and creates it anew, which finds
        // the unit at the rate the panel set and streams at it.
        host.Close();
        ASSERT_EQ(host.Create("TALO-STATION"), 0);
        ASSERT_EQ(host.Init(), 1);
        Sim::AsioHost::Report report;
        ASSERT_EQ(host.Query(&report), kAsioOk);
        EXPECT_EQ(report.sampleRate, 48000.0);
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        uint64_t again = host.Switches();
        RunFor(Sim::kSecond);
        EXPECT_GE(host.Switches(), again + 48000 / uint64_t(report.preferredSize) - 2);
        EXPECT_EQ(host.Stop(), kAsioOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AsioHostPanelRate,
                         ::testing::Values(PanelRateCase{"WhileTheHostStreams", true, false, 0},
                                           PanelRateCase{"AfterTheHostStopped", false, true, 1}),
                         [](const ::testing::TestParamInfo<PanelRateCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace AsioTest
