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
#include "Tests/Support/SystemThreads.h"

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
    HandleReference* record = nullptr;
    if (PortClassBeforeDispatch(deviceObject, irp, &status, &record)) {
        return status;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    PortClassCreateDone(record, STATUS_SUCCESS);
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
    void SetUp() override { Boot(); }
    void TearDown() override { Shutdown(); }

    void Boot(const Sim::MachineOptions& options = {})
    {
        machine = std::make_unique<Sim::Machine>(options);
        controller = std::make_unique<Sim::Usb::HostController>(u"\\Device\\USBFDO-3");
        ASSERT_TRUE(Platform::CreateRegistryKey(kServiceKey));
        ASSERT_EQ(Platform::LoadDriver(Platform::AsWide(u"Vxwm4420"), StandInEntry, &driver), STATUS_SUCCESS);
    }

    void Shutdown()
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

    // Sends a request to a device and answers its status; a CREATE or CLOSE is of `file`.
    NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                  SYSTEM_POWER_STATE systemState = PowerSystemWorking, PFILE_OBJECT file = nullptr)
    {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = major;
        stack->MinorFunction = minor;
        if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) {
            stack->FileObject = file != nullptr ? file : &file_;
        }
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

    // The time of the unit's last tick: it moves while the tick runs.
    ULONGLONG LastTick(Unit& unit) { return __atomic_load_n(&unit.adapter->lastTickTime, __ATOMIC_ACQUIRE); }

    // A MIDI render stream as the MIDI filter's pin opens and closes it: the unit is in use.
    static void OpenMidiStream(Unit& unit)
    {
        MidiOutPipe* pipe = nullptr;
        ULONG cable = 0;
        EXPECT_EQ(MidiOpenRender(&unit.adapter->usbDevice.midiOut.renderPort, &pipe, &cable), 1u);
    }
    static void CloseMidiStream(Unit& unit) { MidiCloseRender(&unit.adapter->usbDevice.midiOut.renderPort); }

    ULONG State(Unit& unit) { return ReadUnitState(&unit.adapter->usbDevice); }

    std::unique_ptr<Sim::Machine> machine;
    std::unique_ptr<Sim::Usb::HostController> controller;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<Unit>> units;
    FILE_OBJECT file_ = {};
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
    // The MIDI transport reads, its worker runs, the engine is set up with its worker.
    EXPECT_EQ(unit.adapter->usbDevice.midiIn.inFlight, 1u);
    EXPECT_TRUE(unit.adapter->usbDevice.midiWorkerStarted);
    EXPECT_EQ(unit.adapter->usbDevice.engine.initialised, 1);
    EXPECT_EQ(unit.adapter->usbDevice.engine.buffersAllocated, 1u);
    ULONGLONG started = LastTick(unit);
    machine->RunFor(2000000); // 200 ms
    EXPECT_GE(LastTick(unit), started + 1500000);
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
    ULONGLONG before = LastTick(*started[3]);
    machine->RunFor(500000);
    EXPECT_GT(LastTick(*started[3]), before);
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
    // Neither the MIDI transport nor the engine was set up.
    EXPECT_EQ(unit.adapter->usbDevice.midiOut.transfer.irp, nullptr);
    EXPECT_EQ(unit.adapter->usbDevice.midiIn.transfer.irp, nullptr);
    EXPECT_EQ(unit.adapter->usbDevice.engine.initialised, 0);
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
    // Without pool for the MIDI OUT transfer's buffer (the MIDI step) or for the engine's first
    // contiguous transfer buffer (the engine step).
    struct Case
    {
        const char* step;
        ULONG tag;
    };
    const Case cases[] = {{"MIDI", kTagTransfer}, {"engine", MakePoolTag('M', 'm', 'C', 'm')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Unit& unit = Plug();
        unit.adapter = UnitStartObjects(unit.device);
        ASSERT_NE(unit.adapter, nullptr);
        Platform::PoolFailNextAllocationsWithTag(c.tag, 1);
        ULONG started = UnitDeviceStart(unit.adapter);
        Platform::PoolFailNextAllocationsWithTag(c.tag, 0);
        EXPECT_EQ(started, 0u);
        Teardown(unit);
        EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, nullptr);
        EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
        EXPECT_EQ(Platform::PoolOutstandingForTag(kTagTransfer).allocations, 0u);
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
    EXPECT_EQ(unit.adapter->usbDevice.midiIn.inFlight, 0u);
    EXPECT_EQ(unit.adapter->usbDevice.engine.powerState, LONG(kPowerStateSuspended));
    ULONGLONG asleep = LastTick(unit);
    machine->RunFor(500000);
    EXPECT_EQ(LastTick(unit), asleep);

    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD0);
    EXPECT_EQ(unit.power, PowerDeviceD0);
    EXPECT_EQ(State(unit), UnitStarted);
    EXPECT_TRUE(unit.adapter->usbDevice.midiWorkerStarted);
    // MIDI input reads again and MIDI output sends.
    EXPECT_EQ(unit.adapter->usbDevice.midiIn.inFlight, 1u);
    EXPECT_EQ(unit.adapter->usbDevice.midiOut.state, kMidiOutRunning);
    machine->RunFor(500000);
    EXPECT_GT(LastTick(unit), asleep);
}

TEST_F(UnitLifecycleTest, D0WhileThePortReportsTheDeviceGoneOnlyStoresThePowerState)
{
    Unit& unit = PlugAndStart();
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD3);
    controller->Unplug(*unit.port);
    ULONGLONG asleep = LastTick(unit);
    UnitPowerChange(unit.adapter, &unit.power, PowerDeviceD0);
    EXPECT_EQ(unit.power, PowerDeviceD0);
    EXPECT_EQ(State(unit), UnitLowPower);
    EXPECT_FALSE(unit.adapter->usbDevice.midiWorkerStarted);
    machine->RunFor(500000);
    EXPECT_EQ(LastTick(unit), asleep);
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
    OpenMidiStream(unit);
    for (UCHAR query : {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_QUERY_STOP_DEVICE}) {
        UCHAR cancel =
            query == IRP_MN_QUERY_REMOVE_DEVICE ? IRP_MN_CANCEL_REMOVE_DEVICE : IRP_MN_CANCEL_STOP_DEVICE;
        EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, query), STATUS_DEVICE_BUSY) << int(query);
        EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, cancel), STATUS_SUCCESS) << int(query);
        EXPECT_EQ(State(unit), UnitStarted);
    }
    CloseMidiStream(unit);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
}

// From a query-stop that passed to the stop or its cancel, no new handle takes the unit: what
// the query counted is all that can keep the object, and its number, past the stop.
TEST_F(UnitLifecycleTest, NoHandleIsOpenedBetweenAQueryStopAndItsStopOrCancel)
{
    Unit& unit = PlugAndStart();
    PDEVICE_OBJECT controlDevice = unit.adapter->controlDevice;
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(controlDevice, IRP_MJ_CREATE), STATUS_DELETE_PENDING);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CREATE), STATUS_DELETE_PENDING);
    EXPECT_EQ(unit.adapter->referenceCount, 1);

    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    FILE_OBJECT file = {};
    ASSERT_EQ(Send(unit.device, IRP_MJ_CREATE, 0, PowerSystemWorking, &file), STATUS_SUCCESS);
    EXPECT_EQ(unit.adapter->referenceCount, 2);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CLOSE, 0, PowerSystemWorking, &file), STATUS_SUCCESS);
    EXPECT_EQ(unit.adapter->referenceCount, 1);
}

TEST_F(UnitLifecycleTest, AFullSpeedUnitInUseDoesNotRefuseQueryRemove)
{
    Unit& unit = PlugAndStart(Sim::TaloStationOptions::FullSpeed());
    OpenMidiStream(unit);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    CloseMidiStream(unit);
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

// A stop and a new start with files open: each CLOSE releases the object its CREATE referenced,
// not the one the extension names now.
TEST_F(UnitLifecycleTest, AFileOpenedBeforeAStopAndStartReleasesTheObjectItOpened)
{
    Unit& unit = PlugAndStart();
    AdapterObject* before = unit.adapter;
    FILE_OBJECT early = {};
    ASSERT_EQ(Send(unit.device, IRP_MJ_CREATE, 0, PowerSystemWorking, &early), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // The stopped unit let its device go at once: no tick, no MIDI, no engine.
    EXPECT_EQ(ReadUnitState(&before->usbDevice), UnitStopped);
    EXPECT_EQ(before->tickTimer.armed, 0u);
    EXPECT_FALSE(before->usbDevice.midiWorkerStarted);
    // Port class's release of the adapter's interface tears the unit down; the file keeps it.
    Teardown(unit);
    EXPECT_EQ(before->referenceCount, 1);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CREATE), STATUS_DELETE_PENDING);

    ASSERT_TRUE(Start(unit));
    AdapterObject* after = unit.adapter;
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after, before);
    EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, after);
    FILE_OBJECT late = {};
    ASSERT_EQ(Send(unit.device, IRP_MJ_CREATE, 0, PowerSystemWorking, &late), STATUS_SUCCESS);
    EXPECT_EQ(after->referenceCount, 2);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 2u);

    EXPECT_EQ(Send(unit.device, IRP_MJ_CLOSE, 0, PowerSystemWorking, &early), STATUS_SUCCESS);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 1u);
    EXPECT_EQ(after->referenceCount, 2);
    EXPECT_EQ(Send(unit.device, IRP_MJ_CLOSE, 0, PowerSystemWorking, &late), STATUS_SUCCESS);
    EXPECT_EQ(after->referenceCount, 1);
    EXPECT_EQ(State(unit), UnitStarted);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagHandle).allocations, 0u);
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

// Port class has let a stopped unit go while a file still holds its object; the next requests
// of the Plug and Play or power manager read the object while the file's CLOSE, on another
// thread, drops the last reference. The requests go once the CLOSE has taken its file's record
// (the record's pool is gone) and is releasing the object; over the first twelve seeds of the
// deterministic schedule the release lands before, inside and after the requests' use of it.
class UnitLifetimeRaceTest : public UnitLifecycleTest
{
protected:
    // Each seed boots a machine of its own.
    void SetUp() override {}
    void TearDown() override
    {
        if (machine != nullptr) {
            Shutdown();
        }
    }

    struct Close
    {
        UnitLifetimeRaceTest* test;
        PFILE_OBJECT file;
        NTSTATUS status;
    };

    static void Closer(PVOID context)
    {
        auto* close = static_cast<Close*>(context);
        Unit& unit = *close->test->units.back();
        close->status = close->test->Send(unit.device, IRP_MJ_CLOSE, 0, PowerSystemWorking, close->file);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void Yield()
    {
        LARGE_INTEGER now = {};
        KeDelayExecutionThread(KernelMode, FALSE, &now);
    }
};

TEST_F(UnitLifetimeRaceTest, ARequestAfterTheStopNeverMeetsTheObjectFreed)
{
    struct Step
    {
        UCHAR major;
        UCHAR minor;
        SYSTEM_POWER_STATE systemState;
    };
    struct Form
    {
        const char* name;
        std::vector<Step> before; // sent before the CLOSE
        std::vector<Step> raced;  // sent while the CLOSE runs
    };
    const Step remove = {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, PowerSystemWorking};
    // A removal asked for, a failed restart's surprise removal, the machine woken from sleep.
    // The surprise removal goes from here, not through the Plug and Play manager: the manager
    // sends the stop, the failed start and the surprise removal in one operation, and a close
    // timed from outside meets them in far fewer seeds.
    const Form forms[] = {
        {"removal", {}, {{IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, PowerSystemWorking}, remove}},
        {"surprise removal", {}, {{IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, PowerSystemWorking}, remove}},
        {"wake",
         {{IRP_MJ_POWER, IRP_MN_SET_POWER, PowerSystemSleeping3}},
         {{IRP_MJ_POWER, IRP_MN_SET_POWER, PowerSystemWorking}}},
    };
    for (const Form& form : forms) {
        for (uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(testing::Message() << "stop, then " << form.name << ", seed " << seed);
            Sim::MachineOptions options;
            options.schedule = Sim::Schedule::Deterministic;
            options.seed = seed;
            Boot(options);
            Unit& unit = PlugAndStart();
            ASSERT_NE(unit.adapter, nullptr);
            FILE_OBJECT file = {};
            ASSERT_EQ(Send(unit.device, IRP_MJ_CREATE, 0, PowerSystemWorking, &file), STATUS_SUCCESS);
            EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
            EXPECT_EQ(Send(unit.device, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
            // Port class's release of the adapter's interface: only the file holds the object.
            Teardown(unit);
            ASSERT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 1u);
            for (const Step& step : form.before) {
                EXPECT_EQ(Send(unit.device, step.major, step.minor, step.systemState), STATUS_SUCCESS);
            }

            Close close = {this, &file, STATUS_PENDING};
            HANDLE closer = TestSupport::StartSystemThread(Closer, &close);
            while (Platform::PoolOutstandingForTag(kTagHandle).allocations != 0) {
                Yield();
            }
            for (const Step& step : form.raced) {
                EXPECT_EQ(Send(unit.device, step.major, step.minor, step.systemState), STATUS_SUCCESS);
            }
            TestSupport::JoinSystemThread(closer);
            EXPECT_EQ(close.status, STATUS_SUCCESS);
            // Whichever let go of it last, the object is gone and nothing names it.
            EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
            EXPECT_EQ(ExtensionPartOf(unit.device)->adapter, nullptr);
            Shutdown();
        }
    }
}

} // namespace
