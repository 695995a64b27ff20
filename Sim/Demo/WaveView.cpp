// A tone through a wave filter: the audio-engine client opens the filter for the unit's rate,
// negotiates the format, renders a 1 kHz sine in 24-in-32 containers and polls the position.
#include "Sim/Demo/WaveView.h"

#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/AudioEngineClient.h"
#include "Sim/Demo/DemoLog.h"
#include "Sim/Device/TaloAnalog.h"
#include "Sim/Device/TaloStation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

namespace Demo {

namespace {

constexpr int32_t kToneLevel = 0x400000;

std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

} // namespace

struct WaveTone::State
{
    std::unique_ptr<Sim::AudioEngineClient> client;
    HANDLE pin = nullptr;
    uint64_t frame = 0;
    // Written under the kernel's lock by the playback tap, read after it is removed.
    std::atomic<int32_t> peak{0};
};

WaveTone::WaveTone(DemoMachine& machine, size_t index) : machine_(machine), index_(index) {}

WaveTone::~WaveTone()
{
    if (state_ != nullptr) {
        Stop();
    }
}

void WaveTone::Start(ULONG rate)
{
    auto paths =
        Platform::PortCls::SubdeviceInterfacePaths(machine_.PortClassDevice(index_), KSCATEGORY_AUDIO);
    auto filters = Sim::AudioEngineClient::WaveFilters(machine_.UserProcess(), paths);
    Check(filters.size() == 3, "the unit shows three wave filters");
    std::sort(filters.begin(), filters.end());
    for (const auto& path : filters) {
        Detail("wave filter %s", Narrow(path.substr(path.rfind(u'\\') + 1)).c_str());
    }
    state_ = std::make_unique<State>();
    state_->client = std::make_unique<Sim::AudioEngineClient>(machine_.UserProcess(), filters[0]);
    Sim::AudioEngineClient& client = *state_->client;
    Check(client.Error() == ERROR_SUCCESS, "the first duplex filter opens");
    ULONG pin = 0;
    Check(client.FindStreamingPin(false, &pin) == ERROR_SUCCESS, "it has a render pin");
    std::vector<uint8_t> format;
    Check(client.Intersect(pin, Sim::AudioClientRange(rate), &format) == ERROR_SUCCESS,
          "the pin offers a format at the unit's rate");
    Check(client.Propose(pin, format) == ERROR_SUCCESS, "the filter accepts the proposal");
    WAVEFORMATEXTENSIBLE wave;
    std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    Detail("format: %u channels, %lu Hz, %u-bit containers, %u valid bits", wave.Format.nChannels,
           (unsigned long)wave.Format.nSamplesPerSec, wave.Format.wBitsPerSample,
           wave.Samples.wValidBitsPerSample);
    Check(client.OpenPin(pin, format, &state_->pin) == ERROR_SUCCESS, "the render pin opens");

    State* state = state_.get();
    machine_.Station(index_).Analog().SetPlaybackTap(
        [state](uint64_t, ULONG frames, ULONG width, const int32_t* samples) {
            int32_t peak = state->peak.load(std::memory_order_relaxed);
            for (ULONG i = 0; i < frames * width; ++i) {
                peak = std::max(peak, samples[i]);
            }
            state->peak.store(peak, std::memory_order_relaxed);
        });
    // A 1 kHz sine at -6 dB, 24 bits in 32-bit containers, both channels.
    ULONG sampleRate = wave.Format.nSamplesPerSec;
    auto source = [state, sampleRate](uint8_t* data, size_t bytes) {
        for (size_t at = 0; at + 8 <= bytes; at += 8, ++state->frame) {
            double phase = 2.0 * M_PI * 1000.0 * double(state->frame) / double(sampleRate);
            int32_t sample = int32_t(std::lround(kToneLevel * std::sin(phase)));
            uint32_t container = uint32_t(sample) << 8;
            std::memcpy(data + at, &container, 4);
            std::memcpy(data + at + 4, &container, 4);
        }
    };
    Check(client.StartRender(state_->pin, source) == ERROR_SUCCESS, "the pin runs");
}

WaveTone::Position WaveTone::Read()
{
    KSAUDIO_POSITION position = {};
    Check(state_->client->GetPosition(state_->pin, &position) == ERROR_SUCCESS, "the position is read");
    Sim::ProcessScope scope(machine_.UserProcess());
    Platform::PortCls::WavePinInfo info = {};
    Check(NT_SUCCESS(Platform::PortCls::QueryWavePin(state_->pin, &info)), "the pin answers");
    return {position.PlayOffset, info.bytesMoved, uint64_t(info.streamTime / 10000)};
}

void WaveTone::Stop()
{
    Sim::AudioEngineClient& client = *state_->client;
    client.StopStreaming();
    machine_.Station(index_).Analog().SetPlaybackTap({});
    Sim::AudioEngineClient::Counters counters = client.GetCounters();
    client.ClosePin(state_->pin);
    int32_t peak = state_->peak.load();
    state_.reset();
    Detail("%llu bytes rendered in %llu periods, %llu underruns; the outputs peaked at %d (of %d)",
           (unsigned long long)counters.bytesRendered, (unsigned long long)counters.periods,
           (unsigned long long)counters.underruns, peak, kToneLevel);
    Check(counters.underruns == 0 && counters.backwards == 0,
          "the client never ran dry, the position never went back");
    Check(peak >= 0x3FF000 && peak <= kToneLevel, "the device played the tone at its level");
}

void PlayToneThroughWaveFilter(DemoMachine& machine, size_t index, ULONG rate)
{
    WaveTone tone(machine, index);
    tone.Start(rate);
    // Polled every 130 ms: the 100 ms buffer wraps in between, so the offsets move around it.
    for (int step = 0; step < 7; ++step) {
        machine.Pass(130);
        WaveTone::Position position = tone.Read();
        Detail("  %4d ms  play offset %6llu  %7llu bytes played (%llu ms of stream time)", (step + 1) * 130,
               (unsigned long long)position.playOffset, (unsigned long long)position.bytesPlayed,
               (unsigned long long)position.playedMs);
    }
    tone.Stop();
}

} // namespace Demo
