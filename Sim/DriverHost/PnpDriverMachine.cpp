// Boot and shutdown of the machine that loads the driver through Plug and Play, and the units'
// arrival and departure.
#include "Sim/DriverHost/PnpDriverMachine.h"

#include "Platform/Nt/RegistryHost.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace Sim {

const char16_t kPnpDriverService[] = u"Vxwm4420";
const char kDriverServiceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vxwm4420";

void DriverMachineCheck(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** driver machine: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

namespace {

std::filesystem::path NewPnpDiskDirectory()
{
    static std::atomic<unsigned> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("vxwm-pnp-tests-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

void PnpDriverMachine::Start(const PnpMachineOptions& options)
{
    options_ = options;
    disk_ = NewPnpDiskDirectory();
    Boot();
}

void PnpDriverMachine::Finish()
{
    Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(disk_, ignored);
}

void PnpDriverMachine::Reboot()
{
    Shutdown();
    Boot();
}

void PnpDriverMachine::Boot()
{
    Sim::MachineOptions options;
    options.diskDirectory = disk_;
    options.clockMode = options_.clockMode;
    options.schedule = options_.schedule;
    options.seed = options_.seed;
    machine_ = std::make_unique<Sim::Machine>(options);
    process64_ = &machine_->CreateProcess("panel", false);
    process32_ = &machine_->CreateProcess("asiohost32", true);
    DriverMachineCheck(Platform::CreateRegistryKey(kDriverServiceKeyPath), "create the service key");
    controller_ = std::make_unique<Usb::HostController>(options_.controllerName);
    manager_ = std::make_unique<Pnp::PnpManager>(*controller_);
    manager_->RegisterDriver(kPnpDriverService, DriverEntry);
}

void PnpDriverMachine::Shutdown()
{
    if (!machine_) {
        return;
    }
    for (auto& unit : units_) {
        unit->station->Midi().SetPoke({});
    }
    if (manager_->SystemState() != PowerSystemWorking) {
        manager_->Wake();
    }
    // The manager removes what is left and unloads the driver.
    manager_.reset();
    controller_.reset();
    units_.clear();
    process64_ = nullptr;
    process32_ = nullptr;
    machine_.reset();
}

PnpDriverUnit& PnpDriverMachine::StartUnit(const PnpUnitOptions& options)
{
    auto unit = std::make_unique<PnpDriverUnit>();
    unit->station = std::make_unique<TaloStation>(options.station);
    if (options.parameterMemory) {
        unit->memory = std::make_unique<ParameterMemory>();
        unit->station->Midi().AttachParameterMemory(unit->memory.get());
        // The unit's outputs follow the memory's mixer levels (unity at birth).
        unit->station->Analog().FollowParameterMemory(unit->memory.get());
    }
    Usb::PortOptions port;
    port.driverKeyPath = options.driverKeyPath;
    unit->unit = &manager_->Plug(*unit->station, port);
    // Parameter reports wake the unit's waiting MIDI IN read.
    Usb::HostController* controller = controller_.get();
    Usb::Port* usbPort = &Pnp::PnpManager::UsbPort(*unit->unit);
    unit->station->Midi().SetPoke([controller, usbPort] { controller->Poke(*usbPort); });
    units_.push_back(std::move(unit));
    return *units_.back();
}

PnpDriverUnit::~PnpDriverUnit()
{
    if (station != nullptr && memory != nullptr) {
        station->Analog().FollowParameterMemory(nullptr);
        station->Midi().AttachParameterMemory(nullptr);
    }
}

NTSTATUS PnpDriverMachine::StopUnit(PnpDriverUnit& unit)
{
    NTSTATUS status = manager_->Remove(*unit.unit);
    if (NT_SUCCESS(status)) {
        unit.station->Midi().SetPoke({});
    }
    return status;
}

void PnpDriverMachine::UnplugUnit(PnpDriverUnit& unit)
{
    unit.station->Midi().SetPoke({});
    manager_->Unplug(*unit.unit);
}

PDEVICE_OBJECT PnpDriverMachine::PortClassDevice(const PnpDriverUnit& unit)
{
    return Pnp::PnpManager::TopOfStack(*unit.unit);
}

AdapterObject* PnpDriverMachine::Adapter(const PnpDriverUnit& unit)
{
    PDEVICE_OBJECT device = PortClassDevice(unit);
    if (device == nullptr || device == Pnp::PnpManager::Pdo(*unit.unit)) {
        return nullptr;
    }
    return ExtensionPartOf(device)->adapter;
}

bool PnpDriverMachine::DriverLoaded() const
{
    return manager_->LoadedDriver(kPnpDriverService) != nullptr;
}

} // namespace Sim
