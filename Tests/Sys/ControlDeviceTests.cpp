// A unit's control device: its names and number, who may open it and when, and its deletion
// when the last reference goes.
#include "DriverFixture.h"

#include "Platform/Nt/DbgHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sys/sysw10/ControlDispatch.h"
#include "Sys/sysw10/DriverGlobals.h"
#include "Tests/Support/UserBuffer.h"

namespace SysTest {
namespace {

class ControlDeviceTest : public DriverFixture
{
protected:
    ULONG HighSpeedOf(Sim::Process& process, ULONG unitNumber, UserResult* result)
    {
        ULONG value = 0xAAAA;
        *result = UserIoctl(process, unitNumber, IOCTL_DEVICE_GET_HIGH_SPEED, &value, 4, 4);
        return value;
    }

    // Sends a request of the given major function to the control device from kernel mode.
    RequestResult SendMajor(TestUnit* unit, UCHAR major)
    {
        PIRP irp = IoAllocateIrp(unit->controlDevice->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = 0;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, Completed, &done, TRUE, TRUE, TRUE);
        IoCallDriver(unit->controlDevice, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        RequestResult result = {irp->IoStatus.Status, irp->IoStatus.Information};
        IoFreeIrp(irp);
        return result;
    }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(ControlDeviceTest, UnitsTakeTheFirstFreeNumberAndAFifthGetsNone)
{
    TestUnit* units[4];
    for (ULONG i = 0; i < 4; ++i) {
        units[i] = StartUnit();
        ASSERT_NE(units[i], nullptr);
        EXPECT_EQ(i + 1, units[i]->number);
        EXPECT_EQ(i, units[i]->adapter->usbDevice.unitIndex);
    }
    std::u16string name(reinterpret_cast<const char16_t*>(units[2]->adapter->controlDeviceName.Buffer),
                        units[2]->adapter->controlDeviceName.Length / 2);
    EXPECT_EQ(u"\\Device\\Vxwm4420003", name);
    EXPECT_EQ(nullptr, StartUnit());
    // The driver says why in the debug log.
    std::vector<Platform::DebugLine> log = Platform::DebugLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Vxwm4420: no free unit number, 4 units run already", log.back().text);
    EXPECT_EQ(ULONG(DPFLTR_IHVAUDIO_ID), log.back().componentId);
    EXPECT_EQ(ULONG(DPFLTR_WARNING_LEVEL), log.back().level);

    // The four units keep working; the fifth left nothing behind.
    for (ULONG number = 1; number <= 4; ++number) {
        UserResult result;
        EXPECT_EQ(1u, HighSpeedOf(Process64(), number, &result));
        EXPECT_TRUE(result.ok);
    }
    UserResult fifth;
    HighSpeedOf(Process64(), 5, &fifth);
    EXPECT_FALSE(fifth.ok);

    // A number is free again once its unit's objects are gone.
    StopUnit(units[1]);
    TestUnit* again = StartUnit();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(2u, again->number);
}

TEST_F(ControlDeviceTest, ControlDeviceIsAnUnknownDeviceWithDirectIoAndThePortClassLayout)
{
    TestUnit* unit = StartUnit();
    PDEVICE_OBJECT device = unit->controlDevice;
    EXPECT_EQ(static_cast<DEVICE_TYPE>(FILE_DEVICE_UNKNOWN), device->DeviceType);
    EXPECT_EQ(0u, device->Characteristics);
    EXPECT_NE(0u, device->Flags & DO_DIRECT_IO);
    EXPECT_NE(0u, device->Flags & DO_POWER_PAGABLE);
    EXPECT_EQ(0u, device->Flags & DO_DEVICE_INITIALIZING);
    DeviceExtensionPart* part = ExtensionPartOf(device);
    EXPECT_EQ(unit->adapter, part->adapter);
    EXPECT_EQ(0u, part->kind->IsPortClassDevice());
    EXPECT_EQ(0u, part->kind->Reserved());
    EXPECT_EQ(1u, g_PortClassDeviceKind.IsPortClassDevice());
}

TEST_F(ControlDeviceTest, ThirtyTwoAndSixtyFourBitProcessesReachTheUnit)
{
    StartUnit();
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        UserResult result;
        EXPECT_EQ(1u, HighSpeedOf(*process, 1, &result));
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(4u, result.bytes);
    }
}

TEST_F(ControlDeviceTest, FullSpeedUnitHasAControlDeviceButNoLink)
{
    TestUnit* unit = StartUnit(FullSpeedOptions());
    ASSERT_NE(unit, nullptr);
    UserResult result;
    HighSpeedOf(Process64(), unit->number, &result);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), result.error);

    ULONG value = 0xAAAA;
    RequestResult kernel = KernelIoctl(unit, IOCTL_DEVICE_GET_HIGH_SPEED, &value, 4, 4);
    EXPECT_EQ(STATUS_SUCCESS, kernel.status);
    EXPECT_EQ(0u, value);
}

TEST_F(ControlDeviceTest, OpensAreRefusedAfterTheStopWhileEarlierHandlesKeepTheUnitUntilClosed)
{
    TestUnit* unit = StartUnit();
    Sim::ProcessScope scope(Process64());
    HANDLE early = OpenUnit(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, early);
    HANDLE second = OpenUnit(1); // no limit on simultaneous opens
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_TRUE(CloseHandle(second));

    StopUnit(unit);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenUnit(1));
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_DELETE_PENDING), GetLastError());

    // The early handle keeps the unit's object, control device and link, but the stopped unit
    // refuses its requests as a removed device's.
    TestSupport::UserBuffer<ChannelCountBlock> channels(Process64());
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(early, IOCTL_DEVICE_GET_CHANNELS, channels.get(), sizeof(ChannelCountBlock),
                                 channels.get(), sizeof(ChannelCountBlock), &bytes, nullptr));
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_DELETE_PENDING), GetLastError());
    EXPECT_EQ(0u, channels->inputCount);

    EXPECT_TRUE(CloseHandle(early));
    // The last reference deleted the link and the control device.
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenUnit(1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(ControlDeviceTest, OpenFollowsTheUnitState)
{
    TestUnit* unit = StartUnit();
    struct Case
    {
        ULONG state;
        bool opens;
    };
    for (Case c : {Case{UnitStarted, true}, Case{UnitResumed, true}, Case{UnitLowPower, true},
                   Case{UnitNotStarted, false}, Case{UnitSurpriseRemoved, false}, Case{UnitStopped, false},
                   Case{7, false}}) {
        unit->adapter->usbDevice.unitState = c.state;
        Sim::ProcessScope scope(Process64());
        HANDLE handle = OpenUnit(1);
        EXPECT_EQ(c.opens, handle != INVALID_HANDLE_VALUE) << c.state;
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        } else {
            EXPECT_EQ(RtlNtStatusToDosError(STATUS_DELETE_PENDING), GetLastError());
        }
    }
    unit->adapter->usbDevice.unitState = UnitStarted;
    EXPECT_EQ(1, unit->adapter->referenceCount);
}

// Every major other than CREATE, CLEANUP, CLOSE and DEVICE_CONTROL, port class's among them:
// none reaches port class with a device that is not its own (before, READ, WRITE, FLUSH, the
// security requests and SYSTEM_CONTROL did: "PcDispatchIrp: not a port class device").
TEST_F(ControlDeviceTest, OtherMajorFunctionsAreRefusedWithoutInformation)
{
    TestUnit* unit = StartUnit();
    const UCHAR majors[] = {IRP_MJ_READ,
                            IRP_MJ_WRITE,
                            IRP_MJ_FLUSH_BUFFERS,
                            IRP_MJ_QUERY_SECURITY,
                            IRP_MJ_SET_SECURITY,
                            IRP_MJ_SYSTEM_CONTROL,
                            IRP_MJ_POWER,
                            IRP_MJ_PNP,
                            IRP_MJ_QUERY_INFORMATION,
                            IRP_MJ_SET_INFORMATION,
                            IRP_MJ_INTERNAL_DEVICE_CONTROL};
    for (UCHAR major : majors) {
        SCOPED_TRACE(int(major));
        RequestResult result = SendMajor(unit, major);
        EXPECT_EQ(STATUS_NOT_IMPLEMENTED, result.status);
        EXPECT_EQ(0u, result.information);
    }
}

TEST_F(ControlDeviceTest, ControlDeviceWithoutAUnitAnswersUnsuccessful)
{
    TestUnit* unit = StartUnit();
    DeviceExtensionPart* part = ExtensionPartOf(unit->controlDevice);
    AdapterObject* adapter = part->adapter;
    part->adapter = nullptr;
    ULONG value = 0;
    RequestResult ioctl = KernelIoctl(unit, IOCTL_DEVICE_GET_HIGH_SPEED, &value, 4, 4);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, ioctl.status);
    EXPECT_EQ(0u, ioctl.information);
    {
        // Its unit is gone: the control device is being deleted.
        Sim::ProcessScope scope(Process64());
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenUnit(1));
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_DELETE_PENDING), GetLastError());
    }
    EXPECT_EQ(STATUS_UNSUCCESSFUL, SendMajor(unit, IRP_MJ_POWER).status);
    part->adapter = adapter;
}

TEST_F(ControlDeviceTest, DispatchWithoutADeviceOrExtensionIsRefused)
{
    EXPECT_EQ(STATUS_INVALID_PARAMETER, CommonDispatch(nullptr, nullptr));
}

} // namespace
} // namespace SysTest

namespace SysTest {
namespace {

// Opens racing the unit's stop and the last close: every open either succeeds while the unit
// runs or is refused, and no request reaches a freed unit.
class ControlDeviceConcurrencyTest : public DriverFixture
{
protected:
    struct Opener
    {
        ControlDeviceConcurrencyTest* test;
        HANDLE firstOpen; // set once a thread has had a handle
        int opened;
        int refused;
        int unexpected;
    };

    static DWORD WINAPI Run(LPVOID context)
    {
        auto* opener = static_cast<Opener*>(context);
        for (int i = 0; i < 60; ++i) {
            HANDLE handle = opener->test->OpenUnit(1);
            if (handle == INVALID_HANDLE_VALUE) {
                DWORD error = GetLastError();
                if (error == RtlNtStatusToDosError(STATUS_DELETE_PENDING) || error == ERROR_FILE_NOT_FOUND) {
                    ++opener->refused;
                } else {
                    ++opener->unexpected;
                }
                continue;
            }
            if (++opener->opened == 1) {
                SetEvent(opener->firstOpen);
            }
            TestSupport::UserBuffer<ULONG> value(opener->test->Process64());
            DWORD bytes = 0;
            if (!DeviceIoControl(handle, IOCTL_DEVICE_GET_HIGH_SPEED, value.get(), 4, value.get(), 4, &bytes,
                                 nullptr)) {
                // The stop came after the open: the unit refuses the handle's requests.
                if (GetLastError() != RtlNtStatusToDosError(STATUS_DELETE_PENDING)) {
                    ++opener->unexpected;
                }
            } else if (*value != 1) {
                ++opener->unexpected;
            }
            CloseHandle(handle);
        }
        return 0;
    }
};

TEST_F(ControlDeviceConcurrencyTest, OpensRacingTheStopNeverReachAFreedUnit)
{
    TestUnit* unit = StartUnit();
    Sim::ProcessScope scope(Process64());
    HANDLE firstOpen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Opener openers[3] = {{this, firstOpen, 0, 0, 0}, {this, firstOpen, 0, 0, 0}, {this, firstOpen, 0, 0, 0}};
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) {
        threads[i] = CreateThread(nullptr, 0, Run, &openers[i], 0, nullptr);
    }
    // Stop the unit while the openers are under way.
    WaitForSingleObject(firstOpen, INFINITE);
    StopUnit(unit);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    int opened = 0;
    for (int i = 0; i < 3; ++i) {
        CloseHandle(threads[i]);
        EXPECT_EQ(0, openers[i].unexpected);
        EXPECT_EQ(60, openers[i].opened + openers[i].refused);
        opened += openers[i].opened;
    }
    RecordProperty("opened", opened);
    CloseHandle(firstOpen);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenUnit(1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

} // namespace
} // namespace SysTest
