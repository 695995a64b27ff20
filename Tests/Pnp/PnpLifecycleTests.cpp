// The requests each Plug and Play path sends a driver, in order: start, removal on request (and
// refused), a rebalance's stop and start (refused, and failing to restart), surprise removal with
// and without open files, failed starts, loading and unloading.
#include "Platform/Nt/VerifierHost.h"
#include "Tests/Pnp/PnpBench.h"

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

namespace PnpTest {
namespace {

// Events for the first unit on a fresh bench, prefixed by unit number: the driver loads once, then
// AddDevice, start, and a capabilities query after the start.
const Events kStarted = {"DriverEntry", "1:AddDevice", "1:START_DEVICE", "1:QUERY_CAPABILITIES"};

TEST_F(PnpBench, PlugLoadsTheDriverAddsAndStartsThenCapabilitiesAreAskedAgain)
{
    Sim::Pnp::Unit& unit = Plug();
    EXPECT_EQ(Log().Take(), kStarted);
    EXPECT_EQ(PnpManager::State(unit), UnitState::Started);
    EXPECT_EQ(PnpManager::StartStatus(unit), STATUS_SUCCESS);
    ASSERT_NE(manager->LoadedDriver(kService), nullptr);
    PDEVICE_OBJECT top = PnpManager::TopOfStack(unit);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->DriverObject, manager->LoadedDriver(kService));
    EXPECT_TRUE(Log().wrongIrql.empty());
}

TEST_F(PnpBench, RemoveQueriesThenRemovesAndUnloadsAfterTheLastDevice)
{
    Sim::Pnp::Unit& first = Plug();
    Sim::Pnp::Unit& second = Plug();
    // DriverEntry appears once; the second unit reuses the driver loaded for the first.
    EXPECT_EQ(Log().Take(), (Events{"DriverEntry", "1:AddDevice", "1:START_DEVICE", "1:QUERY_CAPABILITIES",
                                    "2:AddDevice", "2:START_DEVICE", "2:QUERY_CAPABILITIES"}));

    // Take drains the log, so each check sees only the events of the request just made.
    EXPECT_EQ(manager->Remove(first), STATUS_SUCCESS);
    EXPECT_EQ(Log().Take(), (Events{"1:QUERY_REMOVE_DEVICE", "1:REMOVE_DEVICE"}));
    EXPECT_EQ(PnpManager::State(first), UnitState::Removed);
    EXPECT_EQ(PnpManager::TopOfStack(first), nullptr);
    // The unit is still on the bus: its physical device object stays.
    EXPECT_NE(PnpManager::Pdo(first), nullptr);
    // The second unit still has a device, so the driver stays loaded.
    EXPECT_NE(manager->LoadedDriver(kService), nullptr);

    EXPECT_EQ(manager->Remove(second), STATUS_SUCCESS);
    // Unload follows the removal of the driver's last device.
    EXPECT_EQ(Log().Take(), (Events{"2:QUERY_REMOVE_DEVICE", "2:REMOVE_DEVICE", "Unload"}));
    EXPECT_EQ(manager->LoadedDriver(kService), nullptr);
    // A second removal finds nothing to remove.
    EXPECT_EQ(manager->Remove(second), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(Log().Take().empty());
}

TEST_F(PnpBench, RefusedQueryRemoveIsCancelledAndTheCallerLearnsWhy)
{
    Sim::Pnp::Unit& unit = Plug();
    Log().Take();
    // The driver refuses QUERY_REMOVE_DEVICE for each unit number in this set.
    Log().refuseQueryRemove.insert(1);
    // The refusal becomes the caller's status, and the manager cancels the query instead of
    // removing.
    EXPECT_EQ(manager->Remove(unit), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Log().Take(), (Events{"1:QUERY_REMOVE_DEVICE", "1:CANCEL_REMOVE_DEVICE"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Started);
    ASSERT_NE(manager->LoadedDriver(kService), nullptr);

    // Once the driver lets it go, the same request goes through.
    Log().refuseQueryRemove.clear();
    EXPECT_EQ(manager->Remove(unit), STATUS_SUCCESS);
    EXPECT_EQ(Log().Take(), (Events{"1:QUERY_REMOVE_DEVICE", "1:REMOVE_DEVICE", "Unload"}));
}

TEST_F(PnpBench, RebalanceStopsAndStartsTheStackOrIsCancelledWhenRefused)
{
    Sim::Pnp::Unit& unit = Plug();
    Log().Take();
    EXPECT_EQ(manager->Rebalance(unit), STATUS_SUCCESS);
    // A granted query stops the stack and starts it again, leaving the unit started.
    EXPECT_EQ(Log().Take(), (Events{"1:QUERY_STOP_DEVICE", "1:STOP_DEVICE", "1:START_DEVICE"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Started);
    EXPECT_EQ(PnpManager::StartStatus(unit), STATUS_SUCCESS);

    Log().refuseQueryStop.insert(1);
    EXPECT_EQ(manager->Rebalance(unit), STATUS_DEVICE_BUSY);
    // A refused stop query is cancelled, and the stack keeps running.
    EXPECT_EQ(Log().Take(), (Events{"1:QUERY_STOP_DEVICE", "1:CANCEL_STOP_DEVICE"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Started);

    // A restart that fails surprise-removes the stack, removed at once with no file open; the
    // driver goes with its last device.
    Log().refuseQueryStop.clear();
    Log().failStart.insert(1);
    EXPECT_EQ(manager->Rebalance(unit), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Log().Take(), (Events{"1:QUERY_STOP_DEVICE", "1:STOP_DEVICE", "1:START_DEVICE",
                                    "1:SURPRISE_REMOVAL", "1:REMOVE_DEVICE", "Unload"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Failed);
    EXPECT_EQ(PnpManager::TopOfStack(unit), nullptr);
    // A failed unit has no stack, so a further rebalance has nothing to stop.
    EXPECT_EQ(manager->Rebalance(unit), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(Log().wrongIrql.empty());
}

// A restart that fails after the stop surprise-removes the stack; the removal follows the last
// close (at once with nothing open). The unit stays on the bus unless it is pulled out meanwhile.
TEST_F(PnpBench, AFailedRestartSurpriseRemovesAndRemovesAfterTheLastClose)
{
    struct Case
    {
        const char* name;
        bool fileOpen;
        bool pulledOutMeanwhile;
    };
    const Case cases[] = {
        {"nothing open", false, false},
        {"a file open", true, false},
        {"a file open, pulled out before it closes", true, true},
    };
    const Events restart = {"1:QUERY_STOP_DEVICE", "1:STOP_DEVICE", "1:START_DEVICE", "1:SURPRISE_REMOVAL"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shutdown();
        // Each case runs on a fresh machine with the driver state reset, so the unit is again
        // number 1 and Open(1) reaches it.
        Boot(Sim::MachineOptions{});
        Sim::Pnp::Unit& unit = Plug();
        PFILE_OBJECT file = c.fileOpen ? Open(1) : nullptr;
        EXPECT_EQ(file != nullptr, c.fileOpen);
        Log().Take();

        Log().failStart.insert(1);
        EXPECT_EQ(manager->Rebalance(unit), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(PnpManager::StartStatus(unit), STATUS_UNSUCCESSFUL);
        // With a file open, the stack is kept in the surprise-removed state until the last close.
        if (file != nullptr) {
            EXPECT_EQ(Log().Take(), restart);
            EXPECT_EQ(PnpManager::State(unit), UnitState::SurpriseRemoved);
            ASSERT_NE(PnpManager::TopOfStack(unit), nullptr);
            // Nothing more is asked of the stack until the removal.
            EXPECT_EQ(manager->Remove(unit), STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(manager->Rebalance(unit), STATUS_INVALID_DEVICE_STATE);
            if (c.pulledOutMeanwhile) {
                // Pulling the unit out now sends nothing more to the driver; the pending removal
                // still waits for the close.
                manager->Unplug(unit);
            }
            EXPECT_TRUE(Log().Take().empty());
            ObDereferenceObject(file);
            // The last close triggers the deferred removal and, with no device left, the unload.
            EXPECT_EQ(Log().Take(), (Events{"1:CLOSE", "1:REMOVE_DEVICE", "Unload"}));
        } else {
            Events removed = restart;
            // With nothing open, the removal and unload follow the surprise removal at once.
            removed.insert(removed.end(), {"1:REMOVE_DEVICE", "Unload"});
            EXPECT_EQ(Log().Take(), removed);
        }
        EXPECT_EQ(PnpManager::TopOfStack(unit), nullptr);
        EXPECT_EQ(manager->LoadedDriver(kService), nullptr);
        // Only a pulled-out unit ends Removed with its PDO deleted; otherwise it stays Failed and
        // on the bus.
        if (c.pulledOutMeanwhile) {
            EXPECT_EQ(PnpManager::State(unit), UnitState::Removed);
            EXPECT_EQ(PnpManager::Pdo(unit), nullptr);
        } else {
            // Still plugged in, as after a failed start: only pulling it out deletes the PDO.
            EXPECT_EQ(PnpManager::State(unit), UnitState::Failed);
            EXPECT_NE(PnpManager::Pdo(unit), nullptr);
            EXPECT_TRUE(Sim::Usb::HostController::Connected(PnpManager::UsbPort(unit)));
            manager->Unplug(unit);
            EXPECT_TRUE(Log().Take().empty());
            EXPECT_EQ(PnpManager::Pdo(unit), nullptr);
        }
        EXPECT_TRUE(Log().wrongIrql.empty());
        EXPECT_TRUE(LiveThreads().empty());
    }
}

TEST_F(PnpBench, UnplugWithNothingOpenRemovesAtOnceAndDeletesThePdo)
{
    Sim::Pnp::Unit& unit = Plug();
    Log().Take();
    manager->Unplug(unit);
    // Nothing is open, so the surprise removal is followed at once by the removal and, with the
    // last device gone, the unload.
    EXPECT_EQ(Log().Take(), (Events{"1:SURPRISE_REMOVAL", "1:REMOVE_DEVICE", "Unload"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Removed);
    EXPECT_EQ(PnpManager::Pdo(unit), nullptr);
    EXPECT_FALSE(Sim::Usb::HostController::Connected(PnpManager::UsbPort(unit)));
    // Unplugging again does nothing.
    manager->Unplug(unit);
    EXPECT_TRUE(Log().Take().empty());
}

TEST_F(PnpBench, UnplugWithAFileOpenRemovesOnlyAfterTheLastClose)
{
    Sim::Pnp::Unit& unit = Plug();
    // Two files on unit 1; removal must wait until both are closed.
    PFILE_OBJECT first = Open(1);
    PFILE_OBJECT second = Open(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Log().Take();

    manager->Unplug(unit);
    EXPECT_EQ(Log().Take(), (Events{"1:SURPRISE_REMOVAL"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::SurpriseRemoved);
    EXPECT_NE(PnpManager::Pdo(unit), nullptr);
    EXPECT_FALSE(Sim::Usb::HostController::Connected(PnpManager::UsbPort(unit)));

    ObDereferenceObject(first);
    // One file is still open, so the close alone is logged and the unit stays surprise-removed.
    EXPECT_EQ(Log().Take(), (Events{"1:CLOSE"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::SurpriseRemoved);

    ObDereferenceObject(second);
    EXPECT_EQ(Log().Take(), (Events{"1:CLOSE", "1:REMOVE_DEVICE", "Unload"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Removed);
    EXPECT_EQ(PnpManager::Pdo(unit), nullptr);
    EXPECT_EQ(manager->LoadedDriver(kService), nullptr);
    EXPECT_TRUE(LiveThreads().empty());
}

TEST_F(PnpBench, AFileOnAnotherUnitDoesNotHoldBackTheRemoval)
{
    Sim::Pnp::Unit& first = Plug();
    Plug();
    PFILE_OBJECT file = Open(2);
    ASSERT_NE(file, nullptr);
    Log().Take();
    manager->Unplug(first);
    // Unit 1 has nothing open and is removed at once, but unit 2's device keeps the driver loaded,
    // so no Unload follows.
    EXPECT_EQ(Log().Take(), (Events{"1:SURPRISE_REMOVAL", "1:REMOVE_DEVICE"}));
    ObDereferenceObject(file);
    EXPECT_EQ(Log().Take(), (Events{"2:CLOSE"}));
}

// One failure mode to inject into unit 1, the start status it should leave, and the events the
// driver should log.
struct StartFailure
{
    const char* name;
    bool failAddDevice;
    bool failStart;
    NTSTATUS status;
    Events events;
};

TEST_F(PnpBench, AFailedStartLeavesNoStackAndUnloadsTheDriver)
{
    // A failing AddDevice leaves no stack to remove, so START_DEVICE and REMOVE_DEVICE are
    // skipped; a failing start builds the stack and then removes it.
    const StartFailure cases[] = {
        {"AddDevice fails",
         true,
         false,
         STATUS_INSUFFICIENT_RESOURCES,
         {"DriverEntry", "1:AddDevice", "Unload"}},
        {"START_DEVICE fails",
         false,
         true,
         STATUS_UNSUCCESSFUL,
         {"DriverEntry", "1:AddDevice", "1:START_DEVICE", "1:REMOVE_DEVICE", "Unload"}},
    };
    for (const StartFailure& failure : cases) {
        SCOPED_TRACE(failure.name);
        Shutdown();
        Boot(Sim::MachineOptions{});
        if (failure.failAddDevice) {
            Log().failAddDevice.insert(1);
        }
        if (failure.failStart) {
            Log().failStart.insert(1);
        }
        Sim::Pnp::Unit& unit = Plug();
        EXPECT_EQ(Log().Take(), failure.events);
        EXPECT_EQ(PnpManager::State(unit), UnitState::Failed);
        // The status of the step that failed is kept as the unit's start status.
        EXPECT_EQ(PnpManager::StartStatus(unit), failure.status);
        EXPECT_EQ(PnpManager::TopOfStack(unit), nullptr);
        EXPECT_EQ(manager->LoadedDriver(kService), nullptr);
        // The unit stays on the bus until it is unplugged; removal has nothing to ask.
        EXPECT_EQ(manager->Remove(unit), STATUS_INVALID_DEVICE_STATE);
        manager->Unplug(unit);
        // The unit has no stack, so unplugging it only deletes the PDO and asks the driver
        // nothing.
        EXPECT_TRUE(Log().Take().empty());
        EXPECT_EQ(PnpManager::Pdo(unit), nullptr);
        EXPECT_EQ(PnpManager::State(unit), UnitState::Removed);
    }
}

TEST_F(PnpBench, AnAddDeviceThatLeavesTheDeviceInitializingIsReported)
{
    // AddDevice for unit 1 leaves DO_DEVICE_INITIALIZING set. The verifier reports this on another
    // thread, and the scope collects those reports for inspection after Plug returns.
    Log().keepInitializing.insert(1);
    std::vector<std::string> reports;
    {
        Platform::VerifierThrowScope scope;
        Plug();
        reports = scope.OtherThreadReports();
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("DO_DEVICE_INITIALIZING"), std::string::npos) << reports[0];
}

TEST_F(PnpBench, TheFirstMatchingRegistrationTakesTheDevice)
{
    // A new manager with only this registration, whose predicate accepts only devices that are not
    // high speed.
    manager.reset();
    manager = std::make_unique<PnpManager>(*controller);
    manager->RegisterDriver(u"FullSpeedOnly", DriverEntry,
                            [](Sim::Usb::DeviceModel& device) { return !device.HighSpeed(); });

    Sim::Pnp::Unit& fast = Plug();
    // The default station is high speed, so nothing matches: the unit fails with
    // STATUS_NO_SUCH_DEVICE and no driver is loaded.
    EXPECT_EQ(PnpManager::State(fast), UnitState::Failed);
    EXPECT_EQ(PnpManager::StartStatus(fast), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(Log().Take().empty());
    EXPECT_EQ(manager->LoadedDriver(u"FullSpeedOnly"), nullptr);

    Sim::Pnp::Unit& slow = Plug(Sim::TaloStationOptions::FullSpeed());
    EXPECT_EQ(PnpManager::State(slow), UnitState::Started);
    EXPECT_EQ(Log().Take(), kStarted);
    EXPECT_NE(manager->LoadedDriver(u"FullSpeedOnly"), nullptr);
}

TEST_F(PnpBench, TheManagerGoingAwayRemovesEverythingItStarted)
{
    Plug();
    Plug();
    PFILE_OBJECT file = Open(1);
    ASSERT_NE(file, nullptr);
    Log().Take();
    // The file is closed before the manager goes, so its destructor surprise-removes and removes
    // each unit in plug order, then unloads after the last one.
    ObDereferenceObject(file);
    manager.reset();
    EXPECT_EQ(Log().Take(), (Events{"1:CLOSE", "1:SURPRISE_REMOVAL", "1:REMOVE_DEVICE", "2:SURPRISE_REMOVAL",
                                    "2:REMOVE_DEVICE", "Unload"}));
    EXPECT_TRUE(LiveThreads().empty());
}

} // namespace
} // namespace PnpTest
