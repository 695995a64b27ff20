// The sweep's scenarios over the Plug and Play driver bench and the simulated clients.
#include "Sweep/SweepScenarios.h"

#include "Platform/Nt/RegistryHost.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Shared/UnitSettings.h"
#include "Sim/Clients/AsioTestClient.h"
#include "Sim/Clients/AudioEngineClient.h"
#include "Sim/Clients/MidiClient.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

namespace Sweep {
namespace {

using SysTest::PnpDriverBench;

constexpr uint64_t kMs = 10000;

const char* const kSevenNames[] = {"BufSize2",    "AsioSmaller", "FsSyncOff", "MidiInLite",
                                   "AsioMonitor", "AsioLL2",     "Use2ch"};
// The seeded values in that order, and what the settings scenario writes (MIDI IN switched).
const ULONG kSeeded[] = {7, 1, 1, 0, 1, 0, 0};
const ULONG kWritten[] = {7, 1, 1, 1, 1, 0, 0};

std::string CommonKeyPath()
{
    return std::string(Sim::kDriverServiceKeyPath) + "\\Parameters\\Common";
}

std::vector<std::u16string> AudioPaths(const Sim::PnpDriverUnit& unit)
{
    PDEVICE_OBJECT device = PnpDriverBench::PortClassDevice(unit);
    if (device == nullptr) {
        return {};
    }
    return Platform::PortCls::SubdeviceInterfacePaths(device, KSCATEGORY_AUDIO);
}

// Plugs a unit. A start that reports success must leave a working unit or an inert one (no
// object): a unit with an object that does not answer as the high-speed unit it is was started
// broken, and nothing would tell.
Sim::PnpDriverUnit& Plug(PnpDriverBench& bench, const Sim::PnpUnitOptions& options = {})
{
    Sim::PnpDriverUnit& unit = bench.StartUnit(options);
    AdapterObject* adapter = PnpDriverBench::Adapter(unit);
    if (Sim::Pnp::PnpManager::StartStatus(*unit.unit) == STATUS_SUCCESS && adapter != nullptr) {
        ULONG value = 0;
        SysTest::UserResult result = PnpDriverBench::ReadValue(bench.Process64(), adapter->unitIndex + 1,
                                                               IOCTL_DEVICE_GET_HIGH_SPEED, &value);
        if (!result.ok || value != 1) {
            std::printf("FINDING a start reported success but the unit does not answer at high speed\n");
        }
    }
    return unit;
}

// Removes the units the scenario plugged, whatever state they are in.
void RemoveAll(PnpDriverBench& bench, const std::vector<Sim::PnpDriverUnit*>& units)
{
    for (Sim::PnpDriverUnit* unit : units) {
        if (bench.StopUnit(*unit) != STATUS_SUCCESS) {
            bench.UnplugUnit(*unit);
        }
    }
}

void AsioSession(PnpDriverBench& bench, std::vector<ULONG> numbers)
{
    Sim::AsioTestClient client(bench.Process64(), numbers);
    if (client.StartSession([](const Sim::AsioTestClient::Period&) {}) == ERROR_SUCCESS) {
        bench.Machine().RunFor(100 * kMs);
    }
    client.EndSession();
}

// A render pin of the first wave filter, opened, taken through its states, run and closed. The
// engine client stays open when `keep` is given (the pin running).
void WavePin(PnpDriverBench& bench, const Sim::PnpDriverUnit& unit,
             std::unique_ptr<Sim::AudioEngineClient>* keep, HANDLE* kept)
{
    auto waves = Sim::AudioEngineClient::WaveFilters(bench.Process64(), AudioPaths(unit));
    // The first filter with a render pin.
    std::unique_ptr<Sim::AudioEngineClient> engine;
    ULONG pinId = 0;
    for (const std::u16string& path : waves) {
        if (engine == nullptr) {
            engine = std::make_unique<Sim::AudioEngineClient>(bench.Process64(), path);
            if (engine->Error() != ERROR_SUCCESS ||
                engine->FindStreamingPin(false, &pinId) != ERROR_SUCCESS) {
                engine.reset();
            }
        }
    }
    if (engine == nullptr) {
        return;
    }
    std::vector<uint8_t> format;
    HANDLE pin = nullptr;
    // The filter's rate: whichever of the unit's rates it intersects with.
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u}) {
        if (format.empty() &&
            engine->Intersect(pinId, Sim::AudioClientRange(rate), &format) != ERROR_SUCCESS) {
            format.clear();
        }
    }
    if (format.empty() || engine->OpenPin(pinId, format, &pin) != ERROR_SUCCESS) {
        return;
    }
    engine->SetState(pin, KSSTATE_ACQUIRE);
    engine->SetState(pin, KSSTATE_PAUSE);
    engine->StartRender(pin, [](uint8_t* data, size_t bytes) { std::memset(data, 0, bytes); });
    bench.Machine().RunFor(60 * kMs);
    if (keep != nullptr) {
        *keep = std::move(engine);
        *kept = pin;
        return;
    }
    engine->StopStreaming();
    engine->SetState(pin, KSSTATE_PAUSE);
    bench.Machine().RunFor(20 * kMs);
    engine->SetState(pin, KSSTATE_RUN);
    bench.Machine().RunFor(20 * kMs);
    engine->SetState(pin, KSSTATE_STOP);
    engine->ClosePin(pin);
}

void PnpStartAndRemoval(PnpDriverBench& bench)
{
    Sim::PnpDriverUnit& removed = Plug(bench);
    bench.Machine().RunFor(20 * kMs);
    RemoveAll(bench, {&removed});
    Sim::PnpDriverUnit& pulled = Plug(bench);
    bench.Machine().RunFor(20 * kMs);
    bench.UnplugUnit(pulled);
}

void AsioOneUnit(PnpDriverBench& bench)
{
    Sim::PnpDriverUnit& unit = Plug(bench);
    bench.Machine().RunFor(20 * kMs);
    AsioSession(bench, {1});
    RemoveAll(bench, {&unit});
}

void AsioTwoUnits(PnpDriverBench& bench)
{
    Sim::PnpDriverUnit& first = Plug(bench);
    Sim::PnpDriverUnit& second = Plug(bench);
    bench.Machine().RunFor(20 * kMs);
    AsioSession(bench, {1, 2});
    RemoveAll(bench, {&first, &second});
}

void WavePinStates(PnpDriverBench& bench)
{
    Sim::PnpDriverUnit& unit = Plug(bench);
    bench.Machine().RunFor(20 * kMs);
    WavePin(bench, unit, nullptr, nullptr);
    RemoveAll(bench, {&unit});
}

void MidiSysExLoopback(PnpDriverBench& bench)
{
    Sim::PnpUnitOptions options;
    options.parameterMemory = true;
    Sim::PnpDriverUnit& unit = Plug(bench, options);
    bench.Machine().RunFor(20 * kMs);
    unit.station->Midi().SetLoopback(true);
    std::u16string path;
    for (const auto& candidate : AudioPaths(unit)) {
        if (candidate.find(u"\\Midi1-1") != candidate.npos) {
            path = candidate;
        }
    }
    if (!path.empty()) {
        Sim::MidiClient client(bench.Process64(), path);
        HANDLE render = nullptr;
        HANDLE capture = nullptr;
        if (client.Error() == ERROR_SUCCESS && client.OpenPin(0, &render) == ERROR_SUCCESS &&
            client.OpenPin(2, &capture) == ERROR_SUCCESS && client.StartRecording(capture) == ERROR_SUCCESS &&
            client.SetState(render, KSSTATE_RUN) == ERROR_SUCCESS) {
            std::vector<uint8_t> sysEx = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7};
            client.Play(render, {Sim::MidiEvent{0, sysEx}});
            client.WaitForBytes(sysEx.size(), 500);
        }
        client.StopRecording();
        if (render != nullptr) {
            client.ClosePin(render);
        }
        if (capture != nullptr) {
            client.ClosePin(capture);
        }
    }
    RemoveAll(bench, {&unit});
}

void SettingsAndRate(PnpDriverBench& bench)
{
    // The unit's driver key, with the value the INF path request reads.
    const char driverKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{SWEEP}\\0000";
    const char16_t inf[] = u"oem7.inf";
    Platform::SetRegistryValue(driverKey, "InfPath", REG_SZ, inf, sizeof(inf));
    Sim::PnpUnitOptions options;
    options.driverKeyPath = driverKey;
    Sim::PnpDriverUnit& unit = Plug(bench, options);
    bench.Machine().RunFor(20 * kMs);
    UCHAR infPath[64] = {};
    PnpDriverBench::UserIoctl(bench.Process64(), 1, IOCTL_DEVICE_GET_INF_PATH, infPath, 0, sizeof(infPath));
    // The settings with the MIDI IN alternate switched: the MIDI interface is selected again.
    SettingsRequest request = {};
    if (PnpDriverBench::UserIoctl(bench.Process64(), 1, IOCTL_SETTINGS_GET, &request, sizeof(request),
                                  sizeof(request))
            .ok) {
        UnitSettingsBlock& block = request.settings;
        uint32_t* const fields[] = {&block.bufSize2,   &block.asioSmaller, &block.fsSyncOff,
                                    &block.midiInLite, &block.asioMonitor, &block.asioLL2,
                                    &block.use2ch};
        for (size_t i = 0; i < std::size(fields); ++i) {
            *fields[i] = kWritten[i];
        }
        PnpDriverBench::UserIoctl(bench.Process64(), 1, IOCTL_SETTINGS_SET, &request, sizeof(request),
                                  sizeof(request));
        bench.Machine().RunFor(50 * kMs);
    }
    // A rate change: the wave filters are registered again for the new rate, then back.
    for (ULONG rate : {96000u, 48000u}) {
        ValueBlock block = {0, rate};
        PnpDriverBench::UserIoctl(bench.Process64(), 1, IOCTL_CLOCK_SET_RATE, &block, sizeof(block),
                                  sizeof(block));
        bench.Machine().RunFor(100 * kMs);
    }
    RemoveAll(bench, {&unit});
}

void SleepAndWakeStreaming(PnpDriverBench& bench)
{
    Sim::PnpDriverUnit& unit = Plug(bench);
    Sim::PnpDriverUnit& other = Plug(bench);
    bench.Machine().RunFor(20 * kMs);
    std::unique_ptr<Sim::AudioEngineClient> engine;
    HANDLE pin = nullptr;
    WavePin(bench, unit, &engine, &pin);
    {
        Sim::AsioTestClient client(bench.Process64(), {2});
        if (client.StartSession([](const Sim::AsioTestClient::Period&) {}) == ERROR_SUCCESS) {
            bench.Machine().RunFor(50 * kMs);
        }
        bench.Manager().Sleep();
        bench.Machine().RunFor(50 * kMs);
        bench.Manager().Wake();
        bench.Machine().RunFor(100 * kMs);
        client.EndSession();
    }
    if (engine != nullptr) {
        engine->StopStreaming();
        engine->SetState(pin, KSSTATE_STOP);
        engine->ClosePin(pin);
        engine.reset();
    }
    RemoveAll(bench, {&unit, &other});
}

} // namespace

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"pnp", "Plug and Play start and removal (requested, then surprise)", PnpStartAndRemoval},
        {"asio1", "an ASIO session on one unit", AsioOneUnit},
        {"asio2", "an ASIO session on two units", AsioTwoUnits},
        {"wave", "a wave render pin through its states", WavePinStates},
        {"midi", "a MIDI pin pair with a SysEx through the loopback", MidiSysExLoopback},
        {"settings",
         "the INF path read, a settings set re-selecting MIDI, a rate change re-registering the filters",
         SettingsAndRate},
        {"sleep", "sleep and wake with a wave pin and an ASIO session running", SleepAndWakeStreaming},
    };
    return scenarios;
}

const Scenario* FindScenario(const std::string& name)
{
    for (const Scenario& scenario : Scenarios()) {
        if (name == scenario.name) {
            return &scenario;
        }
    }
    return nullptr;
}

void SeedStoredSettings()
{
    for (size_t i = 0; i < std::size(kSevenNames); ++i) {
        Platform::SetRegistryDword(CommonKeyPath(), kSevenNames[i], kSeeded[i]);
    }
}

bool StoredSettingsKept(std::string* why)
{
    bool seeded = true;
    bool written = true;
    std::string values;
    for (size_t i = 0; i < std::size(kSevenNames); ++i) {
        std::optional<ULONG> value = Platform::GetRegistryDword(CommonKeyPath(), kSevenNames[i]);
        seeded = seeded && value == kSeeded[i];
        written = written && value == kWritten[i];
        values += std::string(" ") + kSevenNames[i] + "=" + (value ? std::to_string(*value) : "none");
    }
    if (!seeded && !written) {
        *why = "the stored settings are neither the seeded nor the written ones:" + values;
    }
    return seeded || written;
}

bool UnitServes(PnpDriverBench& bench, std::string* why)
{
    Sim::PnpDriverUnit& unit = bench.StartUnit();
    bench.Machine().RunFor(20 * kMs);
    bool served = false;
    if (Sim::Pnp::PnpManager::StartStatus(*unit.unit) != STATUS_SUCCESS) {
        *why = "the start failed";
    } else if (PnpDriverBench::Adapter(unit) == nullptr) {
        *why = "the unit stayed inert";
    } else {
        ULONG value = 0;
        SysTest::UserResult result =
            PnpDriverBench::ReadValue(bench.Process64(), 1, IOCTL_DEVICE_GET_HIGH_SPEED, &value);
        if (!result.ok || value != 1) {
            *why = "the control device did not answer at high speed";
        } else {
            Sim::AsioTestClient client(bench.Process64(), {1});
            DWORD error = client.StartSession([](const Sim::AsioTestClient::Period&) {});
            if (error == ERROR_SUCCESS) {
                bench.Machine().RunFor(50 * kMs);
            }
            served = error == ERROR_SUCCESS && client.GetCounters().periods > 0;
            client.EndSession();
            if (!served) {
                *why = "an ASIO session did not run (error " + std::to_string(error) + ")";
            }
        }
    }
    if (bench.StopUnit(unit) != STATUS_SUCCESS) {
        bench.UnplugUnit(unit);
    }
    return served;
}

} // namespace Sweep
