// The driver's unit lifecycle through Plug and Play and port class: units plugged, started,
// removed, pulled out, and the machine put to sleep and woken, with the driver loaded by its
// own DriverEntry on the simulated host controller.
#include "Platform/Nt/AllocationFaultHost.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sim/Clients/MidiClient.h"
#include "Sys/sysw10/PoolTags.h"
#include "Sys/sysw10/UnitHandlers.h"
#include "Tests/Sys/PnpDriverFixture.h"

namespace SysTest {
namespace {

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

// Pin index that the query-remove test opens on the unit's MIDI filter to make the unit count as
// in use.
constexpr ULONG kMidiCapturePin = 2;

// Helpers over PnpDriverFixture that read an adapter's tick and state and check the unit from user
// mode.
class PnpUnitTest : public PnpDriverFixture
{
protected:
    // The time of the unit's last tick: it moves while the tick runs.
    static ULONGLONG LastTick(AdapterObject* adapter)
    {
        // An acquire load, because the unit's tick writes lastTickTime on another thread while the
        // test reads it; a plain read would race.
        return __atomic_load_n(&adapter->lastTickTime, __ATOMIC_ACQUIRE);
    }
    static ULONG State(AdapterObject* adapter) { return ReadUnitState(&adapter->usbDevice); }

    // The unit answers a request from both processes.
    void ExpectAnswers(ULONG number)
    {
        for (Sim::Process* process : {&Process64(), &Process32()}) {
            ULONG value = 0;
            // value starts at 0, so a call that succeeds without writing the answer still fails
            // the check for 1.
            UserResult result = ReadValue(*process, number, IOCTL_DEVICE_GET_HIGH_SPEED, &value);
            EXPECT_TRUE(result.ok) << "unit " << number << " error " << result.error;
            EXPECT_EQ(value, 1u);
        }
    }

    // Every unit gone, the driver unloaded, nothing of it left.
    void ExpectNothingLeft()
    {
        EXPECT_FALSE(DriverLoaded());
        // An empty map means that no driver pool tag still has an outstanding allocation.
        EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
        EXPECT_TRUE(LiveThreads().empty());
    }
};

TEST_F(PnpUnitTest, AHighSpeedUnitStartsThroughPlugAndPlay)
{
    Sim::PnpDriverUnit& unit = StartUnit();
    EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Started);
    EXPECT_EQ(PnpManager::StartStatus(*unit.unit), STATUS_SUCCESS);
    AdapterObject* adapter = Adapter(unit);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(State(adapter), UnitStarted);
    EXPECT_TRUE(adapter->controlLinkCreated);
    ExpectAnswers(1);
    ULONGLONG before = LastTick(adapter);
    // A stretch of simulated time in which an armed tick must fire at least once, so the tick time
    // moves past before.
    Machine().RunFor(2000000);
    EXPECT_GT(LastTick(adapter), before);
}

// Only the first four units get an adapter object; the fifth still starts in Plug and Play's view,
// but it has no adapter and cannot be opened as unit 5.
TEST_F(PnpUnitTest, AFifthUnitStartsWithoutControlDeviceAndTheOthersKeepWorking)
{
    std::vector<Sim::PnpDriverUnit*> units;
    for (int i = 0; i < 4; ++i) {
        units.push_back(&StartUnit());
    }
    Sim::PnpDriverUnit& fifth = StartUnit();
    EXPECT_EQ(PnpManager::State(*fifth.unit), UnitState::Started);
    EXPECT_EQ(PnpManager::StartStatus(*fifth.unit), STATUS_SUCCESS);
    EXPECT_EQ(Adapter(fifth), nullptr);
    HANDLE none = OpenUnit(Process64(), 5);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    // Closes the handle if the open unexpectedly succeeded, so a failed check does not leak it
    // into the later checks.
    if (none != INVALID_HANDLE_VALUE) {
        CloseUnit(Process64(), none);
    }
    for (ULONG i = 0; i < 4; ++i) {
        AdapterObject* adapter = Adapter(*units[i]);
        ASSERT_NE(adapter, nullptr);
        // unitIndex counts from 0 and the user-mode unit number from 1: the third unit has index 2
        // and answers as unit 3.
        EXPECT_EQ(adapter->unitIndex, i);
        ExpectAnswers(i + 1);
    }
    // Exactly four adapter allocations remain, so the fifth start holds none.
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 4u);
    ULONGLONG before = LastTick(Adapter(*units[3]));
    Machine().RunFor(500000);
    EXPECT_GT(LastTick(Adapter(*units[3])), before);
}

TEST_F(PnpUnitTest, AFullSpeedUnitKeepsItsControlDeviceWithoutLink)
{
    // At full speed the adapter and its control device exist, but there is no link, no MIDI out
    // IRP and no initialised engine, and an open of unit 1 fails.
    Sim::PnpDriverUnit& unit = StartUnit({Sim::TaloStationOptions::FullSpeed(), {}});
    AdapterObject* adapter = Adapter(unit);
    ASSERT_NE(adapter, nullptr);
    EXPECT_NE(adapter->controlDevice, nullptr);
    EXPECT_FALSE(adapter->controlLinkCreated);
    EXPECT_EQ(adapter->usbDevice.binding.highSpeed, 0u);
    EXPECT_EQ(adapter->usbDevice.midiOut.transfer.irp, nullptr);
    EXPECT_EQ(adapter->usbDevice.engine.initialised, 0);
    EXPECT_EQ(OpenUnit(Process64(), 1), INVALID_HANDLE_VALUE);
}

TEST_F(PnpUnitTest, QueryRemoveInUseIsRefusedAndCancelledThenGoesThrough)
{
    Sim::PnpDriverUnit& unit = StartUnit();
    AdapterObject* adapter = Adapter(unit);
    ASSERT_NE(adapter, nullptr);
    {
        // A MIDI capture stream is open: the unit is in use.
        Sim::MidiClient client(Process64(), MidiFilterPath(unit));
        ASSERT_EQ(client.Error(), DWORD(ERROR_SUCCESS));
        HANDLE pin = nullptr;
        ASSERT_EQ(client.OpenPin(kMidiCapturePin, &pin), DWORD(ERROR_SUCCESS));
        // The stop is refused while the capture pin is open, and the unit stays started and still
        // answers both processes.
        EXPECT_EQ(StopUnit(unit), STATUS_DEVICE_BUSY);
        EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Started);
        EXPECT_EQ(State(adapter), UnitStarted);
        ExpectAnswers(1);
        client.ClosePin(pin);
    }
    // Leaving the scope has closed the client, so the same stop now goes through and removes the
    // last unit, which unloads the driver.
    EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
    EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Removed);
    ExpectNothingLeft();
}

TEST_F(PnpUnitTest, SleepAndWakeTakeTheUnitToLowPowerAndBack)
{
    Sim::PnpDriverUnit& unit = StartUnit();
    AdapterObject* adapter = Adapter(unit);
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(Manager().Sleep(), STATUS_SUCCESS);
    // Sleep takes the unit to UnitLowPower and stops its MIDI worker.
    EXPECT_EQ(State(adapter), UnitLowPower);
    EXPECT_FALSE(adapter->usbDevice.midiWorkerStarted);
    ULONGLONG asleep = LastTick(adapter);
    Machine().RunFor(500000);
    // An unchanged tick time over the run shows that the tick is not firing while the unit is
    // asleep.
    EXPECT_EQ(LastTick(adapter), asleep);

    ASSERT_EQ(Manager().Wake(), STATUS_SUCCESS);
    EXPECT_EQ(State(adapter), UnitStarted);
    EXPECT_TRUE(adapter->usbDevice.midiWorkerStarted);
    Machine().RunFor(500000);
    // Compared with the value from before the sleep, which shows that the tick was re-armed by the
    // wake.
    EXPECT_GT(LastTick(adapter), asleep);
    ExpectAnswers(1);
}

TEST_F(PnpUnitTest, WakeWhileThePortReportsTheDeviceGoneLeavesTheTickCancelled)
{
    Sim::PnpDriverUnit& unit = StartUnit();
    AdapterObject* adapter = Adapter(unit);
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(Manager().Sleep(), STATUS_SUCCESS);
    // The device vanishes from the port before Plug and Play notices.
    Controller().Unplug(PnpManager::UsbPort(*unit.unit));
    ULONGLONG asleep = LastTick(adapter);
    ASSERT_EQ(Manager().Wake(), STATUS_SUCCESS);
    // The system's working state marks the unit resumed; the device's D0 finds no device and
    // only stores the power state.
    EXPECT_EQ(State(adapter), UnitResumed);
    EXPECT_FALSE(adapter->usbDevice.midiWorkerStarted);
    Machine().RunFor(500000);
    // The tick stays where it was before the sleep; UnplugUnit then completes the removal, and
    // everything is freed.
    EXPECT_EQ(LastTick(adapter), asleep);
    UnplugUnit(unit);
    ExpectNothingLeft();
}

TEST_F(PnpUnitTest, TheSerialNumberRuleThroughPlugAndPlay)
{
    struct Case
    {
        UCHAR serial;
        USHORT bcdDevice;
        bool accepted;
    };
    // Both cases use serial 3; only bcdDevice differs. 0x0200 is rejected and 0x0105 accepted.
    const Case cases[] = {{3, 0x0200, false}, {3, 0x0105, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bcdDevice " << std::hex << c.bcdDevice);
        Sim::PnpDriverUnit& unit =
            StartUnit({Sim::TaloStationOptions::SerialNumber(c.serial, c.bcdDevice), {}});
        EXPECT_EQ(PnpManager::StartStatus(*unit.unit), STATUS_SUCCESS);
        // In both cases Plug and Play reports success; a rejection shows only as a missing adapter
        // object.
        EXPECT_EQ(Adapter(unit) != nullptr, c.accepted);
        EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
        // Each case stops its unit and checks that the driver is gone, so the next case starts
        // from an unloaded driver.
        ExpectNothingLeft();
    }
}

TEST_F(PnpUnitTest, WithoutPoolForTheAdapterObjectTheUnitStartsInert)
{
    Platform::PoolFailNextAllocationsWithTag(kTagAdapter, 1);
    Sim::PnpDriverUnit& unit = StartUnit();
    Platform::PoolFailNextAllocationsWithTag(kTagAdapter, 0);
    EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Started);
    EXPECT_EQ(PnpManager::StartStatus(*unit.unit), STATUS_SUCCESS);
    EXPECT_EQ(Adapter(unit), nullptr);
    EXPECT_EQ(OpenUnit(Process64(), 1), INVALID_HANDLE_VALUE);
    // Sleep, wake and removal pass an inert unit by.
    EXPECT_EQ(Manager().Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(Manager().Wake(), STATUS_SUCCESS);
    EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(PnpUnitTest, AStartThatCannotLearnTheBusSpeedFailsAndTheNextStartRunsAtHighSpeed)
{
    // Without an IRP for the question to the bus, a high-speed unit would be taken for a
    // full-speed one: up in Plug and Play's view with neither audio nor working requests.
    Platform::AllocationFailNext(Platform::AllocationKind::Irp, 1, "Sys/sysw10/UsbConfig.cpp");
    Sim::PnpDriverUnit& failed = StartUnit();
    Platform::AllocationFailNext(Platform::AllocationKind::Irp, 0);
    EXPECT_EQ(PnpManager::State(*failed.unit), UnitState::Failed);
    EXPECT_EQ(PnpManager::StartStatus(*failed.unit), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Adapter(failed), nullptr);
    // No driver pool is held even though the failed unit is still present; UnplugUnit then takes
    // it away before the next start.
    EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
    UnplugUnit(failed);

    Sim::PnpDriverUnit& unit = StartUnit();
    EXPECT_EQ(PnpManager::StartStatus(*unit.unit), STATUS_SUCCESS);
    ASSERT_NE(Adapter(unit), nullptr);
    // The following start, with allocations working again, sees the bus as high speed.
    EXPECT_EQ(Adapter(unit)->usbDevice.binding.highSpeed, 1u);
    ExpectAnswers(1);
    EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(PnpUnitTest, AHandleOpenedBeforeASurpriseRemovalKeepsTheObjectUntilClosed)
{
    Sim::PnpDriverUnit& unit = StartUnit();
    AdapterObject* adapter = Adapter(unit);
    ASSERT_NE(adapter, nullptr);
    HANDLE handle = OpenUnit(Process64(), 1);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    UnplugUnit(unit);
    // Plug and Play has removed the unit, yet the open handle keeps the one adapter allocation
    // alive in the UnitStopped state.
    EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Removed);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 1u);
    EXPECT_EQ(ReadUnitState(&adapter->usbDevice), UnitStopped);
    // New opens are refused from the stop on, from either process.
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        HANDLE late = OpenUnit(*process, 1);
        EXPECT_EQ(late, INVALID_HANDLE_VALUE);
        if (late != INVALID_HANDLE_VALUE) {
            CloseUnit(*process, late);
        }
    }
    // The driver stays loaded while that handle holds the adapter.
    EXPECT_TRUE(DriverLoaded());

    CloseUnit(Process64(), handle);
    // Closing the last handle frees the adapter, and with it the driver unloads.
    EXPECT_EQ(Platform::PoolOutstandingForTag(kTagAdapter).allocations, 0u);
    ExpectNothingLeft();
}

// Port class's initialisation installs an unload routine of its own; the driver's unload ends
// with it, so port class lets the driver go too.
TEST_F(PnpUnitTest, TheDriversUnloadEndsPortClassBindingToo)
{
    // The driver object's name, built from the service name, which is the key port class binds
    // under.
    const std::u16string driverName = std::u16string(u"\\Driver\\") + Sim::kPnpDriverService;
    Sim::PnpDriverUnit& unit = StartUnit();
    EXPECT_TRUE(Platform::PortCls::AdapterDriverBound(driverName));
    UnplugUnit(unit);
    ExpectNothingLeft();
    // After the driver's unload, port class no longer holds the driver as bound.
    EXPECT_FALSE(Platform::PortCls::AdapterDriverBound(driverName));
}

TEST_F(PnpUnitTest, RebootKeepsTheDiskAndStartsUnitsAgain)
{
    StartUnit();
    Reboot();
    // After the reboot a newly started unit gets an adapter again and answers as unit 1.
    Sim::PnpDriverUnit& unit = StartUnit();
    ASSERT_NE(Adapter(unit), nullptr);
    ExpectAnswers(1);
}

TEST_F(PnpUnitTest, TheHostControllerNameReachesTheUnit)
{
    // Ends the fixture's machine and boots a new one whose host controller carries the given
    // device name.
    Finish();
    Start({u"\\Device\\USBFDO-7"});
    StartUnit();
    HostNameBlock block = {};
    UserResult result =
        UserIoctl(Process64(), 1, IOCTL_DEVICE_GET_HOST_NAME, &block, sizeof(block), sizeof(block));
    ASSERT_TRUE(result.ok) << result.error;
    // nameBytes is a byte count that must fit in name; halving it gives UTF-16 units, so 16 bytes
    // make an 8-character string.
    ASSERT_LE(block.nameBytes, sizeof(block.name));
    std::u16string name(reinterpret_cast<const char16_t*>(block.name), block.nameBytes / 2);
    // The check uses find rather than equality, so the reported name may carry more around the
    // controller's name.
    EXPECT_NE(name.find(u"USBFDO-7"), std::u16string::npos);
}

} // namespace
} // namespace SysTest
