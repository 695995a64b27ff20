// How a session starts, seen by an ASIO host on the whole machine, as hosts start it over and
// over (project loads, rate changes, device switches): a settings write made while no host was
// there neither refuses the start nor asks the host for a reset, a rate that another process
// stores for the session does not either (in the one-thread-at-a-time schedule, over seeds),
// and a settings change made while the host streams asks for a reset only when it concerns the
// host's buffers. The time stamps of the first switches never go back and advance with them.
#include "Tests/Asio/AsioFixture.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace AsioTest {
namespace {

constexpr LONG kAsioOk = 0;
constexpr uint64_t kMsNs = 1000000;

class AsioHostStart : public AsioFixture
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

    // A host with the driver created and initialised (a new one each call, the last one kept).
    Sim::AsioHost& NewHost()
    {
        host_.reset();
        host_ = std::make_unique<Sim::AsioHost>(Process64());
        EXPECT_EQ(host_->RegisterServer(AsioDriverPath()), 0);
        EXPECT_EQ(host_->Create("TALO-STATION"), 0);
        EXPECT_EQ(host_->Init(), 1);
        return *host_;
    }

    // The panel's write of the driver settings, with one change made to the block it read.
    void WriteSettings(void (*change)(UnitSettingsBlock&))
    {
        SettingsRequest request{};
        ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_SETTINGS_GET, &request, sizeof(request),
                              sizeof(request))
                        .ok);
        change(request.settings);
        ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_SETTINGS_SET, &request, sizeof(request),
                              sizeof(request))
                        .ok);
    }

    std::unique_ptr<Sim::AsioHost> host_;
};

// Set rate, create buffers, start, back to back, as a host does after a project load, each time
// after the settings were written with no host there (the panel applying its settings). In the
// parallel schedules the driver's status handler ran between these calls and took the stale
// settings-changed flag for news: the start was refused, or the host was asked for a reset
// (in most of twelve starts).
TEST_F(AsioHostStart, ASettingsWriteBeforeTheHostCameNeitherRefusesTheStartNorAsksForAReset)
{
    StartUnits(1);
    // Twelve starts: which of the host's calls the status handler meets depends on timing.
    for (int round = 0; round < 12; ++round) {
        uint32_t rate = round % 2 == 0 ? 48000 : 44100;
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        SetAsioSettings(false);
        Sim::AsioHost& host = NewHost();
        ASSERT_EQ(host.SetSampleRate(rate), kAsioOk);
        ASSERT_EQ(host.CreateBuffers(256), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        RunFor(Sim::kSecond);
        EXPECT_EQ(host.ResetRequests(), 0u);
        EXPECT_GE(host.Switches(), rate / 256 - 3);
        EXPECT_EQ(host.MissedSwitches(), 0u);
        host.Close();
    }
}

struct SettingsChangeCase
{
    const char* name;
    void (*change)(UnitSettingsBlock&);
    uint64_t resets;
};

class AsioHostSettingsChange : public AsioHostStart, public ::testing::WithParamInterface<SettingsChangeCase>
{
};

// The panel writes the settings while the host streams: a change of what the host's buffers were
// made with asks for a reset; any other change leaves the host streaming.
TEST_P(AsioHostSettingsChange, AResetIsAskedForOnlyWhenTheChangeConcernsTheBuffers)
{
    const SettingsChangeCase& c = GetParam();
    StartUnits(1);
    SetAsioSettings(false);
    Sim::AsioHost& host = NewHost();
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(200 * Sim::kMillisecond);
    WriteSettings(c.change);
    uint64_t before = host.Switches();
    RunFor(Sim::kSecond);
    EXPECT_EQ(host.ResetRequests(), c.resets);
    EXPECT_GE(host.Switches(), before + 44100 / 256 - 2);
    EXPECT_EQ(host.MissedSwitches(), 0u);
    EXPECT_EQ(host.Stop(), kAsioOk);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AsioHostSettingsChange,
    ::testing::Values(SettingsChangeCase{"DirectMonitoring",
                                         [](UnitSettingsBlock& s) { s.asioMonitor = 1 - s.asioMonitor; }, 0},
                      SettingsChangeCase{"WaveRateFollowing",
                                         [](UnitSettingsBlock& s) { s.fsSyncOff = 1 - s.fsSyncOff; }, 0},
                      SettingsChangeCase{"BufferSizeIndex", [](UnitSettingsBlock& s) { s.bufSize2 = 4; }, 1},
                      SettingsChangeCase{"SampleSize", [](UnitSettingsBlock& s) { s.asio32BitSamples = 0; },
                                         1},
                      SettingsChangeCase{"LowLatencyMode", [](UnitSettingsBlock& s) { s.asioLL2 = 1; }, 1}),
    [](const ::testing::TestParamInfo<SettingsChangeCase>& info) { return std::string(info.param.name); });

// One thread at a time, seeded: the host stays at 44100 Hz, creates its buffers and starts; 20 ms
// later another process stores a session rate. The units keep running at the host's rate, so the
// host is not disturbed, and the settings written before it came stay old news.
class AsioHostStartSeeds : public AsioHostStart, public ::testing::WithParamInterface<uint64_t>
{
protected:
    Sim::PnpMachineOptions MachineOptions() const override
    {
        Sim::PnpMachineOptions options;
        options.schedule = Sim::Schedule::Deterministic;
        options.seed = GetParam();
        return options;
    }
};

TEST_P(AsioHostStartSeeds, ARateStoredByAnotherProcessDoesNotResetTheHost)
{
    StartUnits(1);
    SetAsioSettings(false);
    Sim::AsioHost& host = NewHost();
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(20 * Sim::kMillisecond);
    RateRequest stored{0, 48000, 1};
    ASSERT_TRUE(UserIoctl(Process32(), units_[0]->number, IOCTL_ASIO_SET_SAMPLE_RATE, &stored, sizeof(stored),
                          sizeof(stored))
                    .ok);
    RunFor(Sim::kSecond);
    EXPECT_EQ(host.ResetRequests(), 0u);
    EXPECT_GE(host.Switches(), 44100u / 256 - 3);
    EXPECT_EQ(host.MissedSwitches(), 0u);
    EXPECT_EQ(host.Stop(), kAsioOk);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AsioHostStartSeeds, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

struct StampCase
{
    uint32_t rate;
    uint32_t bufSize2;
    bool lowLatency;
    LONG frames; // the size the driver offers for them
};

class AsioHostStamps : public AsioHostStart, public ::testing::WithParamInterface<StampCase>
{
};

// The time stamps of the first virtual second of a session, as a host takes them at each switch
// (getSamplePosition): none goes back (the first period boundary was stamped before the start
// when the input lead put it there), and after the first boundary each advances with its switch:
// no step beyond a period and two of the stamp clock's milliseconds, and no stamp standing still
// across switches more than 2 ms apart (the clock stood still for up to 15.6 ms when the fine
// timer resolution was taken only at the start). The host readies its engine for 20 ms between createBuffers
// and start.
TEST_P(AsioHostStamps, StampsNeverGoBackAndAdvanceWithTheirSwitches)
{
    const StampCase& c = GetParam();
    StartUnits(1);
    SetAsioSettings(c.lowLatency, c.bufSize2);
    SetRate(c.rate);
    Sim::AsioHost& host = NewHost();
    std::mutex lock;
    std::vector<uint64_t> stamps;
    host.SetSwitchHook([&](const Sim::AsioHost::Switch&) {
        uint64_t samples = 0;
        uint64_t stamp = 0;
        host.SamplePosition(&samples, &stamp);
        std::lock_guard<std::mutex> guard(lock);
        stamps.push_back(stamp);
    });
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.BufferFrames(), c.frames);
    RunFor(20 * Sim::kMillisecond);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(Sim::kSecond);
    ASSERT_EQ(host.Stop(), kAsioOk);
    EXPECT_EQ(host.MissedSwitches(), 0u);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(stamps.size(), size_t(c.rate / uint32_t(c.frames) / 2));
    uint64_t period = uint64_t(c.frames) * 1000000000ull / c.rate;
    // Stamps are whole milliseconds: switches more than 2 ms apart have different stamps.
    size_t apart = size_t(1 + 2 * kMsNs / period);
    for (size_t k = 1; k < stamps.size(); ++k) {
        SCOPED_TRACE("switch " + std::to_string(k));
        ASSERT_GE(stamps[k], stamps[k - 1]) << "back by " << (stamps[k - 1] - stamps[k]) / 1000 << " us";
        if (k >= 2) {
            EXPECT_LE(stamps[k] - stamps[k - 1], period + 2 * kMsNs);
        }
        if (k >= 1 + apart) {
            EXPECT_GT(stamps[k], stamps[k - apart]) << "standing still";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, AsioHostStamps,
                         ::testing::Values(StampCase{44100, 0, false, 48}, StampCase{48000, 5, false, 256},
                                           StampCase{44100, 0, true, 32}, StampCase{96000, 5, true, 512}),
                         [](const ::testing::TestParamInfo<StampCase>& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.frames) +
                                    (info.param.lowLatency ? "_lowLatency" : "_normal");
                         });

} // namespace
} // namespace AsioTest
