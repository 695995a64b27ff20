// The Plug and Play tests' WDM driver.
#include "Tests/Pnp/PnpTestDriver.h"

#include "Platform/Nt/WideString.h"

#include <atomic>

namespace PnpTest {

namespace {

struct Extension
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    int number;
    DEVICE_POWER_STATE power;
    std::atomic<int> openFiles;
};

std::atomic<int> gNextNumber{1};

Extension* Ext(PDEVICE_OBJECT device)
{
    return static_cast<Extension*>(device->DeviceExtension);
}

bool Refused(const std::set<int>& which, int number)
{
    std::lock_guard<std::mutex> lock(Log().lock);
    return which.count(number) != 0;
}

const char* PnpName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE:
        return "REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "CANCEL_REMOVE_DEVICE";
    case IRP_MN_SURPRISE_REMOVAL:
        return "SURPRISE_REMOVAL";
    case IRP_MN_QUERY_CAPABILITIES:
        return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "QUERY_STOP_DEVICE";
    case IRP_MN_STOP_DEVICE:
        return "STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "CANCEL_STOP_DEVICE";
    default:
        return "PNP_OTHER";
    }
}

std::string PowerName(PIO_STACK_LOCATION stack)
{
    std::string name = stack->MinorFunction == IRP_MN_SET_POWER     ? "SET_POWER "
                       : stack->MinorFunction == IRP_MN_QUERY_POWER ? "QUERY_POWER "
                                                                    : "POWER_OTHER ";
    if (stack->Parameters.Power.Type == SystemPowerState) {
        return name + "S" + std::to_string(int(stack->Parameters.Power.State.SystemState) - 1);
    }
    return name + "D" + std::to_string(int(stack->Parameters.Power.State.DeviceState) - 1);
}

void Record(Extension* ext, const std::string& what)
{
    std::string event = std::to_string(ext->number) + ":" + what;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        std::lock_guard<std::mutex> lock(Log().lock);
        Log().wrongIrql.push_back(event);
    }
    Log().Add(event);
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits for the drivers below to finish it (start goes bottom up).
NTSTATUS ForwardAndWait(Extension* ext, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(Extension* ext, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Record(ext, PnpName(stack->MinorFunction));
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(ext, irp);
        if (NT_SUCCESS(status) && Refused(Log().failStart, ext->number)) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            POWER_STATE d0;
            d0.DeviceState = PowerDeviceD0;
            PoSetPowerState(device, DevicePowerState, d0);
            ext->power = PowerDeviceD0;
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // In use: refused, as a device with open files is.
        if (ext->openFiles != 0 || Refused(Log().refuseQueryRemove, ext->number)) {
            return Complete(irp, STATUS_DEVICE_BUSY);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        if (Refused(Log().refuseQueryStop, ext->number)) {
            return Complete(irp, STATUS_DEVICE_BUSY);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(ext, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(ext, irp);
    }
}

// The requested device power IRP has finished: the system power IRP that asked for it ends too.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto systemIrp = static_cast<PIRP>(context);
    systemIrp->IoStatus.Status = status->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// The system power IRP is back from the bus driver: ask for the device state that goes with it.
NTSTATUS SystemPowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS; // completion goes on
    }
    Extension* ext = Ext(device);
    POWER_STATE wanted;
    wanted.DeviceState =
        IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState == PowerSystemWorking
            ? PowerDeviceD0
            : PowerDeviceD3;
    NTSTATUS status = PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, wanted, DevicePowerDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS; // completion goes on
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DevicePowerUp(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        Extension* ext = Ext(device);
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoSetPowerState(device, DevicePowerState, d0);
        ext->power = PowerDeviceD0;
    }
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS; // completion goes on
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Record(ext, PowerName(stack));
    bool system = stack->Parameters.Power.Type == SystemPowerState;
    if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        if (system && Refused(Log().refuseQueryPower, ext->number)) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    if (stack->MinorFunction != IRP_MN_SET_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    if (system) {
        // As power policy owner: the system state goes down first, the device state follows.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemPowerDone, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(ext->lower, irp);
        return STATUS_PENDING;
    }
    if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, DevicePowerUp, nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(ext->lower, irp);
    }
    // Powering down: the new state is recorded before the device leaves D0.
    PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    ext->power = stack->Parameters.Power.State.DeviceState;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
    Record(Ext(device), create ? "CREATE" : "CLOSE");
    Ext(device)->openFiles += create ? 1 : -1;
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    int number = gNextNumber.fetch_add(1);
    Log().Add(std::to_string(number) + ":AddDevice");
    {
        std::lock_guard<std::mutex> lock(Log().lock);
        Log().numberByPdo[pdo] = number;
    }
    if (Refused(Log().failAddDevice, number)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string name = DeviceName(number);
    UNICODE_STRING unicode;
    RtlInitUnicodeString(&unicode, Platform::AsWide(name.c_str()));
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), &unicode, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* ext = Ext(fdo);
    ext->self = fdo;
    ext->pdo = pdo;
    ext->number = number;
    ext->power = PowerDeviceUnspecified;
    ext->openFiles = 0;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (ext->lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    if (!Refused(Log().keepInitializing, number)) {
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT)
{
    Log().Add("Unload");
}

} // namespace

void DriverLog::Add(const std::string& event)
{
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
}

std::vector<std::string> DriverLog::Take()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
}

DriverLog& Log()
{
    static DriverLog log;
    return log;
}

void ResetDriver()
{
    DriverLog& log = Log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.events.clear();
    log.wrongIrql.clear();
    log.refuseQueryRemove.clear();
    log.refuseQueryStop.clear();
    log.refuseQueryPower.clear();
    log.failStart.clear();
    log.failAddDevice.clear();
    log.keepInitializing.clear();
    log.numberByPdo.clear();
    gNextNumber = 1;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    Log().Add("DriverEntry");
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

int NumberOf(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> lock(Log().lock);
    auto found = Log().numberByPdo.find(pdo);
    return found == Log().numberByPdo.end() ? 0 : found->second;
}

std::u16string DeviceName(int number)
{
    return u"\\Device\\PnpTest" + Platform::Utf8ToUtf16(std::to_string(number));
}

} // namespace PnpTest
