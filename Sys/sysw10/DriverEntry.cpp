// The driver's entry and unload, the port class device's creation and start, its requests, and
// the shutdown notification.
#include "AdapterCommon.h"
#include "ControlDispatch.h"
#include "DriverGlobals.h"
#include "UnitHandlers.h"
#include "UnitLifecycle.h"

namespace {

// The wave and MIDI filters a unit may register.
constexpr ULONG kMaxSubdevices = 9;

// The majors port class's initialisation points at its dispatch.
constexpr UCHAR kPortClassMajors[] = {
    IRP_MJ_CREATE,         IRP_MJ_CLOSE,         IRP_MJ_READ,
    IRP_MJ_WRITE,          IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL,
    IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY,  IRP_MJ_SYSTEM_CONTROL,
    IRP_MJ_POWER,          IRP_MJ_PNP,
};

BOOLEAN PortClassTakes(UCHAR major)
{
    for (UCHAR taken : kPortClassMajors) {
        if (taken == major) {
            return TRUE;
        }
    }
    return FALSE;
}

// The unload routine that port class's initialisation installed; it ends port class's hold on
// the driver, so the driver's own unload calls it last.
PDRIVER_UNLOAD g_PortClassUnload = nullptr;

_Function_class_(DRIVER_UNLOAD)
void DriverUnload(PDRIVER_OBJECT driverObject)
{
    DriverGlobalsRelease();
    if (g_PortClassUnload != nullptr) {
        g_PortClassUnload(driverObject);
    }
}

_Function_class_(DRIVER_DISPATCH)
NTSTATUS DispatchShutdown(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Called by port class for IRP_MN_START_DEVICE.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList)
{
    PAGED_CODE();
    NTSTATUS startStatus = STATUS_SUCCESS;
    AdapterObject* adapter = UnitStartObjects(deviceObject, &startStatus);
    if (adapter == nullptr) {
        // No pool or a failed bring-up: started in Plug and Play's view, but inert; a unit whose
        // bus speed is unknown fails its start.
        return startStatus;
    }
    IAdapterCommon* common = nullptr;
    if (!NT_SUCCESS(AdapterCommonCreate(deviceObject, resourceList, &common))) {
        return STATUS_UNSUCCESSFUL;
    }
    // The MIDI filter is registered once the transport runs; it stays with the device. The wave
    // filters follow for the engine's rate.
    if (!UnitDeviceStart(adapter) || !UnitRegisterMidiFilter(adapter, irp, common) ||
        !UnitRegisterWaveFilters(adapter, irp, common)) {
        // Wave filters installed before a failure hold their ports: they go now.
        UnitCloseWaveFilters(adapter);
        // Port class's reference ends the unit when it lets the device go.
        common->Release();
        return STATUS_UNSUCCESSFUL;
    }
    UnitStartTick(adapter);
    common->Release();
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices,
                                         kDeviceExtensionSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT deviceObject = IoGetAttachedDeviceReference(physicalDeviceObject);
    DeviceExtensionPart* part = ExtensionPartOf(deviceObject);
    part->kind = &g_PortClassDeviceKind;
    part->driverObject = driverObject;
    part->physicalDeviceObject = physicalDeviceObject;
    // The shutdown request only completes; without its registration the device still works, and
    // failing here would leave port class's device attached with nobody to remove it.
    status = IoRegisterShutdownNotification(deviceObject);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_WARNING_LEVEL, "%ws: no shutdown notification (%08x)\n",
                   UNIT_BASE_NAME, status);
    }
    ObDereferenceObject(deviceObject);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DispatchPortClassDevice(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (!PortClassTakes(IoGetCurrentIrpStackLocation(irp)->MajorFunction)) {
        // Answered as the I/O manager answers a major that no routine takes.
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = STATUS_SUCCESS;
    HandleReference* record = nullptr;
    if (PortClassBeforeDispatch(deviceObject, irp, &status, &record)) {
        return status;
    }
    status = PcDispatchIrp(deviceObject, irp);
    PortClassCreateDone(record, status);
    return status;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    PAGED_CODE();
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Every major goes through the driver's dispatch: a port class device's reach port class
    // (those it takes), a control device's are answered by the driver.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        driverObject->MajorFunction[major] = CommonDispatch;
    }
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    g_PortClassUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    return DriverGlobalsInitialize(registryPath);
}
