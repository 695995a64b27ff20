// The demonstration machine's operations and their checks.
#include "Sim/Demo/DemoMachine.h"

#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Demo/DemoLog.h"

#include <cstdio>
#include <string>

// The kernel driver's entry point, linked into this program and handed to the Plug and Play
// manager, which calls it when the driver loads.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace Demo {

namespace {

const char16_t kService[] = u"Vxwm4420";
const char kServiceKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vxwm4420";
const char kClassKeyPath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Media\\";

std::string Status(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(status));
    return text;
}

} // namespace

DemoMachine::DemoMachine(const DemoOptions& options)
{
    Sim::MachineOptions machineOptions;
    machineOptions.clockMode = options.clockMode;
    // A seed selects the deterministic schedule; without one the machine runs its fast schedule.
    machineOptions.schedule = options.seeded ? Sim::Schedule::Deterministic : Sim::Schedule::Fast;
    machineOptions.seed = options.seed;
    machine_ = std::make_unique<Sim::Machine>(machineOptions);
    // The service key must exist before the driver is registered and loaded, because the driver
    // gets its registry path from it.
    Check(Platform::CreateRegistryKey(kServiceKeyPath), "create the driver's service key");
    controller_ = std::make_unique<Sim::Usb::HostController>(kHostControllerName);
    manager_ = std::make_unique<Sim::Pnp::PnpManager>(*controller_);
    manager_->RegisterDriver(kService, DriverEntry);
    user_ = &machine_->CreateProcess("panel", false);
    // What the machine itself holds (this thread's object, ...) is not the driver's.
    for (const auto& [tag, usage] : Platform::PoolOutstanding()) {
        // ShutDown compares the allocations left per tag against this snapshot, so only what was
        // allocated after boot counts.
        atBoot_[tag] = usage.allocations;
    }
}

DemoMachine::~DemoMachine() = default;

size_t DemoMachine::Plug()
{
    size_t index = stations_.size();
    // The key ends in four digits: index 0 gives "...\Media\0000" and index 12 gives
    // "...\Media\0012".
    std::string driverKey = kClassKeyPath + std::string(index < 10 ? "000" : "00") + std::to_string(index);
    Check(Platform::CreateRegistryKey(driverKey), "create the unit's driver key");
    // The station and its unit pointer share an index across stations_ and units_; both vectors
    // only grow until ShutDown, so an index stays valid.
    stations_.push_back(std::make_unique<Sim::TaloStation>(Sim::TaloStationOptions::Default()));
    Sim::Pnp::Unit& unit = manager_->Plug(*stations_.back(), {driverKey});
    units_.push_back(&unit);
    // The status is read before the state check so that a failure can show it.
    NTSTATUS status = Sim::Pnp::PnpManager::StartStatus(unit);
    if (Sim::Pnp::PnpManager::State(unit) != Sim::Pnp::UnitState::Started) {
        Fail("the unit's stack did not start (%s, status %s)", StateName(index), Status(status).c_str());
    }
    return index;
}

PDEVICE_OBJECT DemoMachine::PortClassDevice(size_t index) const
{
    // at() throws std::out_of_range for an index that was never plugged.
    return Sim::Pnp::PnpManager::TopOfStack(*units_.at(index));
}

void DemoMachine::Unplug(size_t index)
{
    manager_->Unplug(*units_.at(index));
    // The index was already bounds-checked by at() on the line above.
    if (Sim::Pnp::PnpManager::State(*units_[index]) != Sim::Pnp::UnitState::Removed) {
        Fail("the unplugged unit is %s, not removed", StateName(index));
    }
}

void DemoMachine::Remove(size_t index)
{
    // The manager's status is checked first, then whether the unit actually reached Removed.
    NTSTATUS status = manager_->Remove(*units_.at(index));
    if (!NT_SUCCESS(status)) {
        Fail("the removal was refused (status %s)", Status(status).c_str());
    }
    Check(Sim::Pnp::PnpManager::State(*units_[index]) == Sim::Pnp::UnitState::Removed, "the unit is removed");
}

void DemoMachine::Sleep()
{
    NTSTATUS status = manager_->Sleep(PowerSystemSleeping3);
    if (!NT_SUCCESS(status)) {
        Fail("the machine did not go to sleep (status %s)", Status(status).c_str());
    }
    Check(manager_->SystemState() == PowerSystemSleeping3, "the machine sleeps in S3");
}

void DemoMachine::Wake()
{
    NTSTATUS status = manager_->Wake();
    if (!NT_SUCCESS(status)) {
        Fail("the machine did not wake (status %s)", Status(status).c_str());
    }
    Check(manager_->SystemState() == PowerSystemWorking, "the machine is back in S0");
}

void DemoMachine::Pass(unsigned milliseconds)
{
    // Virtual time advances by the given milliseconds converted to the machine's time unit.
    machine_->RunFor(milliseconds * Sim::kMillisecond);
}

bool DemoMachine::DriverLoaded() const
{
    return manager_->LoadedDriver(kService) != nullptr;
}

const char* DemoMachine::StateName(size_t index) const
{
    switch (Sim::Pnp::PnpManager::State(*units_.at(index))) {
    case Sim::Pnp::UnitState::AwaitingStart:
        return "awaiting start";
    case Sim::Pnp::UnitState::Failed:
        return "failed";
    case Sim::Pnp::UnitState::Started:
        return "started";
    case Sim::Pnp::UnitState::SurpriseRemoved:
        return "surprise-removed";
    case Sim::Pnp::UnitState::Removed:
        return "removed";
    }
    // Reached for any state value the switch does not list.
    return "unknown";
}

void DemoMachine::ShutDown()
{
    // The manager is destroyed before the controller it was built on; the threads they ran are
    // then given up to Sim::kSecond to end.
    manager_.reset();
    controller_.reset();
    Sim::Kernel& kernel = machine_->GetKernel();
    kernel.WaitForThreadsToEnd(Sim::kSecond);
    std::string threads;
    for (const auto& name : kernel.LiveThreadNames()) {
        threads += " '" + name + "'";
    }
    if (!threads.empty()) {
        Fail("threads still running:%s", threads.c_str());
    }
    std::string left;
    for (const auto& [tag, usage] : Platform::PoolOutstanding()) {
        // Freed requests wait in a quarantine that the shutdown empties.
        if (tag != "IrpF" && usage.allocations > atBoot_[tag]) {
            left += " " + tag + " (" + std::to_string(usage.allocations - atBoot_[tag]) + ")";
        }
    }
    if (!left.empty()) {
        Fail("pool still allocated:%s", left.c_str());
    }
    Detail("no pool, no thread left");
    // Stations outlive the pool and thread checks; units_ only holds pointers into the manager,
    // which is already gone.
    stations_.clear();
    units_.clear();
    machine_.reset();
}

} // namespace Demo
