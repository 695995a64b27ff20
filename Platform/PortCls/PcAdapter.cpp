// Binding an adapter driver to port class, its port class devices, the shared request helpers
// and the registration of the adapter's power management.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/PortCls/PortClsHost.h"
#include "Platform/PortCls/PortClsPrivate.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Platform::PortCls {

namespace {

// The drivers bound by PcInitializeAdapterDriver whose port class unload has not run, by name.
std::mutex gBindingsLock;
// Each PcInitializeAdapterDriver call appends one name, so a driver bound twice has two entries
// and one unload removes only one of them; every access holds gBindingsLock.
std::vector<std::u16string> gBoundDrivers;

// The unload routine port class installs: it ends port class's binding of the driver. A driver
// that sets its own unload routine calls this one from it.
void PortClassUnload(PDRIVER_OBJECT driverObject)
{
    // The name is converted before the lock is taken, so the lock covers only the search and the
    // erase.
    std::u16string name = IopString(&driverObject->DriverName);
    std::lock_guard<std::mutex> lock(gBindingsLock);
    // Only the first matching entry goes; a name that was never bound leaves the list unchanged.
    auto bound = std::find(gBoundDrivers.begin(), gBoundDrivers.end(), name);
    if (bound != gBoundDrivers.end()) {
        gBoundDrivers.erase(bound);
    }
}

// Port class takes every major function an adapter's device may see; the driver may take some
// back and hand requests to PcDispatchIrp.
constexpr UCHAR kPortClassMajors[] = {
    IRP_MJ_CREATE,         IRP_MJ_CLOSE,         IRP_MJ_READ,
    IRP_MJ_WRITE,          IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL,
    IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY,  IRP_MJ_SYSTEM_CONTROL,
    IRP_MJ_POWER,          IRP_MJ_PNP,
};

// Completion routine for ForwardAndWait. It wakes the waiter and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops completing the IRP and the forwarding
// caller owns it again and must complete it itself.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// The first pointer-sized word of the extension must equal kSignature, which PcAddAdapterDevice
// writes only after attaching succeeds. A null device, a null extension or another signature is
// reported to the verifier and yields NULL, which every caller must treat as failure.
DeviceContext* ContextOf(PDEVICE_OBJECT device, const char* routine, const std::source_location& where)
{
    auto extension = device != NULL ? static_cast<ULONG_PTR*>(device->DeviceExtension) : NULL;
    if (extension == NULL || extension[0] != kSignature) {
        VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION", routine, where);
        return NULL;
    }
    return reinterpret_cast<DeviceContext*>(reinterpret_cast<PUCHAR>(extension) + kContextOffset);
}

// Returns the lower drivers' final status without completing the IRP, so the caller finishes it,
// usually through Complete. It waits only on STATUS_PENDING; any other return means the completion
// routine has already set the event.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp)
{
    // The event lives on this stack; it is not touched after return because the wait, or a
    // non-pending return, means the completion routine has already run.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE arguments make the routine run on success, error and cancel, so the waiter is
    // woken in every case.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(context->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    return irp->IoStatus.Status;
}

// The lower driver sees this level's stack location unchanged and completes the IRP itself; the
// caller must not touch the IRP after this.
NTSTATUS PassDown(DeviceContext* context, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lower, irp);
}

// Only the status is set; callers that report a byte count set Information before calling.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Detaching the pointer under the lock and releasing it outside means a concurrent ReferencePower
// gets either NULL or a reference of its own. A second call finds NULL and releases nothing more.
void ReleaseAdapterObjects(DeviceContext* context)
{
    // The subdevices first: their miniports hold the adapter's interfaces.
    UnregisterSubdevices(context, NULL);
    KIRQL oldIrql;
    KeAcquireSpinLock(&context->powerLock, &oldIrql);
    PADAPTERPOWERMANAGEMENT power = context->power;
    context->power = NULL;
    KeReleaseSpinLock(&context->powerLock, oldIrql);
    if (power != NULL) {
        power->Release();
    }
}

// The AddRef happens inside the lock, so a concurrent ReleaseAdapterObjects cannot free the
// interface between the read and the AddRef. A non-NULL result must be released by the caller.
PADAPTERPOWERMANAGEMENT ReferencePower(DeviceContext* context)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&context->powerLock, &oldIrql);
    PADAPTERPOWERMANAGEMENT power = context->power;
    if (power != NULL) {
        power->AddRef();
    }
    KeReleaseSpinLock(&context->powerLock, oldIrql);
    return power;
}

// True from PcInitializeAdapterDriver until PortClassUnload removes the name.
bool AdapterDriverBound(const std::u16string& driverName)
{
    std::lock_guard<std::mutex> lock(gBindingsLock);
    return std::find(gBoundDrivers.begin(), gBoundDrivers.end(), driverName) != gBoundDrivers.end();
}

} // namespace Platform::PortCls

using namespace Platform::PortCls;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice, const std::source_location& where)
{
    Platform::CheckIrql("PcInitializeAdapterDriver", where);
    (void)RegistryPathName;
    // Checked before anything is written, so a failed call leaves the driver object as it was.
    if (DriverObject == NULL || AddDevice == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    for (UCHAR major : kPortClassMajors) {
        DriverObject->MajorFunction[major] = PcDispatchIrp;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // A driver that installs its own unload routine afterwards must call PortClassUnload from it,
    // or its name stays bound.
    DriverObject->DriverUnload = PortClassUnload;
    std::lock_guard<std::mutex> lock(gBindingsLock);
    gBoundDrivers.push_back(Platform::IopString(&DriverObject->DriverName));
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize,
                            const std::source_location& where)
{
    Platform::CheckIrql("PcAddAdapterDevice", where);
    if (DriverObject == NULL || PhysicalDeviceObject == NULL || StartDevice == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Zero selects the default size. A nonzero size must be at least the default so the signature
    // and the context at kContextOffset fit; a smaller one is rejected, not enlarged.
    if (DeviceExtensionSize == 0) {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    } else if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status =
        IoCreateDevice(DriverObject, DeviceExtensionSize, NULL, FILE_DEVICE_KS,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device, where);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto extension = static_cast<ULONG_PTR*>(device->DeviceExtension);
    DeviceContext* context =
        reinterpret_cast<DeviceContext*>(reinterpret_cast<PUCHAR>(extension) + kContextOffset);
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    // The device is deleted before any signature is written, so nothing can mistake it for a port
    // class device.
    if (lower == NULL) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The signature is written only once the attachment has succeeded, so ContextOf never hands
    // out a context without a valid lower device.
    extension[0] = kSignature;
    context->self = device;
    context->physical = PhysicalDeviceObject;
    context->lower = lower;
    context->start = StartDevice;
    context->maxObjects = MaxObjects;
    context->state = PnpState::Added;
    context->devicePower = PowerDeviceD0;
    context->systemPower = PowerSystemWorking;
    // Initialised here, before any registration or ReferencePower can take the lock.
    KeInitializeSpinLock(&context->powerLock);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Cleared last, so requests reach the device only after its context is complete.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status,
                       const std::source_location& where)
{
    Platform::CheckIrql("PcCompleteIrp", where);
    (void)DeviceObject;
    // A pending status is reported to the verifier and the IRP stays uncompleted; the caller still
    // gets STATUS_PENDING back.
    if (Status == STATUS_PENDING) {
        Platform::VerifierFail("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "PcCompleteIrp: STATUS_PENDING", where);
        return Status;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& where)
{
    Platform::CheckIrql("PcForwardIrpSynchronous", where);
    DeviceContext* context =
        ContextOf(DeviceObject, "PcForwardIrpSynchronous: not a port class device", where);
    // A device that fails the check gets its IRP back uncompleted; only the status reports the
    // failure.
    if (context == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return ForwardAndWait(context, Irp);
}

// Context is the adapter's device object. The queried interface's reference stays in the context
// until ReleaseAdapterObjects, and only the first registration for a device is kept.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID Context, const std::source_location& where)
{
    Platform::CheckIrql("PcRegisterAdapterPowerManagement", where);
    DeviceContext* context = ContextOf(static_cast<PDEVICE_OBJECT>(Context),
                                       "PcRegisterAdapterPowerManagement: not a port class device", where);
    if (context == NULL || Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID power = NULL;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&context->powerLock, &oldIrql);
    // The test and the store happen under one lock hold, so two concurrent registrations cannot
    // both store.
    bool registered = context->power != NULL;
    if (!registered) {
        context->power = static_cast<PADAPTERPOWERMANAGEMENT>(power);
    }
    KeReleaseSpinLock(&context->powerLock, oldIrql);
    // The duplicate's reference from QueryInterface is given back outside the spin lock.
    if (registered) {
        static_cast<PADAPTERPOWERMANAGEMENT>(power)->Release();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}
