// A simulated machine that runs the kernel driver through Plug and Play: a fresh disk, a USB
// host controller, the Plug and Play manager with the driver registered (its DriverEntry), two
// user processes (64-bit and 32-bit), and TALO-STATION units plugged in, started, removed,
// pulled out, and put to sleep and woken with the machine. The disk survives a reboot.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Sim/Device/ParameterMemory.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Pnp/PnpManager.h"
#include "Sim/Usb/HostController.h"
#include "Sys/sysw10/AdapterObject.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Sim {

// The driver's service name as Plug and Play loads it, and its service key.
extern const char16_t kPnpDriverService[];
extern const char kDriverServiceKeyPath[];

// Ends the process with a message when a set-up step fails.
void DriverMachineCheck(bool condition, const char* what);

struct PnpMachineOptions
{
    // What the host controller answers for its name.
    std::u16string controllerName = u"\\Device\\USBFDO-0";
    // Fast virtual time, or the wall clock (a person at the panel).
    ClockMode clockMode = ClockMode::Fast;
    // The schedule and its seed (the test program's defaults unless a test picks its own).
    Schedule schedule = DefaultSchedule();
    uint64_t seed = DefaultSeed();
};

struct PnpUnitOptions
{
    TaloStationOptions station;
    // The unit's driver key (a registry path); empty: none.
    std::string driverKeyPath;
    // Whether the unit's cable 1 reaches a parameter memory (its messages answered, reports
    // sent); without one the device drops the driver's parameter messages.
    bool parameterMemory = false;
};

// A plugged unit: the device model and its Plug and Play record.
struct PnpDriverUnit
{
    PnpDriverUnit() = default;
    PnpDriverUnit(const PnpDriverUnit&) = delete;
    PnpDriverUnit& operator=(const PnpDriverUnit&) = delete;
    ~PnpDriverUnit();

    std::unique_ptr<TaloStation> station;
    Pnp::Unit* unit = nullptr;
    // With PnpUnitOptions::parameterMemory: the memory behind the station's cable 1.
    std::unique_ptr<ParameterMemory> memory;
};

class PnpDriverMachine
{
public:
    // Boots a machine on a fresh disk directory.
    void Start(const PnpMachineOptions& options = {});
    // Tears every unit down, unloads the driver, shuts the machine down and removes the disk.
    void Finish();
    // Shuts the machine down (every unit removed) and boots it again from the same disk.
    void Reboot();

    // Plugs a unit: the driver is loaded if needed, then AddDevice and START_DEVICE.
    PnpDriverUnit& StartUnit(const PnpUnitOptions& options = {});
    // Query-remove and remove; answers the refusal's status when the query is refused.
    NTSTATUS StopUnit(PnpDriverUnit& unit);
    // Surprise removal: the unit vanishes from the bus.
    void UnplugUnit(PnpDriverUnit& unit);

    // The port class device on top of the unit's stack (null once removed), and the unit's
    // AdapterObject (null when the unit is inert or gone).
    static PDEVICE_OBJECT PortClassDevice(const PnpDriverUnit& unit);
    static AdapterObject* Adapter(const PnpDriverUnit& unit);
    // Whether the driver image is loaded.
    bool DriverLoaded() const;

    Sim::Machine& Machine() { return *machine_; }
    Sim::Process& Process64() { return *process64_; }
    Sim::Process& Process32() { return *process32_; }
    Pnp::PnpManager& Manager() { return *manager_; }
    Usb::HostController& Controller() { return *controller_; }

private:
    void Boot();
    void Shutdown();

    PnpMachineOptions options_;
    std::filesystem::path disk_;
    std::unique_ptr<Sim::Machine> machine_;
    std::unique_ptr<Usb::HostController> controller_;
    std::unique_ptr<Pnp::PnpManager> manager_;
    Sim::Process* process64_ = nullptr;
    Sim::Process* process32_ = nullptr;
    std::vector<std::unique_ptr<PnpDriverUnit>> units_;
};

} // namespace Sim
