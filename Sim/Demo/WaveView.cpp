// A tone through a wave filter: the audio-engine client opens the filter for the unit's rate,
// negotiates the format, renders a 1 kHz sine in 24-in-32 containers and polls the position.
#include "Sim/Demo/WaveView.h"

#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/AudioEngineClient.h"
#include "Sim/Demo/DemoLog.h"
#include "Sim/Device/TaloAnalog.h"
#include "Sim/Device/TaloStation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace Demo {

namespace {

std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

} // namespace

void PlayToneThroughWaveFilter(DemoMachine& machine, size_t index, ULONG rate)
{
    auto paths = Platform::PortCls::SubdeviceInterfacePaths(machine.PortClassDevice(index), KSCATEGORY_AUDIO);
    auto filters = Sim::AudioEngineClient::WaveFilters(machine.UserProcess(), paths);
    Check(filters.size() == 3, "the unit shows three wave filters");
    std::sort(filters.begin(), filters.end());
    for (const auto& path : filters) {
        Detail("wave filter %s", Narrow(path.substr(path.rfind(u'\\') + 1)).c_str());
    }
    Sim::AudioEngineClient client(machine.UserProcess(), filters[0]);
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
    HANDLE handle = nullptr;
    Check(client.OpenPin(pin, format, &handle) == ERROR_SUCCESS, "the render pin opens");

    // A 1 kHz sine at -6 dB, 24 bits in 32-bit containers, both channels.
    uint64_t frame = 0;
    ULONG sampleRate = wave.Format.nSamplesPerSec;
    Sim::TaloAnalog& analog = machine.Station(index).Analog();
    int32_t peak = 0;
    analog.SetPlaybackTap([&peak](uint64_t, ULONG frames, ULONG width, const int32_t* samples) {
        for (ULONG i = 0; i < frames * width; ++i) {
            peak = std::max(peak, samples[i]);
        }
    });
    auto source = [&frame, sampleRate](uint8_t* data, size_t bytes) {
        for (size_t at = 0; at + 8 <= bytes; at += 8, ++frame) {
            double phase = 2.0 * M_PI * 1000.0 * double(frame) / double(sampleRate);
            int32_t sample = int32_t(std::lround(0x400000 * std::sin(phase)));
            uint32_t container = uint32_t(sample) << 8;
            std::memcpy(data + at, &container, 4);
            std::memcpy(data + at + 4, &container, 4);
        }
    };
    Check(client.StartRender(handle, source) == ERROR_SUCCESS, "the pin runs");
    // Polled every 130 ms: the 100 ms buffer wraps in between, so the offsets move around it.
    for (int step = 0; step < 7; ++step) {
        machine.Pass(130);
        KSAUDIO_POSITION position = {};
        Check(client.GetPosition(handle, &position) == ERROR_SUCCESS, "the position is read");
        Detail("  %4d ms  play offset %6llu  write offset %6llu", (step + 1) * 130,
               (unsigned long long)position.PlayOffset, (unsigned long long)position.WriteOffset);
    }
    client.StopStreaming();
    analog.SetPlaybackTap({});
    Sim::AudioEngineClient::Counters counters = client.GetCounters();
    client.ClosePin(handle);
    Detail("%llu bytes rendered in %llu periods, %llu underruns; the outputs peaked at %d (of %d)",
           (unsigned long long)counters.bytesRendered, (unsigned long long)counters.periods,
           (unsigned long long)counters.underruns, peak, 0x400000);
    Check(counters.underruns == 0 && counters.backwards == 0,
          "the client never ran dry, the position never went back");
    Check(peak >= 0x3FF000 && peak <= 0x400000, "the device played the tone at its level");
}

} // namespace Demo
