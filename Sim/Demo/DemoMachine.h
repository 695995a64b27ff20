// The demonstration's machine: the simulated computer with one USB host controller, the Plug and
// Play manager with the kernel driver registered, the units plugged into it, and a user process
// that plays the package's user-mode side. Every operation checks its outcome and fails the
// demonstration when it differs from what a working driver gives.
#pragma once

#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Pnp/PnpManager.h"
#include "Sim/Usb/HostController.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Demo {

struct DemoOptions
{
    Sim::ClockMode clockMode = Sim::ClockMode::Fast;
    // With a seed the fast clock runs one thread at a time in the order the seed picks.
    bool seeded = false;
    uint64_t seed = 1;
};

// What the host controller's devices are told their controller is called.
inline const char16_t kHostControllerName[] = u"\\Device\\USBFDO-0";

class DemoMachine
{
public:
    // Boots the machine, creates the driver's service key, the host controller, the manager
    // (with the driver registered) and the user process.
    explicit DemoMachine(const DemoOptions& options);
    ~DemoMachine();

    // Plugs a new unit in and checks that its stack started; answers its index.
    size_t Plug();
    // Pulls unit `index` out of the bus.
    void Unplug(size_t index);
    // Removes unit `index` as the device manager does (query, then remove).
    void Remove(size_t index);
    void Sleep();
    void Wake();
    // Lets `milliseconds` of virtual time pass (wall time too in real-time mode).
    void Pass(unsigned milliseconds);

    bool DriverLoaded() const;
    const char* StateName(size_t index) const;
    // Checks that no thread but this one and no pool beyond what the machine held at boot (but
    // the quarantine of freed requests) is left, then shuts the machine down, which verifies the pool once
    // more.
    void ShutDown();

    Sim::Process& UserProcess() { return *user_; }
    // The rate unit `index`'s device itself runs at.
    ULONG DeviceRate(size_t index) const { return stations_[index]->DeviceRate(); }
    Sim::TaloStation& Station(size_t index) { return *stations_.at(index); }
    // The port class device on top of unit `index`'s stack.
    PDEVICE_OBJECT PortClassDevice(size_t index) const;

private:
    std::unique_ptr<Sim::Machine> machine_;
    std::unique_ptr<Sim::Usb::HostController> controller_;
    std::unique_ptr<Sim::Pnp::PnpManager> manager_;
    std::vector<std::unique_ptr<Sim::TaloStation>> stations_;
    std::vector<Sim::Pnp::Unit*> units_;
    Sim::Process* user_ = nullptr;
    // Pool allocations per tag right after boot.
    std::map<std::string, ULONG> atBoot_;
};

} // namespace Demo
