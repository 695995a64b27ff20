// System sleep and wake through the manager, and the power routines that drivers call.
#include "Platform/Nt/PoHost.h"
#include "Platform/Nt/VerifierHost.h"
#include "Tests/Pnp/PnpBench.h"

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

namespace PnpTest {
namespace {

// Sleep first queries every unit, latest started first. Only after all agree does it send each
// unit S3 followed by D3, in the same order. Wake sends S0 followed by D0, earliest started first.
TEST_F(PnpBench, SleepGoesLatestStartedFirstAndWakeEarliestFirstWithTheDeviceStatesThatFollow)
{
    Sim::Pnp::Unit& first = Plug();
    Sim::Pnp::Unit& second = Plug();
    Log().Take();

    EXPECT_EQ(manager->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(Log().Take(), (Events{"2:QUERY_POWER S3", "1:QUERY_POWER S3", "2:SET_POWER S3",
                                    "2:SET_POWER D3", "1:SET_POWER S3", "1:SET_POWER D3"}));
    EXPECT_EQ(manager->SystemState(), PowerSystemSleeping3);
    for (Sim::Pnp::Unit* unit : {&first, &second}) {
        // The device state is recorded for both the function device at the top of the stack and
        // the PDO.
        EXPECT_EQ(Platform::RecordedDevicePowerState(PnpManager::TopOfStack(*unit)), PowerDeviceD3);
        EXPECT_EQ(Platform::RecordedDevicePowerState(PnpManager::Pdo(*unit)), PowerDeviceD3);
    }

    EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(Log().Take(), (Events{"1:SET_POWER S0", "1:SET_POWER D0", "2:SET_POWER S0", "2:SET_POWER D0"}));
    EXPECT_EQ(manager->SystemState(), PowerSystemWorking);
    for (Sim::Pnp::Unit* unit : {&first, &second}) {
        EXPECT_EQ(Platform::RecordedDevicePowerState(PnpManager::TopOfStack(*unit)), PowerDeviceD0);
        EXPECT_EQ(Platform::RecordedDevicePowerState(PnpManager::Pdo(*unit)), PowerDeviceD0);
    }
    // Every request reached the driver at PASSIVE_LEVEL, device requests included.
    EXPECT_TRUE(Log().wrongIrql.empty());
    EXPECT_TRUE(LiveThreads().empty());
}

TEST_F(PnpBench, ARefusedSleepQueryKeepsTheMachineWorkingAndTellsThoseAsked)
{
    Plug();
    Plug();
    Plug();
    Log().Take();
    // Unit 2 refuses the S3 query. Unit 1 is never asked, and unit 3, which already agreed, is
    // sent back to S0 and D0.
    Log().refuseQueryPower.insert(2);
    EXPECT_EQ(manager->Sleep(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Log().Take(),
              (Events{"3:QUERY_POWER S3", "2:QUERY_POWER S3", "3:SET_POWER S0", "3:SET_POWER D0"}));
    EXPECT_EQ(manager->SystemState(), PowerSystemWorking);
    Log().refuseQueryPower.clear();
    EXPECT_EQ(manager->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
}

TEST_F(PnpBench, RequestsThatDoNotFitTheMachineStateAreRefused)
{
    Sim::Pnp::Unit& unit = Plug();
    Log().Take();
    // Wake while working, and Sleep toward the working or shutdown state, are all refused.
    EXPECT_EQ(manager->Wake(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(manager->Sleep(PowerSystemWorking), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(manager->Sleep(PowerSystemShutdown), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(manager->Sleep(), STATUS_SUCCESS);
    Log().Take();
    // While sleeping, a second Sleep and a removal are both refused without asking any driver.
    EXPECT_EQ(manager->Sleep(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(manager->Remove(unit), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(Log().Take().empty());
    EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
}

TEST_F(PnpBench, AUnitPluggedDuringSleepStartsAtWake)
{
    ASSERT_EQ(manager->Sleep(), STATUS_SUCCESS);
    // During sleep the unit waits, and the driver is not even loaded until Wake.
    Sim::Pnp::Unit& unit = Plug();
    EXPECT_EQ(PnpManager::State(unit), UnitState::AwaitingStart);
    EXPECT_TRUE(Log().Take().empty());
    EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(Log().Take(), (Events{"DriverEntry", "1:AddDevice", "1:START_DEVICE", "1:QUERY_CAPABILITIES"}));
    EXPECT_EQ(PnpManager::State(unit), UnitState::Started);
}

TEST_F(PnpBench, AUnitPulledDuringSleepIsSurpriseRemoved)
{
    Sim::Pnp::Unit& unit = Plug();
    ASSERT_EQ(manager->Sleep(), STATUS_SUCCESS);
    Log().Take();
    manager->Unplug(unit);
    // Unplugging during sleep is handled at once, so Wake has nothing to start or stop.
    EXPECT_EQ(Log().Take(), (Events{"1:SURPRISE_REMOVAL", "1:REMOVE_DEVICE", "Unload"}));
    EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
    EXPECT_TRUE(Log().Take().empty());
}

// ---- The power routines ----------------------------------------------------------------------

KEVENT gPowerDone;
// Set by PowerDone from the completed request's status block.
NTSTATUS gPowerStatus;

// Completion routine: records the request's final status, then signals the event the test waits
// on.
void PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK status)
{
    gPowerStatus = status->Status;
    KeSetEvent(&gPowerDone, IO_NO_INCREMENT, FALSE);
}

TEST_F(PnpBench, ADevicePowerRequestFromDispatchLevelReachesTheStackAtPassiveLevel)
{
    Sim::Pnp::Unit& unit = Plug();
    Log().Take();
    KeInitializeEvent(&gPowerDone, NotificationEvent, FALSE);
    // Reset before the request, so a status left from an earlier test cannot pass for this
    // completion.
    gPowerStatus = STATUS_PENDING;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    KIRQL old;
    // The request is made at DISPATCH_LEVEL. It returns STATUS_PENDING, and the SET_POWER must
    // still reach the driver at PASSIVE_LEVEL, as the empty wrongIrql list shows.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status =
        PoRequestPowerIrp(PnpManager::Pdo(unit), IRP_MN_SET_POWER, d3, PowerDone, nullptr, nullptr);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_PENDING);
    KeWaitForSingleObject(&gPowerDone, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(gPowerStatus, STATUS_SUCCESS);
    EXPECT_EQ(Log().Take(), (Events{"1:SET_POWER D3"}));
    EXPECT_TRUE(Log().wrongIrql.empty());
    EXPECT_EQ(Platform::RecordedDevicePowerState(PnpManager::TopOfStack(unit)), PowerDeviceD3);
    EXPECT_TRUE(LiveThreads().empty());
}

TEST_F(PnpBench, PowerRequestsWithAnotherMinorCodeAreRefusedWithoutPool)
{
    Sim::Pnp::Unit& unit = Plug();
    auto before = PoolCounts();
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // A non-null value in the out parameter shows that each refusal writes nullptr to it.
    PIRP irp = reinterpret_cast<PIRP>(1);
    for (UCHAR minor : {UCHAR(IRP_MN_POWER_SEQUENCE), UCHAR(0x04), UCHAR(0xFF)}) {
        EXPECT_EQ(PoRequestPowerIrp(PnpManager::Pdo(unit), minor, d0, PowerDone, nullptr, &irp),
                  STATUS_INVALID_PARAMETER_2);
        EXPECT_EQ(irp, nullptr);
    }
    EXPECT_EQ(PoolCounts(), before);
}

TEST_F(PnpBench, PowerRoutinesCheckTheirIrqlAndTheirIrp)
{
    Sim::Pnp::Unit& unit = Plug();
    PDEVICE_OBJECT fdo = PnpManager::TopOfStack(unit);
    Platform::VerifierThrowScope scope;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    KIRQL old;
    // Raised to DISPATCH_LEVEL to check which states PoSetPowerState allows at that level; the
    // verifier turns a violation into a thrown VerifierFailure.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // D0 may be recorded at DISPATCH_LEVEL; any other state only up to APC_LEVEL.
    bool threwForD0 = false;
    bool threwForD3 = false;
    try {
        PoSetPowerState(fdo, DevicePowerState, d0);
    } catch (const Platform::VerifierFailure&) {
        threwForD0 = true;
    }
    try {
        PoSetPowerState(fdo, DevicePowerState, d3);
    } catch (const Platform::VerifierFailure&) {
        threwForD3 = true;
    }
    KeLowerIrql(old);
    EXPECT_FALSE(threwForD0);
    EXPECT_TRUE(threwForD3);
    // PoSetPowerState returns the previous state. D0 here shows the D3 call that threw recorded
    // nothing, so the D0 set at DISPATCH_LEVEL is still in effect.
    EXPECT_EQ(PoSetPowerState(fdo, DevicePowerState, d3).DeviceState, PowerDeviceD0);

    // A request that is not a power IRP is refused by PoCallDriver and PoStartNextPowerIrp.
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // A PnP major code in the next stack location makes this IRP something other than a power
    // request.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    EXPECT_THROW(PoCallDriver(fdo, irp), Platform::VerifierFailure);
    // The IRP is freed here because PoCallDriver threw before taking it.
    IoFreeIrp(irp);
}

} // namespace
} // namespace PnpTest
