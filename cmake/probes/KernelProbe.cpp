// Kernel platform probe of the Windows build. It includes the platform exactly as a kernel
// source does and calls the kernel, port class, KS and USBD routines the driver uses, so that
// compiling it proves their declarations and linking VXWM4420.sys proves their imports.
//
// The build links this unit from a static library: its DriverEntry is pulled in only while no
// kernel source defines one, so the real driver entry replaces it without a build change.
#include "KernelApi.h"

#include <new>

namespace KernelProbe {

constexpr ULONG ProbeTag = 0x626F7250; // 'Prob'

// Devices, symbolic links, registry keys, system threads.
NTSTATUS CreateControlDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT* deviceObject)
{
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&deviceName, L"\\Device\\KernelProbe");
    RtlInitUnicodeString(&linkName, L"\\DosDevices\\KernelProbe");

    NTSTATUS status =
        IoCreateDevice(driverObject, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoCreateUnprotectedSymbolicLink(&linkName, &deviceName);
    if (NT_SUCCESS(status)) {
        status = IoRegisterShutdownNotification(*deviceObject);
        IoDeleteSymbolicLink(&linkName);
    }
    IoDeleteDevice(*deviceObject);
    *deviceObject = nullptr;
    return status;
}

NTSTATUS ReadAndWriteParameter(PUNICODE_STRING registryPath, PDEVICE_OBJECT physicalDevice)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"ProbeValue");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG resultLength = 0;
    status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &resultLength);
    ZwClose(key);

    HANDLE deviceKey = nullptr;
    status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &deviceKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HANDLE subKey = nullptr;
    InitializeObjectAttributes(&attributes, &valueName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, deviceKey,
                               nullptr);
    ULONG disposition = 0;
    status =
        ZwCreateKey(&subKey, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (NT_SUCCESS(status)) {
        ULONG value = 1;
        status = ZwSetValueKey(subKey, &valueName, 0, REG_DWORD, &value, sizeof(value));
        ZwClose(subKey);
    }
    ZwClose(deviceKey);
    return status;
}

void ProbeThreadRoutine(PVOID context)
{
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS RunSystemThread(PKEVENT done)
{
    HANDLE threadHandle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           ProbeThreadRoutine, done);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID thread = nullptr;
    status =
        ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    ZwClose(threadHandle);
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    return status;
}

// Events, timers, DPCs, spin locks, waits, the interrupt time, pool and interlocked counts.
struct TickState
{
    KTIMER Timer;
    KDPC Dpc;
    KEVENT Event;
    KSPIN_LOCK Lock;
    LONG Ticks;
};

void TickDpcRoutine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* state = static_cast<TickState*>(context);
    KeAcquireSpinLockAtDpcLevel(&state->Lock);
    InterlockedIncrement(&state->Ticks);
    KeReleaseSpinLockFromDpcLevel(&state->Lock);
    KeSetEvent(&state->Event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS RunTimer()
{
    auto* state = static_cast<TickState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TickState), ProbeTag));
    if (state == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(state, sizeof(*state));
    KeInitializeTimer(&state->Timer);
    KeInitializeDpc(&state->Dpc, TickDpcRoutine, state);
    KeInitializeEvent(&state->Event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&state->Lock);

    ULONG actualResolution = ExSetTimerResolution(10000, TRUE);
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = -10000;
    KeSetTimer(&state->Timer, dueTime, &state->Dpc);
    PVOID objects[] = {&state->Event, &state->Timer};
    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    KeWaitForSingleObject(&state->Event, Executive, KernelMode, FALSE, &dueTime);
    KeCancelTimer(&state->Timer);
    KeFlushQueuedDpcs();
    KeReadStateTimer(&state->Timer);
    KeClearEvent(&state->Event);
    KeResetEvent(&state->Event);
    ExSetTimerResolution(actualResolution, FALSE);

    KIRQL oldIrql;
    KeAcquireSpinLock(&state->Lock, &oldIrql);
    LONG ticks = InterlockedDecrement(&state->Ticks);
    KeReleaseSpinLock(&state->Lock, oldIrql);

    LARGE_INTEGER delay;
    delay.QuadPart = -static_cast<LONGLONG>(KeQueryInterruptTime() % 10000);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ExFreePool(state);
    return ticks >= 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Driver-owned IRPs, device I/O control requests, MDLs and contiguous memory.
NTSTATUS ProbeCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendOwnIrp(PDEVICE_OBJECT lowerDevice, PURB urb)
{
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(lowerDevice);
    CCHAR stackSize = static_cast<CCHAR>(target->StackSize + 1);
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(irp);

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, ProbeCompletion, &done, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -200 * 10000LL;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    status = irp->IoStatus.Status;
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
    ObDereferenceObject(target);
    return status;
}

NTSTATUS QueryPortStatus(PDEVICE_OBJECT lowerDevice, PULONG portStatus)
{
    KEVENT done;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, lowerDevice, nullptr, 0,
                                             nullptr, 0, TRUE, &done, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = portStatus;
    NTSTATUS status = IoCallDriver(lowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return NT_SUCCESS(status) && (*portStatus & USBD_PORT_CONNECTED) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS MapUserBuffer(PIRP irp, PVOID userAddress, ULONG length)
{
    ProbeForRead(userAddress, length, 1);
    PMDL mdl = IoAllocateMdl(userAddress, length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    PVOID systemAddress = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    PVOID mapped =
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (mapped != nullptr) {
        MmUnmapLockedPages(mapped, mdl);
    }
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);

    PHYSICAL_ADDRESS highest;
    highest.QuadPart = -1;
    PVOID contiguous = MmAllocateContiguousMemory(ROUND_TO_PAGES(81920), highest);
    if (contiguous != nullptr) {
        MmFreeContiguousMemory(contiguous);
    }

    WCHAR text[32];
    RtlStringCchPrintfW(text, RTL_NUMBER_OF(text), L"%lu", length);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information =
        IoIs32bitProcess(irp) ? current->Parameters.DeviceIoControl.OutputBufferLength : 0;
    irp->IoStatus.Status = systemAddress != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// USB request blocks: descriptors, configuration and interface selection, isochronous transfers.
SIZE_T SelectInterfaceUrbSize(UCHAR endpoints)
{
    return GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
}

SIZE_T IsochronousUrbSize(ULONG packets)
{
    return GET_ISO_URB_SIZE(packets);
}

static_assert(sizeof(URB) >= sizeof(_URB_ISOCH_TRANSFER), "URB is the union of the requests");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) > sizeof(USBD_PIPE_INFORMATION), "one pipe is inline");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "descriptors are packed");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "descriptors are packed");

NTSTATUS BuildConfigurationRequests(PURB urb, PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID buffer)
{
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptor(configuration, 0, 0);
    if (found == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT size = 0;
    PURB select = USBD_CreateConfigurationRequest(configuration, &size);
    if (select == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PURB isoUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, IsochronousUrbSize(8), ProbeTag));
    if (isoUrb != nullptr) {
        RtlZeroMemory(isoUrb, IsochronousUrbSize(8));
        isoUrb->UrbIsochronousTransfer.Hdr.Length = static_cast<USHORT>(IsochronousUrbSize(8));
        isoUrb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        isoUrb->UrbIsochronousTransfer.TransferFlags =
            USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
        isoUrb->UrbIsochronousTransfer.NumberOfPackets = 8;
        ExFreePoolWithTag(isoUrb, ProbeTag);
    }
    ExFreePool(select);
    return SelectInterfaceUrbSize(found->bNumEndpoints) > sizeof(URB) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Port class: the adapter driver, ports, service groups, subdevices and power management.
class ProbePowerManagement : public IAdapterPowerManagement
{
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override
    {
        if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IAdapterPowerManagement)) {
            *object = static_cast<IAdapterPowerManagement*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 0) {
            this->~ProbePowerManagement();
            ExFreePoolWithTag(this, ProbeTag);
        }
        return static_cast<ULONG>(refs);
    }
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override { m_state = newState.DeviceState; }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

private:
    LONG m_refs = 1;
    DEVICE_POWER_STATE m_state = PowerDeviceD0;
};

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP, PRESOURCELIST)
{
    PSERVICEGROUP serviceGroup = nullptr;
    NTSTATUS status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPORT port = nullptr;
    status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status)) {
        PPORTWAVECYCLIC wavePort = nullptr;
        status = port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&wavePort));
        if (NT_SUCCESS(status)) {
            WCHAR name[] = L"Wave"; // the routine takes a non-const name
            status = PcRegisterSubdevice(deviceObject, name, wavePort);
            wavePort->Release();
        }
        port->Release();
    }
    serviceGroup->Release();

    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ProbePowerManagement), ProbeTag);
    if (memory != nullptr) {
        auto* power = new (memory) ProbePowerManagement;
        PcRegisterAdapterPowerManagement(power, deviceObject);
        power->Release();
    }
    bool isAudio = IsEqualGUIDAligned(KSCATEGORY_AUDIO, KSCATEGORY_AUDIO) &&
                   !IsEqualGUIDAligned(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SUBTYPE_WAVEFORMATEX);
    return isAudio ? status : STATUS_UNSUCCESSFUL;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    return PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 3, 0);
}

NTSTATUS DispatchToPortClass(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    return PcDispatchIrp(deviceObject, irp);
}

NTSTATUS InitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchToPortClass;
    }
    return status;
}

} // namespace KernelProbe

// The image's entry while no kernel source provides one. The probe image drives no device, so
// it refuses to load.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_NOT_SUPPORTED;
}
