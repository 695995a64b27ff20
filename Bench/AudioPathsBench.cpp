// The driver's audio paths under load: units started through Plug and Play, each streaming
// with a WDM client (a 4-channel render stream and a 6-channel capture stream, 16-bit, over
// wave nodes) and an ASIO client outside low-latency mode (a 32-bit ring per channel over ASIO
// nodes and a small session stand-in) attached as the driver's node tests attach them. For
// 1 and 4 units at 48000 and 192000 Hz it reports:
// - the host time spent in the capture and playback transfers' completions (where the driver's
//   paths run; the controller's own submissions excluded) per virtual second,
// - the ratio of that to a plain memcpy of the same bytes (the device-format bytes both pipes
//   carry), timed in the same run with the same clock,
// - the virtual-to-wall speed of the whole simulated machine, and the speed its CPU time per
//   virtual second allows (what a processor of its own would give; a busy host keeps it
//   waiting for a processor between the machine's threads).
// Usage: audio_paths_bench [virtual seconds per run, default 20] [units] [rate]
// (units and rate: one run only, as for a profile).
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Usb/CompletionMeter.h"
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/StreamEngine.h"
#include "Sys/sysw10/StreamNodes.h"
#include "Tests/Support/DriverBench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

uint64_t TimeCopyOnce(uint64_t bytes, size_t chunk);

constexpr uint64_t kSecond = 10000000; // 100 ns units

uint64_t ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// The ASIO session as its nodes see it, outside low-latency mode: the rings run, the driver
// frame moves by what the clock node advances.
class SessionStandIn final : public IAsioNodeSession
{
public:
    void SessionClockSync(ULONG) override {}
    void SessionAdvance(ULONG frames) override { driverFrame += frames; }
    ULONG DriverFrame() override { return driverFrame; }
    BOOLEAN RingsActive() override { return TRUE; }
    BOOLEAN LowLatency() override { return FALSE; }
    BOOLEAN LowLatencyCaptureStarted() override { return FALSE; }
    void MarkLowLatencyCaptureStarted() override {}
    ULONG TargetFrame() override { return 0; }

    ULONG driverFrame = 0;
};

constexpr ULONG kWaveFrames = 4800; // 100 ms at 48000 Hz
constexpr ULONG kAsioFrames = 512;  // two halves of 256

// One unit's two clients.
struct Clients
{
    explicit Clients(StreamEngine* engine)
    {
        InitSlot(render, renderDma, kPlaybackLists, 1);
        InitSlot(capture, captureDma, kCaptureLists, 0);
        // A render stream playing a quiet ramp, so the mix has data to add.
        for (size_t i = 0; i + 1 < renderDma.size(); i += 2) {
            SHORT value = static_cast<SHORT>((i / 2) % 2000 - 1000);
            std::memcpy(&renderDma[i], &value, 2);
        }
        ClearNodeSet(&wdm);
        ClearNodeSet(&asio);
        for (ULONG list = 0; list < kListsPerBank; ++list) {
            bool isCapture = list >= kPlaybackLists;
            ULONG channel = isCapture ? list - kPlaybackLists : list;
            waveNodes[list].Bind(isCapture ? &capture : &render, channel);
            wdm.slots[0][list] = &waveNodes[list];
            rings[list].assign(kAsioFrames * 4, 0);
            asioNodes[list].Bind(&session, &engine->mixer, isCapture && channel == 0 ? 1 : 0,
                                 isCapture ? 1 : 0, rings[list].data(),
                                 static_cast<ULONG>(rings[list].size()), 4, 0);
            asio.slots[0][list] = &asioNodes[list];
        }
    }
    static void InitSlot(WaveNodeSlot& slot, std::vector<UCHAR>& dma, ULONG channels, ULONG isRender)
    {
        dma.assign(size_t(kWaveFrames) * channels * 2, 0);
        slot = {};
        slot.channels = static_cast<USHORT>(channels);
        slot.blockAlign = static_cast<USHORT>(channels * 2);
        slot.buffer = dma.data();
        slot.bufferSize = static_cast<ULONG>(dma.size());
        slot.render = isRender;
        slot.running = 1;
    }

    std::vector<UCHAR> renderDma;
    std::vector<UCHAR> captureDma;
    WaveNodeSlot render{};
    WaveNodeSlot capture{};
    WaveNode waveNodes[kListsPerBank];
    SessionStandIn session;
    std::vector<UCHAR> rings[kListsPerBank];
    AsioNode asioNodes[kListsPerBank];
    NodeSet wdm{};
    NodeSet asio{};
};

struct RunResult
{
    ULONG units;
    ULONG rate;
    double seconds;
    double wallSeconds;
    double pathsMsPerSecond;  // ms in the paths per virtual second, all units
    double submitMsPerSecond; // ms in the controller's submissions from them
    double copyMsPerSecond;   // ms of the plain copy of the same bytes
    double machineCpuPerSecond;
    uint64_t completions;
    uint64_t preempted;
    uint64_t capturedFrames; // per unit, during the measured run
    uint64_t playbackBytes;
    ULONG asioFrames; // the first unit's ASIO driver frame moved
};

uint64_t HostNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The plain copy of one virtual second's bytes, in chunks of `chunk` bytes between two buffers
// of the size the driver's transfers use, timed with the clock the completion meter uses: the
// median of `rounds` (a busy host preempts a long loop now and then, where a completion of a
// few microseconds rarely is).
uint64_t TimeCopy(uint64_t bytes, size_t chunk, int rounds)
{
    std::vector<uint64_t> times;
    for (int round = 0; round < rounds; ++round) {
        times.push_back(TimeCopyOnce(bytes, chunk));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

uint64_t TimeCopyOnce(uint64_t bytes, size_t chunk)
{
    static std::vector<UCHAR> source(64 * 1024);
    static std::vector<UCHAR> target(64 * 1024);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<UCHAR>(i * 7);
    }
    chunk = std::min(chunk, source.size());
    size_t at = 0;
    uint64_t start = HostNs();
    for (uint64_t done = 0; done < bytes; done += chunk) {
        if (at + chunk > source.size()) {
            at = 0;
        }
        std::memcpy(target.data() + at, source.data() + at, chunk);
        at += chunk;
        // Keep the copies from being folded away.
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return HostNs() - start;
}

RunResult Run(ULONG units, ULONG rate, double seconds)
{
    SysTest::DriverBench bench;
    bench.Start();
    std::vector<SysTest::TestUnit*> started;
    std::vector<std::unique_ptr<Clients>> clients;
    for (ULONG i = 0; i < units; ++i) {
        SysTest::TestUnit* unit = bench.StartUnit();
        Sim::DriverMachineCheck(unit != nullptr, "start a unit");
        started.push_back(unit);
        StreamEngine* engine = &unit->adapter->usbDevice.engine;
        clients.push_back(std::make_unique<Clients>(engine));
        engine->AcquireNodeSet();
        ULONG wdm = EngineAttach(engine, &clients.back()->wdm, rate);
        ULONG asio = EngineAttach(engine, &clients.back()->asio, rate);
        engine->ReleaseNodeSet();
        Sim::DriverMachineCheck(wdm != 0 && asio != 0, "attach the clients");
    }
    // The streams start and settle.
    bench.Machine().RunFor(kSecond);
    for (SysTest::TestUnit* unit : started) {
        StreamEngine* engine = &unit->adapter->usbDevice.engine;
        Sim::DriverMachineCheck(RunningRate(engine) == rate, "stream at the rate asked");
    }
    std::vector<uint64_t> capturedBefore;
    std::vector<uint64_t> playbackBefore;
    for (SysTest::TestUnit* unit : started) {
        capturedBefore.push_back(unit->pnp->station->CapturedFrames());
        playbackBefore.push_back(unit->pnp->station->PlaybackBytes());
    }
    ULONG asioBefore = clients.front()->session.driverFrame;

    Sim::Usb::ResetCompletionMeter();
    Sim::Usb::EnableCompletionMeter(true);
    uint64_t cpuStart = ProcessCpuNs();
    auto wallStart = std::chrono::steady_clock::now();
    bench.Machine().RunFor(static_cast<uint64_t>(seconds * kSecond));
    auto wallEnd = std::chrono::steady_clock::now();
    uint64_t cpuEnd = ProcessCpuNs();
    Sim::Usb::EnableCompletionMeter(false);
    Sim::Usb::CompletionTime meter = Sim::Usb::ReadCompletionMeter();

    RunResult result{};
    result.units = units;
    result.rate = rate;
    result.seconds = seconds;
    result.wallSeconds = std::chrono::duration<double>(wallEnd - wallStart).count();
    result.pathsMsPerSecond = meter.clientNs / 1e6 / seconds;
    result.submitMsPerSecond = meter.submitNs / 1e6 / seconds;
    result.machineCpuPerSecond = (cpuEnd - cpuStart) / 1e6 / seconds;
    result.completions = meter.completions;
    result.preempted = meter.preempted;
    result.capturedFrames = started.front()->pnp->station->CapturedFrames() - capturedBefore.front();
    result.playbackBytes = started.front()->pnp->station->PlaybackBytes() - playbackBefore.front();
    result.asioFrames = clients.front()->session.driverFrame - asioBefore;

    // The same bytes both pipes carried, in chunks of one capture transfer.
    StreamEngine* engine = &started.front()->adapter->usbDevice.engine;
    ULONG captureChannels = rate == 192000 ? 2 : 6;
    ULONG playbackChannels = rate == 192000 ? 2 : 4;
    uint64_t bytesPerSecond = uint64_t(rate) * (captureChannels + playbackChannels) * 4 * units;
    size_t chunk = size_t(rate) * engine->periodMs / 1000 * captureChannels * 4;
    int rounds = static_cast<int>(std::clamp(seconds, 5.0, 51.0)) | 1;
    result.copyMsPerSecond = TimeCopy(bytesPerSecond, chunk, rounds) / 1e6;

    for (size_t i = 0; i < started.size(); ++i) {
        StreamEngine* unitEngine = &started[i]->adapter->usbDevice.engine;
        EngineDetachLocked(unitEngine, &clients[i]->asio);
        EngineDetachLocked(unitEngine, &clients[i]->wdm);
    }
    bench.Machine().RunFor(kSecond / 10);
    bench.Finish();
    return result;
}

void Print(const RunResult& r)
{
    double ratio = r.copyMsPerSecond > 0 ? r.pathsMsPerSecond / r.copyMsPerSecond : 0;
    std::printf(
        "%u unit%s at %6u Hz: paths %7.3f ms per virtual s (submissions %6.3f ms), plain copy %6.3f ms,"
        " ratio %6.1fx; machine %6.0fx real time (CPU %6.1f ms per virtual s: %5.0fx when never kept "
        "waiting);"
        " %llu completions (%llu "
        "preempted), "
        "unit 1: %llu frames captured, %llu bytes played, ASIO moved %u frames\n",
        r.units, r.units == 1 ? " " : "s", r.rate, r.pathsMsPerSecond, r.submitMsPerSecond, r.copyMsPerSecond,
        ratio, r.seconds / r.wallSeconds, r.machineCpuPerSecond,
        r.machineCpuPerSecond > 0 ? 1000.0 / r.machineCpuPerSecond : 0,
        static_cast<unsigned long long>(r.completions), static_cast<unsigned long long>(r.preempted),
        static_cast<unsigned long long>(r.capturedFrames), static_cast<unsigned long long>(r.playbackBytes),
        r.asioFrames);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 20;
    ULONG onlyUnits = argc > 2 ? static_cast<ULONG>(std::strtoul(argv[2], nullptr, 10)) : 0;
    ULONG onlyRate = argc > 3 ? static_cast<ULONG>(std::strtoul(argv[3], nullptr, 10)) : 0;
    if (!(seconds > 0) || onlyUnits > 4 || (onlyRate != 0 && onlyRate != 48000 && onlyRate != 192000)) {
        std::fprintf(stderr,
                     "usage: audio_paths_bench [virtual seconds per run] [units 1-4] [rate 48000|192000]\n");
        return 2;
    }
    Sim::SetDefaultSchedule(Sim::Schedule::Fast);
    for (ULONG rate : {48000u, 192000u}) {
        for (ULONG units : {1u, 4u}) {
            if (onlyUnits != 0) {
                units = onlyUnits;
            }
            if ((onlyRate == 0 || rate == onlyRate)) {
                Print(Run(units, rate, seconds));
            }
            if (onlyUnits != 0) {
                break;
            }
        }
    }
    return 0;
}
