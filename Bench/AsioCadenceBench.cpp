// The cadence of an ASIO session as a host sees it: the ASIO host (Sim/Clients/AsioHost) creates
// the driver through COM in a 64-bit process, creates buffers of the size the driver offers and
// starts, in normal and in low-latency mode, at 44100 x 32, 44100 x 48, 48000 x 256 and 96000 x
// 512 frames, with one and with two units plugged in. At every switch it notes the virtual time
// and the time stamp of getSamplePosition. Printed per run: the time from start to the second
// switch (the first after the start's own); the interval between switches over the first
// virtual second and over the whole run (minimum, median, maximum, in microseconds); the largest
// step back of the time stamp (must be 0); the longest the stamp stood still after the first
// boundary (switches in a row with the same stamp, 1 when each advanced); the switches missed
// (sample position steps of more than one buffer) and the reset requests.
// Usage: asio_cadence_bench [virtual seconds per run, default 60] [ms between createBuffers and
// start, default 0]
#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sim/Clients/AsioHost.h"
#include "Sim/Core/Machine.h"
#include "Tests/Support/DriverBench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Case
{
    uint32_t rate;
    LONG frames;
    int normalIndex;     // bufSize2 that offers the size outside low-latency mode, -1: none
    int lowLatencyIndex; // the same in low-latency mode
};

constexpr Case kCases[] = {
    {44100, 32, -1, 0},
    {44100, 48, 0, 1},
    {48000, 256, 5, 5},
    {96000, 512, 5, 5},
};

struct Figures
{
    bool ran = false;
    std::string failure;
    double secondSwitchMs = 0;
    double first[3] = {}; // min, median, max in us over the first virtual second
    double whole[3] = {}; // the same over the whole run
    double stampBackUs = 0;
    uint64_t stampStill = 0;
    uint64_t switches = 0;
    uint64_t missed = 0;
    uint64_t resets = 0;
};

void Spread(std::vector<double> values, double out[3])
{
    if (values.empty()) {
        return;
    }
    std::sort(values.begin(), values.end());
    out[0] = values.front();
    out[1] = values[values.size() / 2];
    out[2] = values.back();
}

Figures Run(const Case& c, bool lowLatency, unsigned units, uint64_t seconds, uint64_t readyMs)
{
    Figures figures;
    int index = lowLatency ? c.lowLatencyIndex : c.normalIndex;
    if (index < 0) {
        return figures;
    }
    SysTest::DriverBench bench;
    bench.Start();
    Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
    Platform::InstallLinkedModule(AsioDriverModule());
    std::vector<SysTest::TestUnit*> plugged;
    for (unsigned u = 0; u < units; ++u) {
        SysTest::TestUnit* unit = bench.StartUnit();
        if (unit == nullptr) {
            std::fprintf(stderr, "no unit\n");
            std::exit(1);
        }
        plugged.push_back(unit);
    }
    SettingsRequest settings{};
    SysTest::DriverBench::UserIoctl(bench.Process64(), plugged[0]->number, IOCTL_SETTINGS_GET, &settings,
                                    sizeof(settings), sizeof(settings));
    settings.settings.asioLL2 = lowLatency ? 1 : 0;
    settings.settings.bufSize2 = uint32_t(index);
    SysTest::DriverBench::UserIoctl(bench.Process64(), plugged[0]->number, IOCTL_SETTINGS_SET, &settings,
                                    sizeof(settings), sizeof(settings));
    for (SysTest::TestUnit* unit : plugged) {
        ValueBlock rate{0, c.rate};
        SysTest::DriverBench::UserIoctl(bench.Process64(), unit->number, IOCTL_CLOCK_SET_RATE, &rate,
                                        sizeof(rate), sizeof(rate));
    }
    bench.Machine().RunFor(500 * Sim::kMillisecond);

    std::mutex lock;
    std::vector<uint64_t> times; // virtual, 100 ns
    std::vector<uint64_t> stamps;
    times.reserve(seconds * c.rate / uint64_t(c.frames) + 16);
    stamps.reserve(times.capacity());
    {
        Sim::AsioHost host(bench.Process64());
        Sim::AsioHost::Report report;
        if (host.RegisterServer(AsioDriverPath()) != 0 || host.Create("TALO-STATION") != 0 ||
            host.Init() != 1 || host.Query(&report) != 0) {
            figures.failure = "the driver did not load";
        } else if (report.preferredSize != c.frames || report.sampleRate != double(c.rate)) {
            figures.failure = "offers " + std::to_string(report.preferredSize) + " frames at " +
                              std::to_string(int(report.sampleRate)) + " Hz";
        } else {
            host.SetSwitchHook([&](const Sim::AsioHost::Switch&) {
                uint64_t samples = 0;
                uint64_t stamp = 0;
                host.SamplePosition(&samples, &stamp);
                uint64_t now = Sim::Machine::Current().Now();
                std::lock_guard<std::mutex> guard(lock);
                times.push_back(now);
                stamps.push_back(stamp);
            });
            if (host.CreateBuffers() != 0) {
                figures.failure = "createBuffers failed";
            } else {
                bench.Machine().RunFor(readyMs * Sim::kMillisecond);
                uint64_t start = Sim::Machine::Current().Now();
                LONG started = host.Start();
                if (started != 0) {
                    figures.failure = "start answered " + std::to_string(started);
                } else {
                    bench.Machine().RunFor(seconds * Sim::kSecond);
                    host.Stop();
                    figures.ran = true;
                }
                std::lock_guard<std::mutex> guard(lock);
                figures.switches = times.size();
                figures.missed = host.MissedSwitches();
                figures.resets = host.ResetRequests();
                std::vector<double> first;
                std::vector<double> whole;
                for (size_t k = 1; k < times.size(); ++k) {
                    double us = double(times[k] - times[k - 1]) / 10.0;
                    whole.push_back(us);
                    if (times[k] - start <= Sim::kSecond) {
                        first.push_back(us);
                    }
                    if (stamps[k] < stamps[k - 1]) {
                        figures.stampBackUs =
                            std::max(figures.stampBackUs, double(stamps[k - 1] - stamps[k]) / 1000.0);
                    }
                }
                if (times.size() > 1) {
                    figures.secondSwitchMs = double(times[1] - start) / 10000.0;
                }
                uint64_t still = times.size() > 1 ? 1 : 0;
                for (size_t k = 2, run = 1; k < stamps.size(); ++k) {
                    run = stamps[k] == stamps[k - 1] ? run + 1 : 1;
                    still = std::max<uint64_t>(still, run);
                }
                figures.stampStill = still;
                Spread(first, figures.first);
                Spread(whole, figures.whole);
            }
            host.SetSwitchHook(nullptr);
        }
        host.Close();
    }
    bench.Finish();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t seconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
    uint64_t readyMs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    std::printf("ASIO session cadence, %llu virtual seconds per run, start %llu ms after createBuffers\n",
                static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(readyMs));
    std::printf(
        "| mode | rate x frames | units | start to 2nd switch (ms) | interval, first second: min / median / "
        "max (us) | interval, %llu s: min / median / max (us) | stamp back (us) | stamp still (switches) | "
        "missed | resets |\n",
        static_cast<unsigned long long>(seconds));
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (bool lowLatency : {false, true}) {
        for (const Case& c : kCases) {
            for (unsigned units : {1u, 2u}) {
                Figures f = Run(c, lowLatency, units, seconds, readyMs);
                const char* mode = lowLatency ? "low-latency" : "normal";
                std::string unitText = std::to_string(units);
                if (lowLatency && units > 1) {
                    unitText += " (master alone)";
                }
                if (!f.ran) {
                    std::printf("| %s | %u x %ld | %s | %s |\n", mode, c.rate, long(c.frames),
                                unitText.c_str(),
                                f.failure.empty() ? "size not offered in this mode" : f.failure.c_str());
                    std::fflush(stdout);
                    continue;
                }
                std::printf(
                    "| %s | %u x %ld | %s | %.1f | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.0f | %llu | "
                    "%llu | %llu |\n",
                    mode, c.rate, long(c.frames), unitText.c_str(), f.secondSwitchMs, f.first[0], f.first[1],
                    f.first[2], f.whole[0], f.whole[1], f.whole[2], f.stampBackUs,
                    static_cast<unsigned long long>(f.stampStill), static_cast<unsigned long long>(f.missed),
                    static_cast<unsigned long long>(f.resets));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
