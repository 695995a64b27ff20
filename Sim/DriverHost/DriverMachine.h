// A simulated machine with the kernel driver loaded over the fake USB bus: a fresh disk, two user
// processes (64-bit and 32-bit), and units brought up as far as their control devices go. It
// stands in for Plug and Play until the simulation loads the driver that way. A broken set-up
// step ends the process.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Bus/FakeUsbBus.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Sys/sysw10/AdapterObject.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Sim {

// A unit on the bus with the driver's objects for it.
struct DriverUnit : FakeUsbUnit
{
    // Valid until the unit's objects are deleted (after its stop, once every handle is closed).
    AdapterObject* adapter = nullptr;
    PDEVICE_OBJECT controlDevice = nullptr;
    ULONG number = 0; // 1 to 4
    bool stopped = false;
};

// The driver's service key.
extern const char kDriverServiceKeyPath[];

class DriverMachine
{
public:
    // Boots a machine on a fresh disk directory with the bus and the driver loaded.
    void Start();
    // Stops every unit, unloads the drivers, shuts the machine down and removes the disk.
    void Finish();
    // Shuts the machine down and boots it again from the same disk (the registry survives).
    void Reboot();

    // Brings a unit up as far as the control device goes: configuration binding, control device
    // with the first free number, settings load, high-speed flag, link at high speed, state 1
    // and the start's reference. nullptr when no unit number was free.
    DriverUnit* StartUnit(const FakeUsbUnitOptions& options = {});
    // The unit's stop: settings saved, state 5, the start's reference dropped.
    void StopUnit(DriverUnit* unit);

    Sim::Machine& Machine() { return *machine_; }
    Sim::Process& Process64() { return *process64_; }
    Sim::Process& Process32() { return *process32_; }
    PDRIVER_OBJECT Driver() const { return driver_; }

private:
    void Boot();
    void Shutdown();

    std::filesystem::path disk_;
    std::unique_ptr<Sim::Machine> machine_;
    Sim::Process* process64_ = nullptr;
    Sim::Process* process32_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    FakeUsbBus bus_;
    std::vector<std::unique_ptr<DriverUnit>> units_;
};

// Ends the process with a message when a set-up step fails.
void DriverMachineCheck(bool condition, const char* what);

} // namespace Sim
