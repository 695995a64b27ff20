// The Plug and Play and power manager: builds, starts, powers and removes device stacks over
// the units of a USB host controller. Every operation runs on a system thread of its own at
// PASSIVE_LEVEL (where Windows sends these IRPs) and holds the manager's operation lock, a
// kernel event, so operations from several threads follow one another.
#include "Sim/Pnp/PnpManager.h"

#include "Platform/Nt/IoHost.h"
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/VerifierHost.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Pnp/PnpRequests.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace Sim::Pnp {

struct DriverImage
{
    DriverImage(std::u16string s, PDRIVER_INITIALIZE e, DriverMatch m)
        : service(std::move(s)), entry(e), match(std::move(m))
    {
    }

    std::u16string service;
    PDRIVER_INITIALIZE entry;
    DriverMatch match;
    // Read by the close hook from any thread.
    std::atomic<PDRIVER_OBJECT> object{nullptr};
    std::atomic<int> devices{0};
};

struct Unit
{
    Sim::Usb::DeviceModel* device = nullptr;
    Sim::Usb::Port* port = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    DriverImage* driver = nullptr;
    std::atomic<UnitState> state{UnitState::Failed};
    std::atomic<NTSTATUS> startStatus{STATUS_PENDING};
    std::atomic<bool> stack{false}; // a driver's stack stands on the physical device object
    uint64_t startOrder = 0;
    bool removalDue = false; // surprise-removed, or a file of it closed: look whether to remove
};

struct PnpManager::Impl
{
    explicit Impl(Sim::Usb::HostController& c) : controller(c) {}

    Sim::Usb::HostController& controller;
    std::list<DriverImage> drivers;
    std::list<Unit> units;
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    uint64_t nextStartOrder = 1;
    // Serialises operations; a synchronization event, signalled while no operation runs.
    KEVENT operationLock;
    // Guards the list of units and their removalDue marks, which the close hook reads and sets
    // from any thread.
    std::mutex marksLock;
    uint64_t closedHook = 0;

    // ---- Running operations ----
    void Run(const char* what, const std::function<void()>& body);
    void Locked(const std::function<void()>& body);

    // ---- Steps (operation lock held, on a manager thread) ----
    void Enumerate(Unit& unit);
    void SendRemove(Unit& unit);
    void SurpriseRemove(Unit& unit);
    void FinishRemoval(Unit& unit);
    void ReleaseDriver(DriverImage& driver);
    bool DriverIdle(const DriverImage& driver);
    void UnloadIdleDrivers();
    void DrainDueRemovals();
    bool FilesOpen(const Unit& unit);
    void OnDeviceClosed(PDEVICE_OBJECT device);
    std::vector<Unit*> StartedUnits(bool latestFirst);
    NTSTATUS SystemPower(Unit& unit, UCHAR minor, SYSTEM_POWER_STATE state);
    // The query of a removal or a stop to a started unit while the machine is awake; a refused
    // query is cancelled. Answers the query's status (STATUS_INVALID_DEVICE_STATE: not sent).
    NTSTATUS QueryStarted(Unit& unit, UCHAR query, UCHAR cancel);
};

namespace {

thread_local PnpManager::Impl* tlsOperation = nullptr;

} // namespace

// ---- Running operations ------------------------------------------------------------------------

void PnpManager::Impl::Locked(const std::function<void()>& body)
{
    KeWaitForSingleObject(&operationLock, Executive, KernelMode, FALSE, nullptr);
    tlsOperation = this;
    body();
    DrainDueRemovals();
    UnloadIdleDrivers();
    tlsOperation = nullptr;
    KeSetEvent(&operationLock, IO_NO_INCREMENT, FALSE);
}

void PnpManager::Impl::Run(const char* what, const std::function<void()>& body)
{
    Platform::CheckIrqlRange(what, PASSIVE_LEVEL, PASSIVE_LEVEL, std::source_location::current());
    Sim::Kernel& kernel = Sim::CurrentKernel();
    PKTHREAD thread = kernel.StartThread(Sim::Machine::Current().SystemProcess(), true, "PnpManager", [&] {
        Locked(body);
        return STATUS_SUCCESS;
    });
    if (thread == nullptr) {
        Platform::VerifierFail("PNP_MANAGER", std::string(what) + ": no pool for the manager's thread",
                               std::source_location::current());
        return;
    }
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

// ---- Steps -----------------------------------------------------------------------------------

void PnpManager::Impl::Enumerate(Unit& unit)
{
    // The bus driver reports the new device's capabilities before any driver is loaded for it.
    DEVICE_CAPABILITIES caps;
    SendCapabilitiesQuery(unit.pdo, caps);

    DriverImage* driver = nullptr;
    for (DriverImage& candidate : drivers) {
        if (!candidate.match || candidate.match(*unit.device)) {
            driver = &candidate;
            break;
        }
    }
    if (driver == nullptr) {
        unit.startStatus = STATUS_NO_SUCH_DEVICE;
        unit.state = UnitState::Failed;
        return;
    }
    if (driver->object == nullptr) {
        PDRIVER_OBJECT object = nullptr;
        NTSTATUS status =
            Platform::LoadDriver(Platform::AsWide(driver->service.c_str()), driver->entry, &object);
        driver->object = NT_SUCCESS(status) ? object : nullptr;
        if (!NT_SUCCESS(status)) {
            unit.startStatus = status;
            unit.state = UnitState::Failed;
            return;
        }
    }
    unit.driver = driver;
    driver->devices++;
    PDRIVER_OBJECT object = driver->object;
    PDRIVER_ADD_DEVICE addDevice = object->DriverExtension->AddDevice;
    NTSTATUS status = addDevice != nullptr ? addDevice(object, unit.pdo) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        // Nothing of the driver is left on the device: no remove request follows a failed AddDevice.
        unit.startStatus = status;
        unit.state = UnitState::Failed;
        unit.driver = nullptr;
        ReleaseDriver(*driver);
        return;
    }
    unit.stack = true;
    PDEVICE_OBJECT top = IoGetAttachedDevice(unit.pdo);
    if (top->Flags & DO_DEVICE_INITIALIZING) {
        Platform::VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                               "AddDevice returned with DO_DEVICE_INITIALIZING still set on the new device",
                               std::source_location::current());
    }
    status = SendStart(unit.pdo);
    unit.startStatus = status;
    if (!NT_SUCCESS(status)) {
        // A stack that fails to start is removed at once.
        SendRemove(unit);
        unit.state = UnitState::Failed;
        FinishRemoval(unit);
        return;
    }
    // Once every driver has started the device, the stack is asked again, from the top.
    SendCapabilitiesQuery(unit.pdo, caps);
    unit.startOrder = nextStartOrder++;
    unit.state = UnitState::Started;
}

void PnpManager::Impl::SendRemove(Unit& unit)
{
    SendPnp(unit.pdo, IRP_MN_REMOVE_DEVICE);
    unit.stack = false;
}

// SURPRISE_REMOVAL; REMOVE_DEVICE follows once no file is open on the stack, at the end of this
// operation when none is, else after the last close.
void PnpManager::Impl::SurpriseRemove(Unit& unit)
{
    SendPnp(unit.pdo, IRP_MN_SURPRISE_REMOVAL);
    unit.state = UnitState::SurpriseRemoved;
    std::lock_guard<std::mutex> lock(marksLock);
    unit.removalDue = true;
}

void PnpManager::Impl::FinishRemoval(Unit& unit)
{
    if (unit.driver != nullptr) {
        DriverImage* driver = unit.driver;
        unit.driver = nullptr;
        ReleaseDriver(*driver);
    }
}

void PnpManager::Impl::ReleaseDriver(DriverImage& driver)
{
    --driver.devices;
    UnloadIdleDrivers();
}

bool PnpManager::Impl::DriverIdle(const DriverImage& driver)
{
    if (driver.devices != 0 || driver.object == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(Platform::IopDatabaseLock());
    return driver.object.load()->DeviceObject == nullptr;
}

void PnpManager::Impl::UnloadIdleDrivers()
{
    for (DriverImage& driver : drivers) {
        if (DriverIdle(driver)) {
            Platform::UnloadDriver(driver.object);
            driver.object = nullptr;
        }
    }
}

bool PnpManager::Impl::FilesOpen(const Unit& unit)
{
    std::lock_guard<std::mutex> lock(Platform::IopDatabaseLock());
    for (PDEVICE_OBJECT device = unit.pdo; device != nullptr; device = device->AttachedDevice) {
        if (device->ReferenceCount != 0) {
            return true;
        }
    }
    return false;
}

void PnpManager::Impl::DrainDueRemovals()
{
    for (Unit& unit : units) {
        bool due;
        {
            std::lock_guard<std::mutex> lock(marksLock);
            due = unit.removalDue;
            unit.removalDue = false;
        }
        if (!due || unit.state != UnitState::SurpriseRemoved || FilesOpen(unit)) {
            continue;
        }
        SendRemove(unit);
        if (Sim::Usb::HostController::Connected(*unit.port)) {
            // A stack whose restart failed: the unit stays on the bus, as after a failed start.
            unit.state = UnitState::Failed;
        } else {
            unit.state = UnitState::Removed;
            controller.Remove(*unit.port);
            unit.pdo = nullptr;
        }
        FinishRemoval(unit);
    }
}

void PnpManager::Impl::OnDeviceClosed(PDEVICE_OBJECT device)
{
    bool marked = false;
    {
        std::lock_guard<std::mutex> marks(marksLock);
        std::lock_guard<std::mutex> lock(Platform::IopDatabaseLock());
        for (Unit& unit : units) {
            if (unit.state != UnitState::SurpriseRemoved || !unit.stack) {
                continue;
            }
            for (PDEVICE_OBJECT member = unit.pdo; member != nullptr; member = member->AttachedDevice) {
                if (member == device) {
                    unit.removalDue = true;
                    marked = true;
                }
            }
        }
    }
    if (tlsOperation == this) {
        return; // the running operation removes it (and unloads) before it ends
    }
    if (!marked) {
        // A removed device whose files kept it (and its driver) alive may just have gone.
        bool waiting = false;
        {
            std::lock_guard<std::mutex> marks(marksLock);
            for (const DriverImage& driver : drivers) {
                waiting = waiting || (driver.devices == 0 && driver.object != nullptr);
            }
        }
        if (!waiting) {
            return;
        }
    }
    Run("the removal after the last close", [] {});
}

std::vector<Unit*> PnpManager::Impl::StartedUnits(bool latestFirst)
{
    std::vector<Unit*> started;
    for (Unit& unit : units) {
        if (unit.state == UnitState::Started) {
            started.push_back(&unit);
        }
    }
    std::sort(started.begin(), started.end(), [latestFirst](const Unit* a, const Unit* b) {
        return latestFirst ? a->startOrder > b->startOrder : a->startOrder < b->startOrder;
    });
    return started;
}

NTSTATUS PnpManager::Impl::QueryStarted(Unit& unit, UCHAR query, UCHAR cancel)
{
    if (unit.state != UnitState::Started || systemState != PowerSystemWorking) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = SendPnp(unit.pdo, query);
    if (!NT_SUCCESS(status)) {
        SendPnp(unit.pdo, cancel);
    }
    return status;
}

NTSTATUS PnpManager::Impl::SystemPower(Unit& unit, UCHAR minor, SYSTEM_POWER_STATE state)
{
    return SendSystemPower(unit.pdo, minor, state);
}

// ---- The manager -------------------------------------------------------------------------------

PnpManager::PnpManager(Sim::Usb::HostController& controller) : impl_(std::make_unique<Impl>(controller))
{
    KeInitializeEvent(&impl_->operationLock, SynchronizationEvent, TRUE);
    Impl* impl = impl_.get();
    impl_->closedHook =
        Platform::AddDeviceClosedHook([impl](PDEVICE_OBJECT device) { impl->OnDeviceClosed(device); });
}

PnpManager::~PnpManager()
{
    Platform::RemoveDeviceClosedHook(impl_->closedHook);
    Impl& impl = *impl_;
    impl.Run("PnpManager teardown", [&impl] {
        for (Unit& unit : impl.units) {
            UnitState state = unit.state;
            if (state == UnitState::Started) {
                SendPnp(unit.pdo, IRP_MN_SURPRISE_REMOVAL);
            }
            if (unit.stack) {
                impl.SendRemove(unit);
            }
            if (state != UnitState::Removed || unit.pdo != nullptr) {
                unit.state = UnitState::Removed;
                impl.FinishRemoval(unit);
            }
            if (unit.pdo != nullptr) {
                impl.controller.Remove(*unit.port);
                unit.pdo = nullptr;
            }
        }
    });
}

void PnpManager::RegisterDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE driverEntry,
                                DriverMatch match)
{
    Impl& impl = *impl_;
    impl.Run("PnpManager::RegisterDriver", [&] {
        std::lock_guard<std::mutex> lock(impl.marksLock);
        impl.drivers.emplace_back(serviceName, driverEntry, std::move(match));
    });
}

Unit& PnpManager::Plug(Sim::Usb::DeviceModel& device, const Sim::Usb::PortOptions& options)
{
    Impl& impl = *impl_;
    Unit* plugged = nullptr;
    impl.Run("PnpManager::Plug", [&] {
        {
            std::lock_guard<std::mutex> lock(impl.marksLock);
            plugged = &impl.units.emplace_back();
        }
        Unit& unit = *plugged;
        unit.device = &device;
        unit.port = &impl.controller.Plug(device, options);
        unit.pdo = Sim::Usb::HostController::Pdo(*unit.port);
        if (unit.pdo == nullptr) {
            unit.startStatus = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        if (impl.systemState != PowerSystemWorking) {
            unit.state = UnitState::AwaitingStart;
            return;
        }
        impl.Enumerate(unit);
    });
    return *plugged;
}

NTSTATUS PnpManager::Remove(Unit& unit)
{
    Impl& impl = *impl_;
    NTSTATUS result = STATUS_SUCCESS;
    impl.Run("PnpManager::Remove", [&] {
        NTSTATUS query = impl.QueryStarted(unit, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE);
        if (!NT_SUCCESS(query)) {
            result = query;
            return;
        }
        impl.SendRemove(unit);
        unit.state = UnitState::Removed;
        impl.FinishRemoval(unit);
    });
    return result;
}

NTSTATUS PnpManager::Rebalance(Unit& unit)
{
    Impl& impl = *impl_;
    NTSTATUS result = STATUS_SUCCESS;
    impl.Run("PnpManager::Rebalance", [&] {
        NTSTATUS query = impl.QueryStarted(unit, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE);
        if (!NT_SUCCESS(query)) {
            result = query;
            return;
        }
        // A stop must not fail; the stack starts again on the resources it is given now.
        SendPnp(unit.pdo, IRP_MN_STOP_DEVICE);
        NTSTATUS status = SendStart(unit.pdo);
        unit.startStatus = status;
        if (!NT_SUCCESS(status)) {
            // Unlike a first start, a failed restart surprise-removes the stack: its files may
            // still be open.
            impl.SurpriseRemove(unit);
            result = status;
        }
    });
    return result;
}

void PnpManager::Unplug(Unit& unit)
{
    Impl& impl = *impl_;
    impl.Run("PnpManager::Unplug", [&] {
        if (unit.pdo == nullptr) {
            return;
        }
        impl.controller.Unplug(*unit.port);
        if (unit.state == UnitState::Started) {
            impl.SurpriseRemove(unit);
            return;
        }
        if (unit.state == UnitState::SurpriseRemoved) {
            return; // the removal after the last close deletes the PDO
        }
        impl.controller.Remove(*unit.port);
        unit.pdo = nullptr;
        unit.state = UnitState::Removed;
    });
}

NTSTATUS PnpManager::Sleep(SYSTEM_POWER_STATE state)
{
    Impl& impl = *impl_;
    NTSTATUS result = STATUS_SUCCESS;
    impl.Run("PnpManager::Sleep", [&] {
        if (impl.systemState != PowerSystemWorking || state <= PowerSystemWorking ||
            state >= PowerSystemShutdown) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        std::vector<Unit*> order = impl.StartedUnits(true);
        std::vector<Unit*> queried;
        for (Unit* unit : order) {
            NTSTATUS status = impl.SystemPower(*unit, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status)) {
                // The transition is abandoned: the stacks already asked hear that S0 stays.
                for (Unit* asked : queried) {
                    impl.SystemPower(*asked, IRP_MN_SET_POWER, PowerSystemWorking);
                }
                result = status;
                return;
            }
            queried.push_back(unit);
        }
        for (Unit* unit : order) {
            impl.SystemPower(*unit, IRP_MN_SET_POWER, state);
        }
        impl.systemState = state;
    });
    return result;
}

NTSTATUS PnpManager::Wake()
{
    Impl& impl = *impl_;
    NTSTATUS result = STATUS_SUCCESS;
    impl.Run("PnpManager::Wake", [&] {
        if (impl.systemState == PowerSystemWorking) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        for (Unit* unit : impl.StartedUnits(false)) {
            impl.SystemPower(*unit, IRP_MN_SET_POWER, PowerSystemWorking);
        }
        impl.systemState = PowerSystemWorking;
        for (Unit& unit : impl.units) {
            if (unit.state == UnitState::AwaitingStart) {
                impl.Enumerate(unit);
            }
        }
    });
    return result;
}

SYSTEM_POWER_STATE PnpManager::SystemState() const
{
    SYSTEM_POWER_STATE state = PowerSystemWorking;
    impl_->Run("PnpManager::SystemState", [&] { state = impl_->systemState; });
    return state;
}

UnitState PnpManager::State(const Unit& unit)
{
    return unit.state;
}

NTSTATUS PnpManager::StartStatus(const Unit& unit)
{
    return unit.startStatus;
}

PDEVICE_OBJECT PnpManager::Pdo(const Unit& unit)
{
    return unit.pdo;
}

Sim::Usb::Port& PnpManager::UsbPort(const Unit& unit)
{
    return *unit.port;
}

PDEVICE_OBJECT PnpManager::TopOfStack(const Unit& unit)
{
    if (!unit.stack || unit.pdo == nullptr) {
        return nullptr;
    }
    return IoGetAttachedDevice(unit.pdo);
}

PDRIVER_OBJECT PnpManager::LoadedDriver(const std::u16string& serviceName) const
{
    PDRIVER_OBJECT object = nullptr;
    impl_->Run("PnpManager::LoadedDriver", [&] {
        for (const DriverImage& driver : impl_->drivers) {
            if (driver.service == serviceName) {
                object = driver.object;
            }
        }
    });
    return object;
}

} // namespace Sim::Pnp
