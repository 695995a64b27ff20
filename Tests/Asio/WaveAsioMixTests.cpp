// A wave stream and an ASIO session on one unit, on the whole machine: the audio engine client
// renders through the first wave filter while an ASIO host plays its own outputs. The device
// plays their sum, clipped as the playback path clips; the wave capture pin and the host's inputs
// both record the device's inputs. While both run, neither the panel nor the host nor the device
// itself moves the rate, and a pin keeps its format; once the wave pins are closed the host's
// rate change moves the device at once and the filters when the session's stream leaves (unless
// the sync switch keeps them), and the client then streams on the filters of the new rate beside
// the host. A host that starts while the unit sleeps joins the wave stream's engine at the wake.
#include "Tests/Asio/AsioFixture.h"
#include "Tests/Asio/AsioStreamCheck.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"
#include "Sim/Clients/AudioEngineClient.h"
#include "Sim/Device/TaloAnalog.h"
#include "Sim/Device/TaloStation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace AsioTest {
namespace {

constexpr LONG kAsioOk = 0;
constexpr LONG kAsioNoClock = -995;
constexpr ULONG kRate = 48000;
constexpr ULONG kOtherRate = 96000;
constexpr ULONG kRenderPin = 1;
constexpr ULONG kCapturePin = 2;
constexpr uint64_t kMs = Sim::kMillisecond;

int32_t Clip(int64_t sum)
{
    return int32_t(std::clamp<int64_t>(sum, Sim::kTaloSampleMin, Sim::kTaloSampleMax));
}

// What the wave stream renders on its two channels (outputs 1-2): a constant, or a counting
// pattern that names the frame in the low 16 bits and the channel above them.
struct WaveSignal
{
    bool counting;
    int32_t level;

    int32_t Sample(uint64_t frame, ULONG channel) const
    {
        return counting ? int32_t(((frame + 1) & 0xFFFF) | (channel << 16)) : level;
    }
};

// The device's outputs against the mix: outputs 1-2 carry the wave stream plus the host's
// level, outputs 3-4 the host's level alone. Runs under the kernel's lock.
struct MixCheck
{
    WaveSignal wave;
    int32_t hostLevel;
    bool started = false;
    uint64_t n = 0;
    uint64_t mixErrors = 0;
    uint64_t hostOnlyErrors = 0;

    void Packet(ULONG frames, ULONG width, const int32_t* samples)
    {
        for (ULONG f = 0; f < frames; ++f) {
            const int32_t* frame = samples + size_t(f) * width;
            for (ULONG out = 2; out < width && out < 4; ++out) {
                hostOnlyErrors += frame[out] != hostLevel ? 1 : 0;
            }
            // Before the wave stream's first frame the first outputs carry the host alone.
            if (!started && frame[0] == hostLevel && frame[1] == hostLevel) {
                continue;
            }
            started = true;
            for (ULONG ch = 0; ch < 2; ++ch) {
                mixErrors += frame[ch] != Clip(int64_t(wave.Sample(n, ch)) + hostLevel) ? 1 : 0;
            }
            ++n;
        }
    }
};

// The host's side of a switch: every output gets the level; the inputs are checked for the
// device's counting pattern.
struct HostSide
{
    explicit HostSide(int32_t outputLevel) : level(outputLevel)
    {
        for (ULONG c = 0; c < 6; ++c) {
            inputs.emplace_back(c);
        }
    }

    void Switch(const Sim::AsioHost::Switch& view)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < view.inputs.size() && i < inputs.size(); ++i) {
            for (LONG f = 0; f < view.frames; ++f) {
                inputs[i].Sample(RingSample(view.inputs[i], ULONG(f), view.sampleBytes),
                                 view.sampleBytes == 2);
            }
        }
        for (BYTE* output : view.outputs) {
            for (LONG f = 0; f < view.frames; ++f) {
                PutRingSample(output, ULONG(f), view.sampleBytes, level);
            }
        }
    }

    int32_t level;
    std::mutex lock;
    std::vector<CountingCheck> inputs;
};

// Faults of a wave capture of channels `firstInput`..+1 in 24-in-32 containers: each frame must
// carry both channels' counting sample of one device frame, the frame after the previous one.
uint64_t WaveCaptureFaults(const std::vector<uint8_t>& bytes, ULONG firstInput, uint64_t* frames)
{
    uint64_t faults = 0;
    std::optional<uint32_t> previous;
    *frames = bytes.size() / 8;
    for (uint64_t f = 0; f < *frames; ++f) {
        uint32_t frame = 0;
        for (ULONG ch = 0; ch < 2; ++ch) {
            uint32_t container = 0;
            std::memcpy(&container, &bytes[f * 8 + ch * 4], 4);
            int32_t sample = int32_t(container) >> 8;
            faults += (container & 0xFF) != 0 || Sim::TaloCountingChannel(sample) != firstInput + ch ? 1 : 0;
            if (ch == 0) {
                frame = Sim::TaloCountingFrame(sample);
            } else {
                faults += Sim::TaloCountingFrame(sample) != frame ? 1 : 0;
            }
        }
        faults += previous && frame != ((*previous + 1) & Sim::kTaloCountingFrameMask) ? 1 : 0;
        previous = frame;
    }
    return faults;
}

class WaveAsioMix : public AsioFixture
{
protected:
    void SetUp() override
    {
        AsioFixture::SetUp();
        Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
        Platform::InstallLinkedModule(AsioDriverModule());
        StartUnits(1);
        SetAsioSettings(false);
        ASSERT_TRUE(SetPanelRate(kRate));
        Station().Analog().SetAllGenerators(Sim::TaloGeneratorSettings::Counting());
    }

    void TearDown() override
    {
        Station().Analog().SetPlaybackTap({});
        wave_.reset();
        if (host_ != nullptr) {
            host_->Close();
            host_.reset();
        }
        sides_.clear();
        AsioFixture::TearDown();
    }

    Sim::TaloStation& Station() { return *units_[0]->pnp->station; }

    bool SetPanelRate(ULONG rate)
    {
        ValueBlock block = {0, rate};
        return UserIoctl(Process64(), units_[0]->number, IOCTL_CLOCK_SET_RATE, &block, sizeof(block),
                         sizeof(block))
            .ok;
    }

    void SetSyncOff(ULONG value)
    {
        SettingsRequest request{};
        ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_SETTINGS_GET, &request, sizeof(request),
                              sizeof(request))
                        .ok);
        request.settings.fsSyncOff = value;
        ASSERT_TRUE(UserIoctl(Process64(), units_[0]->number, IOCTL_SETTINGS_SET, &request, sizeof(request),
                              sizeof(request))
                        .ok);
        RunFor(200 * kMs);
    }

    std::vector<std::u16string> FilterPaths()
    {
        return Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*units_[0]->pnp), KSCATEGORY_AUDIO);
    }

    // The audio engine, in a process of its own, on the filter of that reference string.
    Sim::AudioEngineClient& OpenWave(const std::u16string& name)
    {
        if (engineProcess_ == nullptr) {
            engineProcess_ = &Machine().CreateProcess("audioengine.exe", false);
        }
        wave_.reset();
        std::u16string path = Sim::AudioEngineClient::FindFilter(FilterPaths(), name);
        EXPECT_FALSE(path.empty()) << "no filter of that name";
        wave_ = std::make_unique<Sim::AudioEngineClient>(*engineProcess_, path);
        EXPECT_EQ(wave_->Error(), DWORD(ERROR_SUCCESS));
        return *wave_;
    }

    // A pin in the format the filter offers a client (24 valid bits in 32-bit containers).
    HANDLE OpenWavePin(ULONG pin, ULONG rate)
    {
        std::vector<uint8_t> format;
        EXPECT_EQ(wave_->Intersect(pin, Sim::AudioClientRange(rate), &format), DWORD(ERROR_SUCCESS));
        HANDLE handle = nullptr;
        EXPECT_EQ(wave_->OpenPin(pin, format, &handle), DWORD(ERROR_SUCCESS));
        return handle;
    }

    // Renders the signal from its frame 0 on the pin, in 24-in-32 stereo frames.
    void StartWaveRender(HANDLE pin, WaveSignal signal)
    {
        auto frame = std::make_shared<uint64_t>(0);
        ASSERT_EQ(wave_->StartRender(pin,
                                     [frame, signal](uint8_t* data, size_t bytes) {
                                         for (size_t at = 0; at + 8 <= bytes; at += 8, ++*frame) {
                                             for (ULONG ch = 0; ch < 2; ++ch) {
                                                 uint32_t container = uint32_t(signal.Sample(*frame, ch))
                                                                      << 8;
                                                 std::memcpy(data + at + 4 * ch, &container, 4);
                                             }
                                         }
                                     }),
                  DWORD(ERROR_SUCCESS));
    }

    // The host's side of the switches; it lives until the test's host is gone.
    HostSide& NewSide(int32_t outputLevel)
    {
        sides_.push_back(std::make_unique<HostSide>(outputLevel));
        return *sides_.back();
    }

    // An ASIO host of the unit with buffers for every channel, streaming with the hook.
    Sim::AsioHost& StartHost(HostSide& side)
    {
        host_ = std::make_unique<Sim::AsioHost>(Process64());
        EXPECT_EQ(host_->RegisterServer(AsioDriverPath()), 0);
        EXPECT_EQ(host_->Create("TALO-STATION"), 0);
        EXPECT_EQ(host_->Init(), 1);
        host_->SetSwitchHook([&side](const Sim::AsioHost::Switch& view) { side.Switch(view); });
        EXPECT_EQ(host_->CreateBuffers(), kAsioOk);
        EXPECT_EQ(host_->Start(), kAsioOk);
        return *host_;
    }

    double HostRate()
    {
        Sim::AsioHost::Report report;
        EXPECT_EQ(host_->Query(&report), kAsioOk);
        return report.sampleRate;
    }

    std::vector<std::unique_ptr<HostSide>> sides_;
    std::unique_ptr<Sim::AsioHost> host_;
    std::unique_ptr<Sim::AudioEngineClient> wave_;
    Sim::Process* engineProcess_ = nullptr;
};

TEST_F(WaveAsioMix, TheDevicePlaysTheClippedSumAndBothCapturesRecordTheInputs)
{
    struct Case
    {
        const char* name;
        WaveSignal wave;
        int32_t hostLevel;
    };
    const Case cases[] = {
        {"a counting pattern over the host's level", {true, 0}, 0x200000},
        {"a sum above full scale", {false, 0x600000}, 0x300000},
        {"a sum below negative full scale", {false, -0x600000}, -0x300000},
        {"the host silent", {true, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostSide& side = NewSide(c.hostLevel);
        Sim::AsioHost& host = StartHost(side);
        EXPECT_EQ(HostRate(), double(kRate));
        RunFor(300 * kMs);

        MixCheck check{c.wave, c.hostLevel};
        Station().Analog().SetPlaybackTap(
            [&check](uint64_t, ULONG frames, ULONG width, const int32_t* samples) {
                check.Packet(frames, width, samples);
            });
        uint64_t underrunsBefore = Station().Analog().PlaybackCounters().underruns;
        Sim::AudioEngineClient& wave = OpenWave(u"Wave1-1-2");
        HANDLE render = OpenWavePin(kRenderPin, kRate);
        HANDLE capture = OpenWavePin(kCapturePin, kRate);
        StartWaveRender(render, c.wave);
        ASSERT_EQ(wave.StartCapture(capture), DWORD(ERROR_SUCCESS));
        RunFor(Sim::kSecond);
        // The check ends before either side stops writing.
        Station().Analog().SetPlaybackTap({});
        wave.StopStreaming();
        Sim::AudioEngineClient::Counters counters = wave.GetCounters();
        std::vector<uint8_t> captured = wave.Captured();
        wave.ClosePin(render);
        wave.ClosePin(capture);
        RunFor(100 * kMs);
        EXPECT_EQ(host.Stop(), kAsioOk);

        EXPECT_TRUE(check.started);
        EXPECT_GT(check.n, uint64_t(kRate) * 9 / 10);
        EXPECT_EQ(check.mixErrors, 0u);
        EXPECT_EQ(check.hostOnlyErrors, 0u);
        EXPECT_EQ(Station().Analog().PlaybackCounters().underruns, underrunsBefore);
        EXPECT_EQ(counters.underruns, 0u);
        EXPECT_EQ(counters.backwards, 0u);
        uint64_t frames = 0;
        EXPECT_EQ(WaveCaptureFaults(captured, 0, &frames), 0u);
        EXPECT_GT(frames, uint64_t(kRate) * 9 / 10);
        EXPECT_EQ(host.MissedSwitches(), 0u);
        {
            std::lock_guard<std::mutex> guard(side.lock);
            for (size_t i = 0; i < side.inputs.size(); ++i) {
                EXPECT_TRUE(side.inputs[i].Started()) << "input " << i;
                EXPECT_EQ(side.inputs[i].Faults(), 0u)
                    << "input " << i << ": " << side.inputs[i].FirstFault();
            }
        }
        host_->Close();
        host_.reset();
        wave_.reset();
    }
}

// The device's outputs against the mix from wherever the check begins: outputs 1-2 carry the
// wave stream's counting pattern over the host's level, frame after frame, outputs 3-4 the host's
// level alone. Runs under the kernel's lock.
struct RunningMixCheck
{
    explicit RunningMixCheck(int32_t level) : hostLevel(level) {}

    int32_t hostLevel;
    std::optional<uint32_t> previous;
    uint64_t frames = 0;
    uint64_t faults = 0;

    void Packet(ULONG count, ULONG width, const int32_t* samples)
    {
        for (ULONG f = 0; f < count; ++f, ++frames) {
            const int32_t* frame = samples + size_t(f) * width;
            for (ULONG out = 2; out < width && out < 4; ++out) {
                faults += frame[out] != hostLevel ? 1 : 0;
            }
            uint32_t at = uint32_t(frame[0] - hostLevel) & 0xFFFF;
            for (ULONG ch = 0; ch < 2 && ch < width; ++ch) {
                faults += frame[ch] - hostLevel != int32_t(at | (ch << 16)) ? 1 : 0;
            }
            faults += previous && at != ((*previous + 1) & 0xFFFF) ? 1 : 0;
            previous = at;
        }
    }
};

// The machine goes to sleep while a wave stream holds the unit's engine, and the ASIO host starts
// while the unit is in D3 (processes run on until they are frozen): the session joins the
// suspended stream as any later client does, and starts with it at the wake. After the wake the
// switches come at the rate's pace with none missed and no reset request, the host's inputs carry
// the device's counting pattern bit-exact, and the device plays the host's level over the wave
// stream's counting pattern with no frame lost.
TEST_F(WaveAsioMix, AHostStartedWhileTheUnitSleepsRunsWithTheWaveStreamAfterTheWake)
{
    Sim::AudioEngineClient& wave = OpenWave(u"Wave1-1-2");
    HANDLE render = OpenWavePin(kRenderPin, kRate);
    StartWaveRender(render, {true, 0});
    RunFor(300 * kMs);
    HostSide& side = NewSide(0x100000);
    host_ = std::make_unique<Sim::AsioHost>(Process64());
    Sim::AsioHost& host = *host_;
    ASSERT_EQ(host.RegisterServer(AsioDriverPath()), 0);
    ASSERT_EQ(host.Create("TALO-STATION"), 0);
    ASSERT_EQ(host.Init(), 1);
    host.SetSwitchHook([&side](const Sim::AsioHost::Switch& view) { side.Switch(view); });
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    Sim::AsioHost::Report report;
    ASSERT_EQ(host.Query(&report), kAsioOk);

    ASSERT_EQ(Manager().Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(host.Start(), kAsioOk);
    RunFor(100 * kMs);
    EXPECT_LE(host.Switches(), 1u) << "the start's own switch alone: the engine is suspended";
    ASSERT_EQ(Manager().Wake(), STATUS_SUCCESS);
    RunFor(300 * kMs);

    RunningMixCheck check(0x100000);
    Station().Analog().SetPlaybackTap([&check](uint64_t, ULONG frames, ULONG width, const int32_t* samples) {
        check.Packet(frames, width, samples);
    });
    uint64_t switches = host.Switches();
    uint64_t rendered = wave.GetCounters().bytesRendered;
    RunFor(Sim::kSecond);
    Station().Analog().SetPlaybackTap({});
    uint64_t expected = kRate / uint64_t(report.preferredSize);
    EXPECT_GE(host.Switches() - switches + 2, expected);
    EXPECT_LE(host.Switches() - switches, expected + 2);
    EXPECT_EQ(host.MissedSwitches(), 0u);
    EXPECT_EQ(host.ResetRequests(), 0u);
    EXPECT_GT(check.frames, uint64_t(kRate) * 9 / 10);
    EXPECT_EQ(check.faults, 0u);
    EXPECT_GT(wave.GetCounters().bytesRendered, rendered + 8 * kRate / 2);
    {
        std::lock_guard<std::mutex> guard(side.lock);
        for (size_t i = 0; i < side.inputs.size(); ++i) {
            EXPECT_TRUE(side.inputs[i].Started()) << "input " << i;
            EXPECT_EQ(side.inputs[i].Faults(), 0u) << "input " << i << ": " << side.inputs[i].FirstFault();
        }
    }
    EXPECT_EQ(host.Stop(), kAsioOk);
    wave.StopStreaming();
    wave.ClosePin(render);
}

TEST_F(WaveAsioMix, WhileBothRunTheRateAndThePinsFormatStay)
{
    HostSide& side = NewSide(0x100000);
    Sim::AsioHost& host = StartHost(side);
    Sim::AudioEngineClient& wave = OpenWave(u"Wave1-1-2");
    HANDLE render = OpenWavePin(kRenderPin, kRate);
    HANDLE stopped = OpenWavePin(kCapturePin, kRate);
    StartWaveRender(render, {true, 0});
    RunFor(500 * kMs);

    // The panel cannot move a rate that streams use.
    EXPECT_FALSE(SetPanelRate(kOtherRate));
    // The host cannot move a rate a wave stream holds; its own rate is still fine.
    EXPECT_EQ(host.CanSampleRate(kOtherRate), kAsioNoClock);
    EXPECT_EQ(host.SetSampleRate(kOtherRate), kAsioNoClock);
    EXPECT_EQ(host.CanSampleRate(kRate), kAsioOk);
    EXPECT_EQ(host.SetSampleRate(kRate), kAsioOk);
    RunFor(500 * kMs);
    EXPECT_EQ(Station().DeviceRate(), kRate);
    EXPECT_EQ(HostRate(), double(kRate));
    EXPECT_FALSE(Sim::AudioEngineClient::FindFilter(FilterPaths(), u"Wave1-1-2").empty());
    EXPECT_EQ(host.MissedSwitches(), 0u);
    EXPECT_EQ(host.ResetRequests(), 0u);
    wave.StopStreaming();
    EXPECT_EQ(wave.GetCounters().underruns, 0u);
    wave.ClosePin(render);

    // A stopped pin cannot change its format while the session's nodes share the engine (the
    // session's stream would have to stop); once the session leaves it can.
    std::vector<uint8_t> before;
    ASSERT_EQ(wave.GetFormat(stopped, &before), DWORD(ERROR_SUCCESS));
    std::vector<uint8_t> sixteen;
    ASSERT_EQ(wave.Intersect(kCapturePin, Sim::AudioClientRange(kRate, 16), &sixteen), DWORD(ERROR_SUCCESS));
    ASSERT_NE(sixteen, before);
    EXPECT_EQ(wave.SetFormat(stopped, sixteen), DWORD(ERROR_INVALID_FUNCTION));
    std::vector<uint8_t> format;
    ASSERT_EQ(wave.GetFormat(stopped, &format), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(format, before);
    EXPECT_EQ(host.Stop(), kAsioOk);
    EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
    EXPECT_EQ(wave.SetFormat(stopped, sixteen), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(wave.GetFormat(stopped, &format), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(format, sixteen);
    wave.ClosePin(stopped);
}

TEST_F(WaveAsioMix, ADeviceThatLeavesTheRateByItselfIsSetBackWhileBothRun)
{
    HostSide& side = NewSide(0x100000);
    Sim::AsioHost& host = StartHost(side);
    Sim::AudioEngineClient& wave = OpenWave(u"Wave1-1-2");
    HANDLE render = OpenWavePin(kRenderPin, kRate);
    StartWaveRender(render, {true, 0});
    RunFor(300 * kMs);
    // The engine cannot follow while its clients run: it halts, and its restart sets the device
    // back to the streams' rate.
    Station().ChangeRateByItself(kOtherRate);
    RunFor(3 * Sim::kSecond);
    EXPECT_EQ(Station().DeviceRate(), kRate);
    EXPECT_FALSE(Sim::AudioEngineClient::FindFilter(FilterPaths(), u"Wave1-1-2").empty());
    EXPECT_EQ(HostRate(), double(kRate));
    uint64_t switches = host.Switches();
    uint64_t rendered = wave.GetCounters().bytesRendered;
    RunFor(Sim::kSecond);
    EXPECT_GT(host.Switches(), switches + kRate / 256 / 2);
    EXPECT_GT(wave.GetCounters().bytesRendered, rendered + 8 * kRate / 2);
    wave.StopStreaming();
    wave.ClosePin(render);
}

TEST_F(WaveAsioMix, TheHostsRateMovesTheFiltersWhenItsSessionLeaves)
{
    struct Case
    {
        ULONG syncOff;
        const char16_t* filterAfter;
        ULONG filterRate;
    };
    const Case cases[] = {
        {0, u"Wave1-1-4", kOtherRate},
        // The sync switch keeps the filters at the rate they had; a pin there moves the device
        // back once the session is gone.
        {1, u"Wave1-1-2", kRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syncOff);
        ASSERT_TRUE(SetPanelRate(kRate));
        SetSyncOff(c.syncOff);
        HostSide& side = NewSide(0x100000);
        Sim::AsioHost& host = StartHost(side);
        Sim::AudioEngineClient& wave = OpenWave(u"Wave1-1-2");
        HANDLE render = OpenWavePin(kRenderPin, kRate);
        StartWaveRender(render, {true, 0});
        RunFor(300 * kMs);
        EXPECT_EQ(host.SetSampleRate(kOtherRate), kAsioNoClock);
        wave.StopStreaming();
        wave.ClosePin(render);
        wave_.reset();
        RunFor(100 * kMs);

        // With the wave stream gone the host's rate is taken by the device at once; the engine
        // and the filters wait for the session's stream, and the host is asked to reset.
        EXPECT_EQ(host.SetSampleRate(kOtherRate), kAsioOk);
        EXPECT_EQ(Station().DeviceRate(), kOtherRate);
        EXPECT_GE(host.ResetRequests(), 1u);
        EXPECT_FALSE(Sim::AudioEngineClient::FindFilter(FilterPaths(), u"Wave1-1-2").empty());
        // The host answers the reset as hosts do: it releases the driver (its session leaves the
        // engine, which takes the rate now) and creates it anew.
        host_->Close();
        host_.reset();
        RunFor(100 * kMs);
        EXPECT_FALSE(Sim::AudioEngineClient::FindFilter(FilterPaths(), c.filterAfter).empty());
        EXPECT_EQ(Sim::AudioEngineClient::FindFilter(FilterPaths(), u"Wave1-1-2").empty(), c.syncOff == 0);
        if (c.syncOff == 0) {
            HostSide& again = NewSide(0x100000);
            Sim::AsioHost& second = StartHost(again);
            EXPECT_EQ(HostRate(), double(kOtherRate));
            // The client finds the filter of the new rate and streams there beside the host.
            Sim::AudioEngineClient& client = OpenWave(c.filterAfter);
            HANDLE pin = OpenWavePin(kRenderPin, c.filterRate);
            StartWaveRender(pin, {true, 0});
            RunFor(Sim::kSecond);
            EXPECT_EQ(Station().DeviceRate(), kOtherRate);
            EXPECT_GT(second.Switches(), 50u);
            EXPECT_EQ(second.MissedSwitches(), 0u);
            client.StopStreaming();
            EXPECT_EQ(client.GetCounters().underruns, 0u);
            client.ClosePin(pin);
        } else {
            // The filters stayed: a pin at their rate moves the idle device back to it.
            Sim::AudioEngineClient& client = OpenWave(c.filterAfter);
            HANDLE pin = OpenWavePin(kRenderPin, c.filterRate);
            StartWaveRender(pin, {true, 0});
            RunFor(300 * kMs);
            EXPECT_EQ(Station().DeviceRate(), kRate);
            client.StopStreaming();
            EXPECT_EQ(client.GetCounters().underruns, 0u);
            client.ClosePin(pin);
        }
        wave_.reset();
        if (host_ != nullptr) {
            host_->Close();
            host_.reset();
        }
    }
}

} // namespace
} // namespace AsioTest
