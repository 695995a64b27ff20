// The Plug and Play and power manager of the simulated machine: it enumerates the units plugged
// into a USB host controller, loads the driver registered for each (DriverEntry once per
// image), builds the device stack (AddDevice), starts it, removes it on request or when the
// unit vanishes, moves the machine between working and sleeping, and unloads a driver after
// its last device is gone. Every operation sends the IRPs Windows sends, in Windows' order, at
// PASSIVE_LEVEL from a system thread, and returns once the requests have completed.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Usb/HostController.h"

#include <functional>
#include <memory>
#include <string>

namespace Sim::Pnp {

// Whether a driver takes a device (by its model: descriptors, speed, ...).
using DriverMatch = std::function<bool(Sim::Usb::DeviceModel& device)>;

enum class UnitState
{
    // Plugged in while the machine sleeps: enumerated and started at wake.
    AwaitingStart,
    // AddDevice or START_DEVICE failed (a restart's stack once removed): the stack was torn down,
    // the unit stays plugged in.
    Failed,
    Started,
    // Unplugged, or failed to restart, with handles open: SURPRISE_REMOVAL sent, REMOVE_DEVICE
    // waits for the last close.
    SurpriseRemoved,
    // REMOVE_DEVICE sent (the unit may still be plugged in after a requested removal), or a unit
    // without a stack unplugged.
    Removed,
};

struct Unit;

class PnpManager
{
public:
    explicit PnpManager(Sim::Usb::HostController& controller);
    // Removes what is left (REMOVE_DEVICE even with files open, as the machine goes away) and
    // unloads every driver.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Drivers are unloaded once their last device is removed and their last device object is
    // gone (a deleted device with files still open keeps its driver until the last close).
    // Devices for which `match` answers true (every device when it is empty) get this driver,
    // loaded as "\Driver\<serviceName>". The first registration that matches wins.
    void RegisterDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE driverEntry,
                        DriverMatch match = {});

    // Plugs the device into a new root port and brings its stack up: capabilities from the bus
    // driver, the driver loaded if needed, AddDevice, START_DEVICE, capabilities from the top.
    // The unit's StartStatus says how the start went.
    Unit& Plug(Sim::Usb::DeviceModel& device, const Sim::Usb::PortOptions& options = {});
    // QUERY_REMOVE_DEVICE, then REMOVE_DEVICE; when the query is refused, CANCEL_REMOVE_DEVICE
    // and the refusal's status is answered.
    NTSTATUS Remove(Unit& unit);
    // A resource rebalance of the unit's stack: QUERY_STOP_DEVICE; when it is refused,
    // CANCEL_STOP_DEVICE and the refusal's status is answered. Otherwise STOP_DEVICE, then
    // START_DEVICE again (with empty resource lists, as the first). A failed restart's status is
    // answered (StartStatus says it too) and the stack surprise-removed: SURPRISE_REMOVAL, then
    // REMOVE_DEVICE once no file is open on it; the unit is then Failed, still plugged in.
    NTSTATUS Rebalance(Unit& unit);
    // The unit vanishes from the bus: SURPRISE_REMOVAL, then REMOVE_DEVICE once no file is open
    // on the stack (at once when none is), then the physical device object is deleted.
    void Unplug(Unit& unit);

    // S0 -> `state`: QUERY_POWER to every started stack (latest started first), then SET_POWER.
    // A refused query ends the transition (SET_POWER S0 to those queried) and is answered.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    // Back to S0: SET_POWER S0 to every started stack, earliest started first.
    NTSTATUS Wake();
    SYSTEM_POWER_STATE SystemState() const;

    static UnitState State(const Unit& unit);
    static NTSTATUS StartStatus(const Unit& unit);
    static PDEVICE_OBJECT Pdo(const Unit& unit);
    static Sim::Usb::Port& UsbPort(const Unit& unit);
    // The top of the unit's stack, or null once it is removed.
    static PDEVICE_OBJECT TopOfStack(const Unit& unit);
    // The loaded driver object of a registered service, or null when it is not loaded.
    PDRIVER_OBJECT LoadedDriver(const std::u16string& serviceName) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Sim::Pnp
