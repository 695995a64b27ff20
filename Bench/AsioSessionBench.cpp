// The kernel ASIO session's cost: a unit streaming an ASIO session to the ASIO test client (one
// 64-bit host process, 48 kHz, the default buffer size), in normal and in low-latency mode. It
// prints, per period, the host processor time from the start of the DPC that completed the
// period to the moment the period event is set (the completion-to-period-event time, as the
// simulated processor spends it), and the wall time the whole machine spends per period with the
// session running, beyond the same machine with the unit plugged in and idle.
// Usage: asio_session_bench [virtual seconds per run, default 60]
#include "Platform/Nt/KeEventHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sim/Clients/AsioTestClient.h"
#include "Sim/Core/Thread.h"
#include "Tests/Support/DriverBench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Figures
{
    uint64_t periods = 0;
    double idleWall = 0;
    double sessionWall = 0;
    std::vector<double> completionToEvent; // microseconds, sets from a DPC
    uint64_t setsFromThreads = 0;
};

Figures Run(bool lowLatency, uint64_t seconds)
{
    Figures figures;
    SysTest::DriverBench bench;
    bench.Start();
    SysTest::TestUnit* unit = bench.StartUnit();
    if (unit == nullptr) {
        std::fprintf(stderr, "no unit\n");
        std::exit(1);
    }
    SettingsRequest settings{};
    SysTest::DriverBench::UserIoctl(bench.Process64(), unit->number, IOCTL_SETTINGS_GET, &settings,
                                    sizeof(settings), sizeof(settings));
    settings.settings.asioLL2 = lowLatency ? 1 : 0;
    SysTest::DriverBench::UserIoctl(bench.Process64(), unit->number, IOCTL_SETTINGS_SET, &settings,
                                    sizeof(settings), sizeof(settings));
    ValueBlock rate{0, 48000};
    SysTest::DriverBench::UserIoctl(bench.Process64(), unit->number, IOCTL_CLOCK_SET_RATE, &rate,
                                    sizeof(rate), sizeof(rate));
    bench.Machine().RunFor(Sim::kSecond);

    Clock::time_point begin = Clock::now();
    bench.Machine().RunFor(seconds * Sim::kSecond);
    figures.idleWall = Seconds(Clock::now() - begin);

    {
        Sim::AsioTestClient client(bench.Process64(), {unit->number});
        if (client.StartSession([](const Sim::AsioTestClient::Period&) {}) != ERROR_SUCCESS) {
            std::fprintf(stderr, "the session did not start\n");
            std::exit(1);
        }
        // The driver's own reference to the period event is the object the client's handle names.
        PVOID event = nullptr;
        {
            Sim::ProcessScope scope(bench.Process64());
            ObReferenceObjectByHandle(client.PeriodEvent(), SYNCHRONIZE, *ExEventObjectType, UserMode, &event,
                                      nullptr);
        }
        figures.completionToEvent.reserve(seconds * 1000);
        Platform::ObserveEventSets(static_cast<PRKEVENT>(event), [&figures] {
            Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
            if (thread != nullptr && thread->processor != nullptr) {
                figures.completionToEvent.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - thread->dpcStarted).count());
            } else {
                ++figures.setsFromThreads;
            }
        });
        uint64_t before = client.GetCounters().periods;
        begin = Clock::now();
        bench.Machine().RunFor(seconds * Sim::kSecond);
        figures.sessionWall = Seconds(Clock::now() - begin);
        figures.periods = client.GetCounters().periods - before;
        Platform::ObserveEventSets(nullptr, nullptr);
        ObDereferenceObject(event);
        client.EndSession();
    }
    bench.Finish();
    return figures;
}

void Print(const char* mode, const Figures& f)
{
    std::vector<double> sorted = f.completionToEvent;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    double p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
    double perPeriod = f.periods ? (f.sessionWall - f.idleWall) / double(f.periods) * 1e6 : 0;
    std::printf(
        "%-12s periods %8llu  completion-to-period-event median %6.2f us, 99%% %6.2f us (%zu from DPCs, "
        "%llu from threads)  session cost per period %7.2f us wall\n",
        mode, static_cast<unsigned long long>(f.periods), median, p99, sorted.size(),
        static_cast<unsigned long long>(f.setsFromThreads), perPeriod);
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t seconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
    std::printf("ASIO session, one unit at 48 kHz, %llu virtual seconds per run\n",
                static_cast<unsigned long long>(seconds));
    Print("normal", Run(false, seconds));
    Print("low-latency", Run(true, seconds));
    return 0;
}
