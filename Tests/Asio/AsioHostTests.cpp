// An ASIO host on the whole machine: it finds the registered driver, creates it through COM and
// streams through one or two units, in normal and in low-latency mode. The device's counting
// pattern reaches the host's input buffers bit-exact, the counting pattern the host writes plays
// bit-exact on the device's outputs, no buffer switch is missed, a second host is refused while
// the first one streams, a unit unplugged mid-stream is told to the host as a reset request and
// leaves the driver answering, and the host's bad calls are answered with ASIO errors.
#include "Tests/Asio/AsioHostSession.h"
#include "Tests/Asio/AsioStreamCheck.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace AsioTest {
namespace {

constexpr LONG kAsioOk = 0;
constexpr LONG kNotPresent = -1000;
constexpr LONG kInvalidMode = -997;
// asioMessage selector of a reset request, as the host records it.
constexpr LONG kAsioResetRequestSelector = 3;

// The switch count a period of virtual time gives, and what the test runs by default.
uint64_t HostSessionSeconds()
{
    const char* text = std::getenv("ASIO_SESSION_SECONDS");
    if (text != nullptr) {
        return std::strtoull(text, nullptr, 10);
    }
    return Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 20 : 600;
}

// Every input channel's counting pattern, checked at each switch the host sees; every output
// gets its own counting pattern, written at each switch and checked as the device plays it.
struct StreamChecks
{
    explicit StreamChecks(unsigned units) : played(units)
    {
        for (unsigned u = 0; u < units; ++u) {
            for (ULONG c = 0; c < kAsioInputRings; ++c) {
                inputs.emplace_back(c);
            }
            for (ULONG o = 0; o < Sim::kTaloOutputs; ++o) {
                played[u][o] = CountingCheck(o);
            }
        }
        written.resize(units * Sim::kTaloOutputs, 0);
    }

    void Switch(const Sim::AsioHost::Switch& view)
    {
        std::lock_guard<std::mutex> guard(lock);
        sixteenBit = view.sampleBytes == 2;
        for (size_t i = 0; i < view.inputs.size() && i < inputs.size(); ++i) {
            for (LONG f = 0; f < view.frames; ++f) {
                inputs[i].Sample(RingSample(view.inputs[i], ULONG(f), view.sampleBytes), sixteenBit);
            }
        }
        for (size_t i = 0; i < view.outputs.size() && i < written.size(); ++i) {
            ULONG channel = ULONG(i % Sim::kTaloOutputs);
            for (LONG f = 0; f < view.frames; ++f) {
                PutRingSample(view.outputs[i], ULONG(f), view.sampleBytes,
                              Sim::TaloCountingSample(channel, ++written[i]));
            }
        }
    }

    // What unit u plays, packet by packet (the device's thread).
    void Played(unsigned u, ULONG frames, ULONG channels, const int32_t* samples)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (ULONG f = 0; f < frames; ++f) {
            for (ULONG o = 0; o < std::min<ULONG>(channels, Sim::kTaloOutputs); ++o) {
                played[u][o].Sample(samples[f * channels + o], sixteenBit);
            }
        }
    }

    std::mutex lock;
    bool sixteenBit = false;
    std::vector<CountingCheck> inputs;
    std::vector<std::array<CountingCheck, Sim::kTaloOutputs>> played;
    std::vector<uint64_t> written;
};

struct HostCase
{
    const char* name;
    unsigned units;     // units plugged in
    bool lowLatency;    // the units' ASIO mode
    unsigned streaming; // units the driver streams: low-latency mode takes the master alone
};

// Another thread of the host's process asks the driver what hosts ask while they stream (the
// position, channels, sizes, rate, latencies and channel names), every few milliseconds until
// the asker ends.
class HostAsker
{
public:
    HostAsker(Sim::Process& process, Sim::AsioHost* host) : process_(process), host_(host)
    {
        if (host_ != nullptr) {
            Sim::ProcessScope scope(process_);
            thread_ = CreateThread(nullptr, 0, Ask, this, 0, nullptr);
            EXPECT_NE(thread_, nullptr);
        }
    }
    ~HostAsker()
    {
        if (thread_ != nullptr) {
            Sim::ProcessScope scope(process_);
            InterlockedExchange(&stop_, 1);
            EXPECT_EQ(WaitForSingleObject(thread_, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread_);
            EXPECT_GT(rounds_, 0);
        }
    }
    HostAsker(const HostAsker&) = delete;
    HostAsker& operator=(const HostAsker&) = delete;

private:
    static DWORD WINAPI Ask(LPVOID context)
    {
        auto* asker = static_cast<HostAsker*>(context);
        while (InterlockedCompareExchange(&asker->stop_, 0, 0) == 0) {
            uint64_t samples = 0;
            uint64_t stamp = 0;
            asker->host_->SamplePosition(&samples, &stamp);
            Sim::AsioHost::Report report;
            asker->host_->Query(&report);
            InterlockedIncrement(&asker->rounds_);
            Sleep(3);
        }
        return 0;
    }

    Sim::Process& process_;
    Sim::AsioHost* host_;
    HANDLE thread_ = nullptr;
    volatile LONG stop_ = 0;
    volatile LONG rounds_ = 0;
};

class AsioHostStreaming : public AsioHostSession, public ::testing::WithParamInterface<HostCase>
{
protected:
    // Streams for `seconds` of virtual time, with another host thread asking meanwhile when
    // `asking`: both directions bit-exact, no switch missed, no reset asked.
    void StreamSession(uint64_t seconds, bool asking)
    {
        const HostCase& param = GetParam();
        StartUnits(param.units);
        SetAsioSettings(param.lowLatency);
        StreamChecks checks(param.streaming);
        for (unsigned u = 0; u < param.units; ++u) {
            Analog(u).SetAllGenerators(Sim::TaloGeneratorSettings::Counting());
            Analog(u).SetPlaybackTap(
                [&checks, u, &param](uint64_t, ULONG frames, ULONG channels, const int32_t* samples) {
                    if (u < param.streaming) {
                        checks.Played(u, frames, channels, samples);
                    }
                });
        }
        Sim::AsioHost& host = ReadyHost(HostProcess());

        Sim::AsioHost::Report report;
        ASSERT_EQ(host.Query(&report), kAsioOk);
        EXPECT_EQ(report.driverName, "TALO-STATION");
        EXPECT_EQ(report.inputs, LONG(6 * param.streaming));
        EXPECT_EQ(report.outputs, LONG(4 * param.streaming));
        EXPECT_EQ(report.sampleRate, 44100.0);
        EXPECT_GT(report.preferredSize, 0);
        EXPECT_GT(report.inputLatency, report.preferredSize - 1);

        host.SetSwitchHook([&checks](const Sim::AsioHost::Switch& view) { checks.Switch(view); });
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        {
            HostAsker asker(HostProcess(), asking ? &host : nullptr);
            RunFor(seconds * Sim::kSecond);
        }
        EXPECT_EQ(host.Stop(), kAsioOk);
        for (unsigned u = 0; u < param.units; ++u) {
            Analog(u).SetPlaybackTap(nullptr);
        }
        uint64_t expected = seconds * 44100 / uint64_t(report.preferredSize);
        // Low-latency mode runs its rings once capture and output started after the first clock
        // sync: a few periods more go by before the first switch.
        uint64_t startup = param.lowLatency ? 3 : 0;
        EXPECT_GE(host.Switches() + 2 + startup, expected);
        EXPECT_LE(host.Switches(), expected + 2);
        EXPECT_EQ(host.MissedSwitches(), 0u);
        EXPECT_EQ(host.ResetRequests(), 0u);
        for (size_t i = 0; i < checks.inputs.size(); ++i) {
            EXPECT_TRUE(checks.inputs[i].Started()) << "input " << i;
            EXPECT_EQ(checks.inputs[i].Faults(), 0u)
                << "input " << i << ": " << checks.inputs[i].FirstFault();
        }
        for (unsigned u = 0; u < param.streaming; ++u) {
            for (ULONG o = 0; o < Sim::kTaloOutputs; ++o) {
                EXPECT_TRUE(checks.played[u][o].Started()) << "unit " << u + 1 << " output " << o;
                EXPECT_EQ(checks.played[u][o].Faults(), 0u)
                    << "unit " << u + 1 << " output " << o << ": " << checks.played[u][o].FirstFault();
            }
            Sim::TaloPlaybackCounters playback = Analog(u).PlaybackCounters();
            EXPECT_EQ(playback.overruns, 0u) << "unit " << u + 1;
            EXPECT_EQ(playback.dirtyContainers, 0u) << "unit " << u + 1;
        }
        EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
        EXPECT_EQ(host.Release(), 0u);
    }
};

class AsioHostWholeSession : public AsioHostStreaming
{
};

TEST_P(AsioHostWholeSession, StreamsBitExactBothWaysWithoutAMissedSwitch)
{
    StreamSession(HostSessionSeconds(), false);
}

INSTANTIATE_TEST_SUITE_P(Units, AsioHostWholeSession,
                         ::testing::Values(HostCase{"OneUnit", 1, false, 1},
                                           HostCase{"TwoUnits", 2, false, 2},
                                           HostCase{"OneUnitLowLatency", 1, true, 1},
                                           // The master in low-latency mode opens no other unit.
                                           HostCase{"TwoUnitsLowLatencyStreamTheMaster", 2, true, 1}),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                             return std::string(info.param.name);
                         });

// The same sessions in the parallel schedule (under ThreadSanitizer in the test command's
// concurrency run), with a second host thread asking the driver while it streams.
class AsioHostConcurrency : public AsioHostStreaming
{
};

TEST_P(AsioHostConcurrency, StreamsBitExactWhileAnotherHostThreadAsks)
{
    StreamSession(10, true);
}

INSTANTIATE_TEST_SUITE_P(Units, AsioHostConcurrency,
                         ::testing::Values(HostCase{"OneUnit", 1, false, 1},
                                           HostCase{"TwoUnits", 2, false, 2},
                                           HostCase{"OneUnitLowLatency", 1, true, 1},
                                           HostCase{"TwoUnitsLowLatencyStreamTheMaster", 2, true, 1}),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                             return std::string(info.param.name);
                         });

// A host that starts and stops again and again while another of its threads asks for the
// position (parallel schedule, under ThreadSanitizer in the test command's concurrency run): each
// start sets the position and its time under the lock that the position's readers take.
class AsioHostRestartConcurrency : public AsioHostSession
{
};

TEST_F(AsioHostRestartConcurrency, RestartsWhileAnotherHostThreadAsksForThePosition)
{
    StartUnits(1);
    SetAsioSettings(false);
    Sim::AsioHost& host = ReadyHost(HostProcess());
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    {
        HostAsker asker(HostProcess(), &host);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(host.Start(), kAsioOk);
            RunFor(20 * Sim::kMillisecond);
            EXPECT_EQ(host.Stop(), kAsioOk);
        }
    }
    EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
    EXPECT_EQ(host.Release(), 0u);
}

struct SampleSizeCase
{
    const char* name;
    uint32_t from; // "32-bit samples" when the host creates the driver
    uint32_t to;   // when it makes its buffers
};

class AsioHostSampleSize : public AsioHostSession, public ::testing::WithParamInterface<SampleSizeCase>
{
protected:
    // The driver settings' write as the panel makes it (read, changed, written).
    void WriteSampleSize(uint32_t samples32)
    {
        SettingsRequest request{};
        ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_SETTINGS_GET, &request, sizeof(request),
                              sizeof(request))
                        .ok);
        request.settings.asio32BitSamples = samples32;
        ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_SETTINGS_SET, &request, sizeof(request),
                              sizeof(request))
                        .ok);
        RunFor(200 * Sim::kMillisecond);
    }
};

// The user switches "32-bit samples" in the panel after the host created the driver and looked at
// its channels, and before the host makes its buffers (reading the channels' type again, as it
// does there): the buffers and the type follow the size the kernel driver lays its rings out
// with, and both directions are bit-exact.
TEST_P(AsioHostSampleSize, ASizeSwitchedBeforeTheBuffersIsTheOneTheyAreMadeWith)
{
    const SampleSizeCase& c = GetParam();
    constexpr LONG kInt16 = 16; // ASIOSTInt16LSB
    constexpr LONG kInt32 = 18; // ASIOSTInt32LSB
    StartUnits(1);
    SetAsioSettings(false);
    WriteSampleSize(c.from);
    StreamChecks checks(1);
    Analog(0).SetAllGenerators(Sim::TaloGeneratorSettings::Counting());
    Analog(0).SetPlaybackTap([&checks](uint64_t, ULONG frames, ULONG channels, const int32_t* samples) {
        checks.Played(0, frames, channels, samples);
    });
    Sim::AsioHost& host = ReadyHost(HostProcess());
    Sim::AsioHost::Report report;
    ASSERT_EQ(host.Query(&report), kAsioOk);
    EXPECT_EQ(report.sampleType, c.from != 0 ? kInt32 : kInt16);

    WriteSampleSize(c.to);
    host.SetSwitchHook([&checks](const Sim::AsioHost::Switch& view) { checks.Switch(view); });
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Query(&report), kAsioOk);
    EXPECT_EQ(report.sampleType, c.to != 0 ? kInt32 : kInt16);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(2 * Sim::kSecond);
    EXPECT_EQ(host.Stop(), kAsioOk);
    Analog(0).SetPlaybackTap(nullptr);
    EXPECT_EQ(host.ResetRequests(), 0u);
    EXPECT_EQ(host.MissedSwitches(), 0u);
    EXPECT_EQ(checks.sixteenBit, c.to == 0);
    for (size_t i = 0; i < checks.inputs.size(); ++i) {
        EXPECT_TRUE(checks.inputs[i].Started()) << "input " << i;
        EXPECT_EQ(checks.inputs[i].Faults(), 0u) << "input " << i << ": " << checks.inputs[i].FirstFault();
    }
    for (ULONG o = 0; o < Sim::kTaloOutputs; ++o) {
        EXPECT_TRUE(checks.played[0][o].Started()) << "output " << o;
        EXPECT_EQ(checks.played[0][o].Faults(), 0u)
            << "output " << o << ": " << checks.played[0][o].FirstFault();
    }
    EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
    EXPECT_EQ(host.Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Switches, AsioHostSampleSize,
                         ::testing::Values(SampleSizeCase{"From32To16", 1, 0},
                                           SampleSizeCase{"From16To32", 0, 1}),
                         [](const ::testing::TestParamInfo<SampleSizeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(AsioHostSession, SecondHostIsRefusedWhileTheFirstStreams)
{
    StartUnits(1);
    SetAsioSettings(false);
    Sim::AsioHost& first = ReadyHost(HostProcess());
    ASSERT_EQ(first.CreateBuffers(), kAsioOk);
    ASSERT_EQ(first.Start(), kAsioOk);
    RunFor(Sim::kSecond);

    Sim::Process& other = Machine().CreateProcess("second-host.exe", kHost32);
    Sim::AsioHost& second = NewHost(other);
    ASSERT_EQ(second.Create("TALO-STATION"), 0);
    EXPECT_EQ(second.Init(), 0);
    Sim::AsioHost::Report report;
    EXPECT_EQ(second.Query(&report), kNotPresent);
    EXPECT_EQ(report.errorMessage, "Can not found a device. Please connect the device.");
    EXPECT_EQ(second.CreateBuffers(256), kNotPresent);
    second.Release();

    uint64_t before = first.Switches();
    RunFor(Sim::kSecond);
    EXPECT_GT(first.Switches(), before);
    EXPECT_EQ(first.MissedSwitches(), 0u);
}

struct UnplugCase
{
    const char* name;
    unsigned units;
    unsigned unplugged; // index of the unit pulled out
    bool switchesGoOn;  // a unit stays: the kernel driver's period event still arrives
};

class AsioHostUnplug : public AsioHostSession, public ::testing::WithParamInterface<UnplugCase>
{
protected:
    // A unit pulled out while the host streams: the driver asks the host for a reset (once), and
    // answers every later call; the session ends in order.
    // With `asking`, another host thread asks the driver while the unit goes.
    void UnplugSession(bool asking)
    {
        const UnplugCase& param = GetParam();
        StartUnits(param.units);
        SetAsioSettings(false);
        Sim::AsioHost& host = ReadyHost(HostProcess());
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        RunFor(Sim::kSecond);
        EXPECT_EQ(host.ResetRequests(), 0u);
        {
            HostAsker asker(HostProcess(), asking ? &host : nullptr);
            UnplugUnit(*units_[param.unplugged]->pnp);
            RunFor(Sim::kSecond);
        }
        EXPECT_EQ(host.ResetRequests(), 1u);
        std::vector<LONG> messages = host.Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), LONG(kAsioResetRequestSelector)),
                  messages.end());
        uint64_t after = host.Switches();
        RunFor(Sim::kSecond);
        if (param.switchesGoOn) {
            EXPECT_GT(host.Switches(), after);
            EXPECT_EQ(host.MissedSwitches(), 0u);
        } else {
            EXPECT_EQ(host.Switches(), after); // no unit left to raise the period event
        }
        // The driver survives: its operations answer, a restart waits for the host's reset, and the
        // session ends in order.
        Sim::AsioHost::Report report;
        EXPECT_EQ(host.Query(&report), kAsioOk);
        EXPECT_EQ(host.Start(), kInvalidMode);
        EXPECT_EQ(host.Stop(), kAsioOk);
        EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
        EXPECT_EQ(host.ResetRequests(), 2u); // the refused start asked again
        EXPECT_EQ(host.Release(), 0u);
        if (param.units > 1) {
            // The host's reset: the driver made anew finds the unit that is left and streams it.
            ASSERT_EQ(host.Create("TALO-STATION"), 0);
            ASSERT_EQ(host.Init(), 1);
            ASSERT_EQ(host.Query(&report), kAsioOk);
            EXPECT_EQ(report.inputs, 6);
            EXPECT_EQ(report.outputs, 4);
            ASSERT_EQ(host.CreateBuffers(), kAsioOk);
            ASSERT_EQ(host.Start(), kAsioOk);
            uint64_t again = host.Switches();
            RunFor(Sim::kSecond);
            EXPECT_GE(host.Switches(), again + 44100 / uint64_t(report.preferredSize) - 2);
            EXPECT_EQ(host.Stop(), kAsioOk);
        }
    }
};

TEST_P(AsioHostUnplug, HostIsAskedForAResetAndTheDriverSurvives)
{
    UnplugSession(false);
}

INSTANTIATE_TEST_SUITE_P(Units, AsioHostUnplug,
                         ::testing::Values(UnplugCase{"TheOnlyUnit", 1, 0, false},
                                           // The period event is the session's: the other unit
                                           // raises it on, under the slot that became master.
                                           UnplugCase{"TheMasterOfTwo", 2, 0, true},
                                           UnplugCase{"TheSecondOfTwo", 2, 1, true}),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) {
                             return std::string(info.param.name);
                         });

// The unit goes while another host thread's requests are on its handle (parallel schedule,
// ThreadSanitizer): the only unit, and the second of two.
class AsioHostUnplugConcurrency : public AsioHostUnplug
{
};

TEST_P(AsioHostUnplugConcurrency, HostIsAskedForAResetWhileAnotherHostThreadAsks)
{
    UnplugSession(true);
}

INSTANTIATE_TEST_SUITE_P(Units, AsioHostUnplugConcurrency,
                         ::testing::Values(UnplugCase{"TheOnlyUnit", 1, 0, false},
                                           UnplugCase{"TheSecondOfTwo", 2, 1, true}),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) {
                             return std::string(info.param.name);
                         });

struct RebalanceCase
{
    const char* name;
    unsigned rebalanced; // index of the unit Plug and Play stops and starts again
    bool buffers;        // the host made its buffers before the rebalance
};

class AsioHostRebalance : public AsioHostSession, public ::testing::WithParamInterface<RebalanceCase>
{
};

// A two-unit session that is registered but not started when one of its units is rebalanced:
// the unit comes back under another number while the driver holds the old one's handle, whose
// requests are refused from the stop on. The host is asked for a reset, at once when it made its
// buffers (its callbacks came with them), else at its start; the start is refused, so the host
// never streams a session that lost a unit's channels. The driver made anew serves both units.
TEST_P(AsioHostRebalance, TheHostIsAskedForAResetAndNeverStreamsWithoutTheUnit)
{
    const RebalanceCase& param = GetParam();
    StartUnits(2);
    SetAsioSettings(false);
    Sim::AsioHost& host = ReadyHost(HostProcess());
    Sim::AsioHost::Report report;
    ASSERT_EQ(host.Query(&report), kAsioOk);
    ASSERT_EQ(report.inputs, 12);
    if (param.buffers) {
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    }
    ASSERT_EQ(Manager().Rebalance(*units_[param.rebalanced]->pnp->unit), STATUS_SUCCESS);
    RunFor(Sim::kSecond);
    ASSERT_NE(Adapter(*units_[param.rebalanced]->pnp), nullptr);
    EXPECT_EQ(host.ResetRequests(), param.buffers ? 1u : 0u);

    if (!param.buffers) {
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    }
    EXPECT_EQ(host.Start(), kInvalidMode);
    EXPECT_GE(host.ResetRequests(), 1u);
    RunFor(Sim::kSecond);
    EXPECT_EQ(host.Switches(), 0u);
    EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
    EXPECT_EQ(host.Release(), 0u);

    ASSERT_EQ(host.Create("TALO-STATION"), 0);
    ASSERT_EQ(host.Init(), 1);
    ASSERT_EQ(host.Query(&report), kAsioOk);
    EXPECT_EQ(report.inputs, 12);
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(Sim::kSecond);
    EXPECT_GT(host.Switches(), 0u);
    EXPECT_EQ(host.Stop(), kAsioOk);
}

INSTANTIATE_TEST_SUITE_P(Units, AsioHostRebalance,
                         ::testing::Values(RebalanceCase{"TheSecondWithoutBuffers", 1, false},
                                           RebalanceCase{"TheMasterWithoutBuffers", 0, false},
                                           RebalanceCase{"TheSecondWithBuffers", 1, true}),
                         [](const ::testing::TestParamInfo<RebalanceCase>& info) {
                             return std::string(info.param.name);
                         });

// After the only unit was pulled out, a unit plugged in again serves a new host: the host's
// unregister cannot reach the unit that went, so the kernel driver forgets the session's status
// event when the client's last unit goes (else every later master registration is refused and
// the new host sees no device). With two units the driver hands the status registration to the
// unit that stays, which frees it.
TEST_F(AsioHostSession, AUnitPluggedInAgainAfterTheOnlyOneWentServesANewHost)
{
    StartUnits(1);
    SetAsioSettings(false);
    Sim::AsioHost& host = ReadyHost(HostProcess());
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(Sim::kSecond);
    UnplugUnit(*units_[0]->pnp);
    RunFor(Sim::kSecond);
    host.Close();
    StartUnits(1);
    SetAsioSettings(false);
    ASSERT_EQ(host.Create("TALO-STATION"), 0);
    EXPECT_EQ(host.Init(), 1);
}

TEST_F(AsioHostSession, CallsOutOfOrderAreAnsweredWithErrors)
{
    StartUnits(1);
    SetAsioSettings(false);
    Sim::AsioHost& host = ReadyHost(HostProcess());
    EXPECT_EQ(host.Start(), kInvalidMode);          // no buffers
    EXPECT_EQ(host.Stop(), kInvalidMode);           // no buffers
    EXPECT_EQ(host.DisposeBuffers(), kInvalidMode); // no buffers
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    EXPECT_EQ(host.CreateBuffers(), kInvalidMode); // twice
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(Sim::kSecond / 2);
    // Release without stop: the driver stops and disposes itself.
    EXPECT_EQ(host.Release(), 0u);
    RunFor(Sim::kSecond / 2);
}

} // namespace
} // namespace AsioTest
