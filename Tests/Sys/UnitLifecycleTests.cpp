// A unit's start, power changes, stop and teardown on the simulated host controller, and the
// port class device's requests that the driver handles before port class. The test stands in
// for port class: it creates the port class device, calls the start steps as the start routine
// does, completes what the driver passes on, and tears the unit down as the adapter-common
// object's last release does.
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/IoHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Usb/HostController.h"
#include "Sys/sysw10/ControlDispatch.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/PoolTags.h"
#include "Sys/sysw10/UnitHandlers.h"
#include "Sys/sysw10/UnitLifecycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vxwm4420";

// Port class's part: whatever the driver passes on succeeds.
NTSTATUS StandInDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    const DeviceKind* kind = ExtensionPartOf(deviceObject)->kind;
    if (kind == nullptr || kind->IsPortClassDevice() == 0) {
        return CommonDispatch(deviceObject, irp);
    }
    NTSTATUS status = STATUS_SUCCESS;
    AdapterObject* referenced = nullptr;
    if (PortClassBeforeDispatch(deviceObject, irp, &status, &referenced)) {
        return status;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void StandInUnload(PDRIVER_OBJECT)
{
    DriverGlobalsRelease();
}

NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_POWER, IRP_MJ_PNP}) {
        driver->MajorFunction[major] = StandInDispatch;
    }
    driver->DriverUnload = StandInUnload;
    return DriverGlobalsInitialize(registryPath);
}

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Unit
{
    std::unique_ptr<Sim::TaloStation> station;
    Sim::Usb::Port* port = nullptr;
    PDEVICE_OBJECT device = nullptr;
    AdapterObject* adapter = nullptr;
    DEVICE_POWER_STATE power = PowerDeviceD0;
};

class UnitLifecycleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        machine = std::make_unique<Sim::Machine>();
        controller = std::make_unique<Sim::Usb::HostController>(u"\\Device\\USBFDO-3");
        ASSERT_TRUE(Platform::CreateRegistryKey(kServiceKey));
        ASSERT_EQ(Platform::LoadDriver(Platform::AsWide(u"Vxwm4420"), StandInEntry, &driver), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        for (auto& unit : units) {
            Remove(*unit);
        }
        units.clear();
        Platform::UnloadDriver(driver);
        EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
        EXPECT_EQ(Platform::PoolOutstandingForTag(kTagDescriptor).allocations, 0u);
        controller.reset();
        // The machine checks at shutdown that no pool, thread or timer is left.
        machine.reset();
    }

    // Plugs a unit and creates its port class device as the add-device routine leaves it.
    Unit& Plug(const Sim::TaloStationOptions& options = {})
    {
        auto unit = std::make_unique<Unit>();
        unit->station = std::make_unique<Sim::TaloStation>(options);
        unit->port = &controller->Plug(*unit->station);
        EXPECT_EQ(IoCreateDevice(driver, kDeviceExtensionSize, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &unit->device),
                  STATUS_SUCCESS);
        DeviceExtensionPart* part = ExtensionPartOf(unit->device);
        part->kind = &g_PortClassDeviceKind;
        part->driverObject = driver;
        part->physicalDeviceObject = Sim::Usb::HostController::Pdo(*unit->port);
        unit->device->Flags &= ~DO_DEVICE_INITIALIZING;
        units.push_back(std::move(unit));
        return *units.back();
    }

    // The start routine's steps; false when the device start failed.
    bool Start(Unit& unit)
    {
        unit.adapter = UnitStartObjects(unit.device);
        if (unit.adapter == nullptr) {
            return true;
        }
        unit.power = PowerDeviceD0;
        if (!UnitDeviceStart(unit.adapter)) {
            Teardown(unit);
            return false;
        }
        UnitStartTick(unit.adapter);
        return true;
    }

    Unit& PlugAndStart(const Sim::TaloStationOptions& options = {})
    {
        Unit& unit = Plug(options);
        EXPECT_TRUE(Start(unit));
        return unit;
    }

    void Teardown(Unit& unit)
    {
        if (unit.adapter != nullptr) {
            UnitTeardown(unit.adapter);
            unit.adapter = nullptr;
        }
    }

    void Remove(Unit& unit)
    {
        if (unit.device == nullptr) {
            return;
        }
        Teardown(unit);
        IoDeleteDevice(unit.device);
        unit.device = nullptr;
        controller->Remove(*unit.port);
    }

    // Sends a request to a device and answers its status.
    NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                  SYSTEM_POWER_STATE systemState = PowerSystemWorking)
    {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        stack->MinorFunction = minor;
        if (major == IRP_MJ_POWER) {
            stack->Parameters.Power.Type = SystemPowerState;
            stack->Parameters.Power.State.SystemState = systemState;
        }
        IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(device, irp);
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }

    LONG EngineTicks(Unit& unit)
    {
        return unit.adapter->usbDevice.paramBlock.placeholderCalls.ticks.engineTicks;
    }

    ULONG State(Unit& unit) { return ReadUnitState(&unit.adapter->usbDevice); }

    std::unique_ptr<Sim::Machine> machine;
    std::unique_ptr<Sim::Usb::HostController> controller;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<Unit>> units;
};

TEST_F(UnitLifecycleTest, AHighSpeedUnitStartsWithControlDeviceLinkAndTick)
{
    Unit& unit = PlugAndStart();
    ASSERT_NE(unit.adapter, nullptr);
    EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, unit.adapter);
    EXPECT_EQ(State(unit), UnitStarted);
    EXPECT_NE(unit.adapter->usbDevice.binding.highSpeed, 0u);
    EXPECT_NE(unit.adapter->controlDevice, nullptr);
    EXPECT_TRUE(unit.adapter->controlLinkCreated);
    EXPECT_EQ(unit.adapter->idProduct, 0x4420);
    EXPECT_EQ(unit.adapter->referenceCount, 1);
    EXPECT_NE(unit.adapter->usbDevice.midiOutPipe.handle, nullptr);
    EXPECT_NE(unit.adapter->usbDevice.midiInPipe.handle, nullptr);
    ULONG reached = unit.adapter->usbDevice.paramBlock.placeholderCalls.reached;
    EXPECT_NE(reached & kReachedMidiStart, 0u);
    EXPECT_NE(reached & kReachedEngineStart, 0u);
    machine->RunFor(2000000); // 200 ms
    EXPECT_GT(EngineTicks(unit), 5);
}

TEST_F(UnitLifecycleTest, AFifthUnitStaysInertAndTheOthersKeepWorking)
{
    std::vector<Unit*> started;
    for (int i = 0; i < 4; ++i) {
        started.push_back(&PlugAndStart());
    }
    Unit& fifth = PlugAndStart();
    EXPECT_EQ(fifth.adapter, nullptr);
    EXPECT_EQ(ExtensionPartOf(fifth.device)->adapter, nullptr);
    for (ULONG i = 0; i < 4; ++i) {
        ASSERT_NE(started[i]->adapter, nullptr);
        EXPECT_EQ(started[i]->adapter->unitIndex, i);
        EXPECT_EQ(State(*started[i]), UnitStarted);
    }
    LONG before = EngineTicks(*started[3]);
    machine->RunFor(500000);
    EXPECT_GT(EngineTicks(*started[3]), before);
    // Only four objects are alive; the fifth's went with its failed bring-up.
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 4u);
}

TEST_F(UnitLifecycleTest, AFullSpeedUnitKeepsItsControlDeviceWithoutLinkOrFilters)
{
    Unit& unit = PlugAndStart(Sim::TaloStationOptions::FullSpeed());
    ASSERT_NE(unit.adapter, nullptr);
    EXPECT_EQ(unit.adapter->usbDevice.binding.highSpeed, 0u);
    EXPECT_NE(unit.adapter->controlDevice, nullptr);
    EXPECT_FALSE(unit.adapter->controlLinkCreated);
    EXPECT_EQ(State(unit), UnitStarted);
    ULONG reached = unit.adapter->usbDevice.paramBlock.placeholderCalls.reached;
    EXPECT_EQ(reached & (kReachedMidiStart | kReachedEngineStart), 0u);
    EXPECT_FALSE(unit.adapter->usbDevice.midiWorkerStarted);
}

TEST_F(UnitLifecycleTest, TheSerialNumberRuleTakesOnlyFirmwareGenerationOne)
{
    struct Case
    {
        UCHAR serial;
        USHORT bcdDevice;
        bool accepted;
    };
    const Case cases[] = {{3, 0x0200, false}, {3, 0x0105, true}, {0, 0x0200, true}, {1, 0x0001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "serial " << int(c.serial) << " bcdDevice " << std::hex << c.bcdDevice);
        Unit& unit = PlugAndStart(Sim::TaloStationOptions::SerialNumber(c.serial, c.bcdDevice));
        EXPECT_EQ(unit.adapter != nullptr, c.accepted);
        Remove(unit);
    }
}

TEST_F(UnitLifecycleTest, WithoutPoolForTheAdapterObjectTheStartSucceedsInert)
{
    Unit& unit = Plug();
    Platform::PoolFailNextAllocations(1);
    EXPECT_TRUE(Start(unit));
    Platform::PoolFailNextAllocations(0);
    EXPECT_EQ(unit.adapter, nullptr);
    EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, nullptr);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
}

TEST_F(UnitLifecycleTest, AFailedDeviceStartUndoesTheUnit)
{
    for (LONG step : {LONG(kReachedMidiStart), LONG(kReachedEngineStart)}) {
        SCOPED_TRACE(step);
        g_PlaceholderFailStart = step;
        Unit& unit = Plug();
        EXPECT_FALSE(Start(unit));
        g_PlaceholderFailStart = 0;
        EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, nullptr);
        EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
        Remove(unit);
    }
}

TEST_F(UnitLifecycleTest, D3AndBackToD0WithTheDeviceConnected)
{
    Unit& unit = PlugAndStart();
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD3);
    EXPECT_EQ(unit.power, PowerDeviceD3);
    EXPECT_EQ(State(unit), UnitLowPower);
    EXPECT_FALSE(unit.adapter->usbDevice.midiWorkerStarted);
    LONG asleep = EngineTicks(unit);
    machine->RunFor(500000);
    EXPECT_EQ(EngineTicks(unit), asleep);

    unit.adapter->usbDevice.paramBlock.placeholderCalls.reached = 0;
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD0);
    EXPECT_EQ(unit.power, PowerDeviceD0);
    EXPECT_EQ(State(unit), UnitStarted);
    EXPECT_TRUE(unit.adapter->usbDevice.midiWorkerStarted);
    ULONG reached = unit.adapter->usbDevice.paramBlock.placeholderCalls.reached;
    EXPECT_NE(reached & kReachedMidiResume, 0u);
    EXPECT_NE(reached & kReachedEngineResume, 0u);
    machine->RunFor(500000);
    EXPECT_GT(EngineTicks(unit), asleep);
}

TEST_F(UnitLifecycleTest, D0WhileThePortReportsTheDeviceGoneOnlyStoresThePowerState)
{
    Unit& unit = PlugAndStart();
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD3);
    controller->Unplug(*unit.port);
    LONG asleep = EngineTicks(unit);
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD0);
    EXPECT_EQ(unit.power, PowerDeviceD0);
    EXPECT_EQ(State(unit), UnitLowPower);
    EXPECT_FALSE(unit.adapter->usbDevice.midiWorkerStarted);
    machine->RunFor(500000);
    EXPECT_EQ(EngineTicks(unit), asleep);
}

TEST_F(UnitLifecycleTest, TheSameOrAnUnknownPowerStateChangesNothing)
{
    Unit& unit = PlugAndStart();
    for (DEVICE_POWER_STATE state : {PowerDeviceD0, PowerDeviceUnspecified, PowerDeviceMaximum}) {
        UnitPowerChange(unit.adapter, &unit.power, state);
        EXPECT_EQ(unit.power, PowerDeviceD0);
        EXPECT_EQ(State(unit), UnitStarted);
    }
}

TEST_F(UnitLifecycleTest, SystemWorkingAfterLowPowerMarksTheUnitResumed)
{
    Unit& unit = PlugAndStart();
    EXPECT_EQ(Send(unit.device, IRP_MJ_POWER, IRP_MN_SET_POWER), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitStarted);
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD3);
    EXPECT_EQ(Send(unit.device, IRP_MJ_POWER, IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitLowPower);
    EXPECT_EQ(Send(unit.device, IRP_MJ_POWER, IRP_MN_SET_POWER), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitResumed);
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD0);
    EXPECT_EQ(State(unit), UnitStarted);
}

TEST_F(UnitLifecycleTest, QueryRemoveIsRefusedWhileTheUnitIsInUse)
{
    Unit& unit = PlugAndStart();
    unit.adapter->usbDevice.paramBlock.placeholderCalls.streamsActive = 1;
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitStarted);
    unit.adapter->usbDevice.paramBlock.placeholderCalls.streamsActive = 0;
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
}

TEST_F(UnitLifecycleTest, AFullSpeedUnitInUseDoesNotRefuseQueryRemove)
{
    Unit& unit = PlugAndStart(Sim::TaloStationOptions::FullSpeed());
    unit.adapter->usbDevice.paramBlock.placeholderCalls.streamsActive = 1;
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
}

TEST_F(UnitLifecycleTest, AHandleOpenedBeforeASurpriseRemovalKeepsTheObjectUntilClosed)
{
    Unit& unit = PlugAndStart();
    AdapterObject* adapter = unit.adapter;
    PDEVICE_OBJECT controlDevice = adapter->controlDevice;
    ASSERT_EQ(Send(unit.device, IRP_MJ_CREATE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->referenceCount, 2);

    controller->Unplug(*unit.port);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitSurpriseRemoved);
    Teardown(unit);
    // The object, its control device and its link live on; new opens are refused.
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 1u);
    EXPECT_EQ(ReadUnitState(&adapter->usbDevice), UnitStopped);
    EXPECT_EQ(Send(controlDevice, IRP_MJ_CREATE), STATUS_DELETE_PENDING);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CREATE), STATUS_DELETE_PENDING);

    EXPECT_EQ(Send(unit.device, IRP_MJ_CLOSE), STATUS_SUCCESS);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
    EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, nullptr);
}

TEST_F(UnitLifecycleTest, SurpriseRemovalLeavesANotStartedOrStoppedStateAlone)
{
    Unit& unit = PlugAndStart();
    SetUnitState(&unit.adapter->usbDevice, UnitStopped);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitStopped);
    SetUnitState(&unit.adapter->usbDevice, UnitLowPower);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(State(unit), UnitSurpriseRemoved);
}

TEST_F(UnitLifecycleTest, AnInertUnitPassesEveryRequestOn)
{
    Unit& unit = PlugAndStart(Sim::TaloStationOptions::SerialNumber(3, 0x0200));
    ASSERT_EQ(unit.adapter, nullptr);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CREATE), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_POWER, IRP_MN_SET_POWER), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CLOSE), STATUS_SUCCESS);
}

} // namespace
