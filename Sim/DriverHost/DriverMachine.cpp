// Boot and shutdown of the machine with the driver loaded, and the units' bring-up and stop as
// the driver's start and stop do them.
#include "Sim/DriverHost/DriverMachine.h"

#include "Platform/Nt/IoHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"
#include "Sys/sysw10/ControlDispatch.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/SettingsRegistry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Sim {

const char kDriverServiceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vxwm4420";

namespace {

void DriverUnload(PDRIVER_OBJECT)
{
    DriverGlobalsRelease();
}

NTSTATUS DriverEntryOnBench(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    driver->MajorFunction[IRP_MJ_CREATE] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_CLOSE] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = CommonDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = CommonDispatch;
    driver->DriverUnload = DriverUnload;
    return DriverGlobalsInitialize(registryPath);
}

std::filesystem::path NewDiskDirectory()
{
    static std::atomic<unsigned> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("vxwm-sys-tests-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

void DriverMachineCheck(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** driver machine: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
}

void DriverMachine::Start()
{
    disk_ = NewDiskDirectory();
    Boot();
}

void DriverMachine::Finish()
{
    Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(disk_, ignored);
}

void DriverMachine::Reboot()
{
    Shutdown();
    Boot();
}

void DriverMachine::Boot()
{
    Sim::MachineOptions options;
    options.diskDirectory = disk_;
    machine_ = std::make_unique<Sim::Machine>(options);
    process64_ = &machine_->CreateProcess("panel", false);
    process32_ = &machine_->CreateProcess("asiohost32", true);
    DriverMachineCheck(Platform::CreateRegistryKey(kDriverServiceKeyPath), "create the service key");
    DriverMachineCheck(bus_.Load() == STATUS_SUCCESS, "load the fake bus");
    DriverMachineCheck(Platform::LoadDriver(Platform::AsWide(u"Vxwm4420"), DriverEntryOnBench, &driver_) ==
                           STATUS_SUCCESS,
                       "load the driver");
}

void DriverMachine::Shutdown()
{
    if (!machine_) {
        return;
    }
    for (auto& unit : units_) {
        if (!unit->stopped) {
            StopUnit(unit.get());
        }
    }
    for (auto& unit : units_) {
        bus_.Unplug(*unit);
    }
    units_.clear();
    if (driver_ != nullptr) {
        Platform::UnloadDriver(driver_);
        driver_ = nullptr;
    }
    bus_.Unload();
    machine_.reset();
}

DriverUnit* DriverMachine::StartUnit(const FakeUsbUnitOptions& options)
{
    auto unit = std::make_unique<DriverUnit>();
    unit->options = options;
    DriverMachineCheck(bus_.Plug(*unit) == STATUS_SUCCESS, "plug a unit into the bus");

    AdapterObject* adapter = AdapterObjectCreate(driver_, unit->pdo);
    DriverMachineCheck(adapter != nullptr, "create the AdapterObject");
    UsbDevice* usbDevice = &adapter->usbDevice;
    usbDevice->deviceDescriptor = options.hasDescriptor ? unit->descriptor : nullptr;
    usbDevice->deviceDescriptorLength = options.hasDescriptor ? sizeof(unit->descriptor) : 0;

    DriverUnit* result = unit.get();
    if (!NT_SUCCESS(CreateControlDevice(adapter))) {
        // No unit number left: what was set up is released again.
        AdapterAddRef(adapter);
        ReleaseAdapter(adapter);
        result->stopped = true;
        units_.push_back(std::move(unit));
        return nullptr;
    }
    LoadSettings(g_Driver.settings, &g_Driver.registryPath);
    usbDevice->binding.highSpeed = options.highSpeed ? 1 : 0;
    if (options.highSpeed) {
        if (g_Driver.settings != nullptr) {
            usbDevice->midiAlternate = MidiAlternateWanted(&g_Driver.settings->active);
        }
        DriverMachineCheck(CreateControlLink(adapter) == STATUS_SUCCESS, "create the link");
    }
    SetUnitState(usbDevice, UnitStarted);
    AdapterAddRef(adapter);

    result->adapter = adapter;
    result->controlDevice = adapter->controlDevice;
    result->number = adapter->unitIndex + 1;
    units_.push_back(std::move(unit));
    return result;
}

void DriverMachine::StopUnit(DriverUnit* unit)
{
    SaveSettings(g_Driver.settings, &g_Driver.registryPath);
    SetUnitState(&unit->adapter->usbDevice, UnitStopped);
    ReleaseAdapter(unit->adapter);
    unit->stopped = true;
    unit->adapter = nullptr;
}

} // namespace Sim
