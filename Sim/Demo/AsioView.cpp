// The ASIO host of the demonstration, with an impulse sent through unit A's loopback cable from
// output 1 to input 1 to measure the round trip.
#include "Sim/Demo/AsioView.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Platform/Win32/Windows.h"
#include "Shared/ControlCodes.h"
#include "Shared/UnitSettings.h"
#include "Sim/Clients/AsioHost.h"
#include "Sim/Demo/DemoLog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Demo {

namespace {

constexpr int32_t kImpulseLevel = 0x400000;
constexpr uint64_t kImpulseSwitch = 40;

// Normal mode on unit `number` (the kernel driver streams ASIO sessions in that mode).
void SetNormalMode(Sim::Process& process, unsigned number)
{
    Sim::ProcessScope scope(process);
    std::u16string wide = u"\\\\.\\Vxwm442000" + std::u16string(1, static_cast<char16_t>(u'0' + number));
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    Check(handle != INVALID_HANDLE_VALUE, "the unit's control device opens");
    auto* request = static_cast<SettingsRequest*>(process.AllocateUserMemory(sizeof(SettingsRequest)));
    Check(request != nullptr, "allocate user memory for a request");
    DWORD bytes = 0;
    Check(DeviceIoControl(handle, IOCTL_SETTINGS_GET, request, sizeof(*request), request, sizeof(*request),
                          &bytes, nullptr),
          "the unit's settings read");
    request->settings.asioLL2 = 0;
    Check(DeviceIoControl(handle, IOCTL_SETTINGS_SET, request, sizeof(*request), request, sizeof(*request),
                          &bytes, nullptr),
          "the unit's settings written");
    process.FreeUserMemory(request);
    CloseHandle(handle);
}

int32_t Sample32(const BYTE* half, LONG index, ULONG bytes)
{
    if (bytes == 4) {
        int32_t container;
        std::memcpy(&container, half + 4 * index, 4);
        return container >> 8;
    }
    int16_t container;
    std::memcpy(&container, half + 2 * index, 2);
    return int32_t(container) * 256;
}

void PutSample32(BYTE* half, LONG index, ULONG bytes, int32_t sample)
{
    if (bytes == 4) {
        int32_t container = static_cast<int32_t>(static_cast<uint32_t>(sample) << 8);
        std::memcpy(half + 4 * index, &container, 4);
        return;
    }
    auto container = static_cast<int16_t>(sample >> 8);
    std::memcpy(half + 2 * index, &container, 2);
}

} // namespace

void InstallAsioDriver(DemoMachine& machine)
{
    Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
    Platform::InstallLinkedModule(AsioDriverModule());
    Sim::AsioHost host(machine.UserProcess());
    Check(host.RegisterServer(AsioDriverPath()) == 0, "the driver library registers itself");
    std::u16string path = AsioDriverPath();
    Detail("installed %s and registered it", std::string(path.begin(), path.end()).c_str());
}

void RunAsioHost(DemoMachine& machine, unsigned seconds, unsigned units, const AsioPoll& poll,
                 unsigned pollMs)
{
    Sim::Process& process = machine.UserProcess();
    for (unsigned number = 1; number <= units; ++number) {
        SetNormalMode(process, number);
    }
    machine.Pass(200);
    machine.Station(0).Analog().SetAllGenerators(Sim::TaloGeneratorSettings::Silence());
    machine.Station(0).Analog().SetLoopback(0, 0);

    Sim::AsioHost host(process);
    std::vector<Sim::AsioDriverEntry> drivers = host.FindDrivers();
    Check(drivers.size() == 1, "one driver under HKLM\\SOFTWARE\\ASIO");
    Detail("driver found: %s %s", drivers[0].name.c_str(), drivers[0].clsid.c_str());
    Check(host.Create(drivers[0].name) == 0, "the host creates the driver through COM");
    Check(host.Init() == 1, "init finds the units");
    Sim::AsioHost::Report report;
    Check(host.Query(&report) == 0, "the driver answers the host's queries");
    Detail("driver %s version %d, %d inputs, %d outputs, %.0f Hz", report.driverName.c_str(),
           static_cast<int>(report.driverVersion), static_cast<int>(report.inputs),
           static_cast<int>(report.outputs), report.sampleRate);
    Detail("inputs %s ... %s, outputs %s ... %s", report.inputNames.front().c_str(),
           report.inputNames.back().c_str(), report.outputNames.front().c_str(),
           report.outputNames.back().c_str());
    Detail("buffer size %d frames (min %d, max %d, granularity %d)", static_cast<int>(report.preferredSize),
           static_cast<int>(report.minSize), static_cast<int>(report.maxSize),
           static_cast<int>(report.granularity));
    Detail("reported latencies: input %d, output %d frames", static_cast<int>(report.inputLatency),
           static_cast<int>(report.outputLatency));
    Check(report.inputs == LONG(6 * units) && report.outputs == LONG(4 * units),
          units == 1 ? "one unit: 6 inputs and 4 outputs" : "two units: 12 inputs and 8 outputs");

    std::atomic<int64_t> impulse{-1};
    std::atomic<int64_t> arrival{-1};
    host.SetSwitchHook([&](const Sim::AsioHost::Switch& view) {
        int64_t base = int64_t(view.ordinal) * view.frames;
        if (arrival.load() < 0 && view.ordinal > kImpulseSwitch) {
            for (LONG i = 0; i < view.frames; ++i) {
                if (Sample32(view.inputs[0], i, view.sampleBytes) >= kImpulseLevel / 2) {
                    arrival = base + i;
                    break;
                }
            }
        }
        std::memset(view.outputs[0], 0, size_t(view.frames) * view.sampleBytes);
        if (view.ordinal == kImpulseSwitch) {
            PutSample32(view.outputs[0], 0, view.sampleBytes, kImpulseLevel);
            impulse = base;
        }
    });
    Check(host.CreateBuffers() == 0, "buffers for every channel");
    Check(host.Start() == 0, "the driver starts");
    if (poll && pollMs != 0) {
        for (unsigned ms = pollMs; ms <= seconds * 1000; ms += pollMs) {
            machine.Pass(pollMs);
            poll(ms, host.LastSamplePosition());
        }
    } else {
        machine.Pass(seconds * 1000);
    }
    Check(host.Stop() == 0, "the driver stops");
    uint64_t switches = host.Switches();
    Detail("%u virtual seconds: %llu buffer switches, %llu missed", seconds,
           static_cast<unsigned long long>(switches), static_cast<unsigned long long>(host.MissedSwitches()));
    Check(host.MissedSwitches() == 0, "no buffer switch missed");
    Check(switches + 2 >= uint64_t(seconds) * uint64_t(report.sampleRate) / uint64_t(report.preferredSize),
          "a switch per period");
    if (arrival.load() >= 0) {
        Detail("round trip through the loopback cable: %lld frames measured, %d reported",
               static_cast<long long>(arrival.load() - impulse.load()),
               static_cast<int>(report.inputLatency + report.outputLatency));
    } else {
        Detail("round trip: the impulse did not come back");
    }
    Check(host.DisposeBuffers() == 0, "the buffers go");
    Check(host.Release() == 0, "the host releases the driver");
}

} // namespace Demo
