// Port class's device: creation and binding, start with the adapter's start routine, Plug and
// Play state requests, capabilities, device and system power reaching the adapter in order,
// creates and closes, and removal releasing the adapter.
#include "Tests/PortCls/PortClsTestDriver.h"
#include "Platform/Nt/ExHost.h"

#include "Tests/Support/Verifier.h"

namespace PortClsTest {
namespace {

using Events = std::vector<std::string>;

// The fixture has already run the driver's initialize and add-device steps, so this test only
// inspects the driver object and the device object they left behind.
TEST_F(PortClsFixture, InitializeAndAddDeviceBindTheDriverAndBuildTheDevice)
{
    EXPECT_EQ(adapterDriver->MajorFunction[IRP_MJ_PNP], PcDispatchIrp);
    EXPECT_EQ(adapterDriver->MajorFunction[IRP_MJ_POWER], PcDispatchIrp);
    EXPECT_EQ(adapterDriver->MajorFunction[IRP_MJ_CREATE], PcDispatchIrp);
    EXPECT_EQ(adapterDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL], PcDispatchIrp);
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(fdo->DriverObject, adapterDriver);
    EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_KS));
    // The new device sits directly above the physical device object, so a request sent to it needs
    // one more stack location than the stack below. For example, a pdo StackSize of 1 gives the
    // fdo a StackSize of 2.
    EXPECT_EQ(fdo->StackSize, pdo->StackSize + 1);
    EXPECT_TRUE(fdo->Flags & DO_POWER_PAGABLE);
    // A cleared DO_DEVICE_INITIALIZING shows that add-device finished, so requests can now reach
    // the device.
    EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
    // The adapter's part after port class's is the driver's, zeroed.
    auto extension = reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                                         PORT_CLASS_DEVICE_EXTENSION_SIZE);
    // The adapter's extension starts zeroed: nothing is stored in it until the adapter's start
    // routine runs.
    EXPECT_EQ(extension->adapter, nullptr);
    EXPECT_EQ(extension->marker, 0u);
    // TakeEvents drains the recorded event log, so the other tests call it first to throw away
    // this setup event.
    EXPECT_EQ(TakeEvents(), (Events{"adapter:added"}));
}

TEST_F(PortClsFixture, ExtensionSizesBelowPortClassesAreRefused)
{
    struct Case
    {
        ULONG size;
        NTSTATUS status;
    };
    // Sizes of 1 and one below the port class extension size are refused, while zero and exactly
    // that size are accepted.
    const Case cases[] = {
        {1, STATUS_INVALID_PARAMETER},
        {PORT_CLASS_DEVICE_EXTENSION_SIZE - 1, STATUS_INVALID_PARAMETER},
        {0, STATUS_SUCCESS},
        {PORT_CLASS_DEVICE_EXTENSION_SIZE, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // The top of the stack is remembered so that success shows up as a new device above it and
        // a refusal as no change.
        PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
        EXPECT_EQ(PcAddAdapterDevice(
                      adapterDriver, pdo, [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; },
                      1, c.size),
                  c.status)
            << c.size;
        if (NT_SUCCESS(c.status)) {
            PDEVICE_OBJECT added = IoGetAttachedDevice(pdo);
            ASSERT_NE(added, top);
            // Detaching from the remembered top and deleting the added device restores the
            // fixture's stack before the next case.
            IoDetachDevice(top);
            IoDeleteDevice(added);
        } else {
            // A refused size must leave nothing attached to the physical device.
            EXPECT_EQ(IoGetAttachedDevice(pdo), top);
        }
    }
}

TEST_F(PortClsFixture, StartGoesToTheBusFirstThenToTheAdapterWithAResourceList)
{
    TakeEvents();
    EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The bus completes the start before the adapter's start routine is called.
    EXPECT_EQ(TakeEvents(), (Events{"bus:start", "adapter:start(0)"}));
    EXPECT_EQ(LiveAdapters(), 1); // port class holds the power management reference
}

TEST_F(PortClsFixture, AFailedStartCompletesWithTheAdaptersStatus)
{
    // The adapter's start routine returns this status. No adapter stays live afterwards, so port
    // class keeps no reference after a failed start.
    Behave().startStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(LiveAdapters(), 0);
}

TEST_F(PortClsFixture, CapabilitiesAreFilledByTheBusThenAdjustedByTheAdapter)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    TakeEvents();
    DEVICE_CAPABILITIES caps = {};
    // Size and Version must be filled in before the capabilities request is sent.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(TakeEvents(), (Events{"bus:capabilities", "adapter:capabilities"}));
    // The device keeps these flag values after both the bus and the adapter have handled the
    // request.
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.Removable, 1u);
}

TEST_F(PortClsFixture, DevicePowerReachesTheAdapterBeforeGoingDownAndAfterComingUp)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    TakeEvents();
    EXPECT_EQ(SendPower(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS); // no change
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
    // The query reaches the adapter before the bus. A change to D3 reaches the adapter before the
    // bus, and a change to D0 reaches the bus first. A repeated D3 goes only to the bus, because
    // the state does not change.
    EXPECT_EQ(TakeEvents(), (Events{"adapter:query(D3)", "bus:query(D3)", "adapter:power(D3)", "bus:set(D3)",
                                    "bus:set(D3)", "bus:set(D0)", "adapter:power(D0)"}));
}

TEST_F(PortClsFixture, ARefusedPowerQueryStopsThere)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The adapter refuses the query, so the request completes with its status without ever
    // reaching the bus.
    Behave().queryPowerStatus = STATUS_NOT_IMPLEMENTED;
    TakeEvents();
    EXPECT_EQ(SendPower(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD2), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(TakeEvents(), (Events{"adapter:query(D2)"}));
}

TEST_F(PortClsFixture, SleepAndWakeBecomeDeviceRequestsAfterTheSystemRequestPassed)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    TakeEvents();
    EXPECT_EQ(SendPower(IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking), STATUS_SUCCESS);
    // The S3 and S0 requests pass to the bus first. Each then produces a device request (D3 and
    // D0) that is ordered the same way as a direct device request.
    EXPECT_EQ(TakeEvents(), (Events{"bus:query(S3)", "bus:set(S3)", "adapter:power(D3)", "bus:set(D3)",
                                    "bus:set(S0)", "bus:set(D0)", "adapter:power(D0)"}));
}

TEST_F(PortClsFixture, SystemPowerBeforeTheStartAsksNoDeviceState)
{
    EXPECT_EQ(SendPower(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3), STATUS_SUCCESS);
    // No device request follows the system request here. The added event is still in the log
    // because this test never drained the setup events.
    EXPECT_EQ(TakeEvents(), (Events{"adapter:added", "bus:set(S3)"}));
}

TEST_F(PortClsFixture, RemovalReleasesTheAdapterThenDeletesTheDevice)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // The query comes before the removal, in the order the Plug and Play manager sends them.
    ASSERT_EQ(SendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    TakeEvents();
    EXPECT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // The adapter is destroyed before the removal is passed to the bus.
    EXPECT_EQ(TakeEvents(), (Events{"adapter:destroyed", "bus:remove"}));
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(adapterDriver->DeviceObject, nullptr);
    EXPECT_EQ(LiveAdapters(), 0);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kAdapterTag).allocations, 0u);
    // No allocation with the adapter's tag or with this port class tag is left outstanding.
    EXPECT_EQ(Platform::PoolOutstandingForTag('lRcP').allocations, 0u);
}

TEST_F(PortClsFixture, StopAndSurpriseRemovalReleaseTheAdapterAndKeepTheDevice)
{
    const UCHAR releasing[] = {IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL};
    // Each round starts the device again, because a stop or surprise removal releases the adapter
    // but leaves the device attached.
    for (UCHAR minor : releasing) {
        ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        ASSERT_EQ(LiveAdapters(), 1);
        TakeEvents();
        EXPECT_EQ(SendPnp(minor), STATUS_SUCCESS);
        // The bus's event name carries the minor code, so each round checks the request it was
        // sent.
        EXPECT_EQ(TakeEvents(), (Events{"adapter:destroyed", "bus:pnp" + std::to_string(minor)}));
        EXPECT_EQ(pdo->AttachedDevice, fdo);
    }
}

TEST_F(PortClsFixture, QueriesAndCancelsPassDownWithSuccess)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    const UCHAR minors[] = {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                            IRP_MN_CANCEL_REMOVE_DEVICE};
    for (UCHAR minor : minors) {
        TakeEvents();
        EXPECT_EQ(SendPnp(minor), STATUS_SUCCESS) << int(minor);
        EXPECT_EQ(TakeEvents(), (Events{"bus:pnp" + std::to_string(minor)}));
    }
    // None of these queries or cancels releases the adapter.
    EXPECT_EQ(LiveAdapters(), 1);
    // Other requests go to the bus untouched: it never answered this one.
    EXPECT_EQ(SendPnp(IRP_MN_QUERY_DEVICE_TEXT), STATUS_NOT_SUPPORTED);
}

TEST_F(PortClsFixture, CreateAndCloseOfTheDeviceItself)
{
    ASSERT_EQ(SendPnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(SendFileRequest(IRP_MJ_CREATE), STATUS_SUCCESS);
    EXPECT_EQ(SendFileRequest(IRP_MJ_CLOSE), STATUS_SUCCESS);
    // No subdevice answers a reference string yet; requests for subdevices' files are refused.
    EXPECT_EQ(SendFileRequest(IRP_MJ_CREATE, L"Wave"), STATUS_OBJECT_NAME_NOT_FOUND);
    // The device's own file answers no device control.
    EXPECT_EQ(SendFileRequest(IRP_MJ_DEVICE_CONTROL), STATUS_INVALID_DEVICE_REQUEST);
    // After a surprise removal nothing opens.
    ASSERT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(SendFileRequest(IRP_MJ_CREATE), STATUS_DELETE_PENDING);
}

} // namespace
} // namespace PortClsTest
