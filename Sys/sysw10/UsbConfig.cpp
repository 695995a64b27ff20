// Descriptor reads, configuration and interface selection, the speed test and the port status.
#include "UsbConfig.h"
#include "GlobalSettings.h"
#include "PoolTags.h"

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so
// QueryHighSpeed can still read its IoStatus after the wait and free it with IoFreeIrp itself.
_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS SignalCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    UNREFERENCED_PARAMETER(irp);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An internal device-control request to the physical device object, waited for.
NTSTATUS InternalRequestSync(UsbDevice* usbDevice, ULONG code, PVOID argument1)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    // TRUE makes this an internal device-control IRP. Both `done` and `ioStatus` live on this
    // stack, so a pending request must be waited for before the function returns.
    PIRP irp = IoBuildDeviceIoControlRequest(code, usbDevice->physicalDeviceObject, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Argument1 carries what the control code expects: the URB for a submit, or the address of a
    // ULONG for the port status.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
    NTSTATUS status = IoCallDriver(usbDevice->physicalDeviceObject, irp);
    // A request answered at once returns its status here. A pending one reports through ioStatus
    // once the event is signalled.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// Reads a descriptor of the device into a zeroed non-paged buffer of `length` bytes. A read that
// moved fewer than `minimum` bytes (0: `length`) counts as failed: what is read from the buffer
// afterwards would be the zeroes it started with, not the device's values.
PUCHAR ReadDescriptor(UsbDevice* usbDevice, UCHAR type, ULONG length, ULONG minimum = 0)
{
    // Either allocation can fail on its own. Each path frees the URB and keeps the buffer only on
    // success, so the caller owns a returned buffer and frees it with kTagDescriptor.
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, length, kTagDescriptor);
    PURB urb =
        (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), kTagUrb);
    bool ok = false;
    if (buffer != nullptr && urb != nullptr) {
        RtlZeroMemory(buffer, length);
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                     buffer, nullptr, length, nullptr);
        // A success needs three things: the request went through, the USB status is good, and
        // enough bytes came back. For the configuration probe, a reply of only the 9-byte header
        // passes even though the buffer is kConfigProbeLength long.
        ok = NT_SUCCESS(SubmitUrbSync(usbDevice, urb)) && USBD_SUCCESS(urb->UrbHeader.Status) &&
             urb->UrbControlDescriptorRequest.TransferBufferLength >= (minimum != 0 ? minimum : length);
    }
    if (urb != nullptr) {
        ExFreePoolWithTag(urb, kTagUrb);
    }
    if (!ok && buffer != nullptr) {
        ExFreePoolWithTag(buffer, kTagDescriptor);
        buffer = nullptr;
    }
    return buffer;
}

// Each slot is reset to zero after its copy is freed, so a later SelectInterface or a second call
// finds null information and frees nothing twice.
void FreeInterfaceCopies(UsbDevice* usbDevice)
{
    for (ULONG i = 0; i < kUnitInterfaces; ++i) {
        if (usbDevice->interfaces[i].information != nullptr) {
            ExFreePoolWithTag(usbDevice->interfaces[i].information, kTagInterface);
        }
        usbDevice->interfaces[i] = {};
    }
}

} // namespace

// Blocks at passive level until the bus driver has finished the URB. The URB's own USBD status
// still has to be checked by the caller.
NTSTATUS SubmitUrbSync(UsbDevice* usbDevice, PURB urb)
{
    PAGED_CODE();
    return InternalRequestSync(usbDevice, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

// A failed request reads as not connected. The answer is the masked bit itself, so callers should
// test it for nonzero rather than compare it with 1.
ULONG IsConnected(UsbDevice* usbDevice)
{
    PAGED_CODE();
    ULONG portStatus = 0;
    NTSTATUS status = InternalRequestSync(usbDevice, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
    return NT_SUCCESS(status) ? (portStatus & USBD_PORT_CONNECTED) : 0;
}

// Reads the device descriptor, then a header probe for wTotalLength, then the whole configuration,
// and selects it. It answers 1 only when the selection succeeded. A failure before the descriptors
// are stored frees what was read; a failure after that leaves them in usbDevice for Deconfigure.
ULONG ReadDeviceAndConfiguration(UsbDevice* usbDevice)
{
    PAGED_CODE();
    PUCHAR device = ReadDescriptor(usbDevice, USB_DEVICE_DESCRIPTOR_TYPE, kDeviceDescriptorLength);
    if (device == nullptr) {
        return 0;
    }
    // The probe may come back shorter than its buffer (a small configuration), but not shorter
    // than the header whose wTotalLength it is read for.
    PUCHAR probe = ReadDescriptor(usbDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, kConfigProbeLength,
                                  sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (probe == nullptr) {
        ExFreePoolWithTag(device, kTagDescriptor);
        return 0;
    }
    // wTotalLength is 16 bits wide, so totalLength never exceeds 65535 and the USHORT cast below
    // loses nothing.
    ULONG totalLength = ((PUSB_CONFIGURATION_DESCRIPTOR)probe)->wTotalLength;
    ExFreePoolWithTag(probe, kTagDescriptor);
    // A configuration shorter than its own header cannot be selected.
    PUCHAR config = totalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR)
                        ? ReadDescriptor(usbDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, totalLength)
                        : nullptr;
    if (config == nullptr) {
        ExFreePoolWithTag(device, kTagDescriptor);
        return 0;
    }
    // The whole of wTotalLength was read; only that much is walked, whatever the second read's
    // own wTotalLength says.
    ((PUSB_CONFIGURATION_DESCRIPTOR)config)->wTotalLength = (USHORT)totalLength;
    // From here the usbDevice owns both buffers. Even if selection fails, the non-null
    // configDescriptor makes Deconfigure send the deconfigure request and free them.
    usbDevice->deviceDescriptor = device;
    usbDevice->deviceDescriptorLength = kDeviceDescriptorLength;
    usbDevice->ownsDeviceDescriptor = TRUE;
    usbDevice->configDescriptor = config;
    usbDevice->configBufferSize = totalLength;
    usbDevice->configTotalLength = totalLength;

    // The routine writes the URB's size through its second argument: it must not be null.
    USHORT urbSize = 0;
    // The URB is allocated by the USB library rather than with a tag here, which is why it is
    // freed with plain ExFreePool.
    PURB urb = USBD_CreateConfigurationRequest((PUSB_CONFIGURATION_DESCRIPTOR)config, &urbSize);
    if (urb == nullptr) {
        return 0;
    }
    NTSTATUS status = SubmitUrbSync(usbDevice, urb);
    ULONG result = 0;
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
        // The configuration handle is what SelectInterface needs. selectedConfig points into the
        // same buffer as configDescriptor, so only configDescriptor is ever freed.
        usbDevice->configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        usbDevice->selectedConfig = (PUSB_CONFIGURATION_DESCRIPTOR)config;
        usbDevice->selectedTotalLength = totalLength;
        result = 1;
    }
    ExFreePool(urb);
    return result;
}

// Calling this a second time finds configDescriptor null, so it sends nothing and only clears
// fields that are already cleared.
void Deconfigure(UsbDevice* usbDevice)
{
    PAGED_CODE();
    // Also after a failed selection: the device may have taken the configuration although the
    // request as a whole failed (an interface of it refused), so it is told to drop it.
    if (usbDevice->configDescriptor != nullptr) {
        // A select-configuration request without a descriptor deconfigures the device.
        ULONG size = sizeof(struct _URB_SELECT_CONFIGURATION);
        PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagUrb);
        if (urb != nullptr) {
            RtlZeroMemory(urb, size);
            UsbBuildSelectConfigurationRequest(urb, (USHORT)size, nullptr);
            SubmitUrbSync(usbDevice, urb);
            ExFreePoolWithTag(urb, kTagUrb);
        }
    }
    usbDevice->configurationHandle = nullptr;
    usbDevice->selectedConfig = nullptr;
    usbDevice->selectedTotalLength = 0;
    FreeInterfaceCopies(usbDevice);
    // A device descriptor this code did not allocate is neither freed nor cleared here.
    if (usbDevice->ownsDeviceDescriptor && usbDevice->deviceDescriptor != nullptr) {
        ExFreePoolWithTag((PVOID)usbDevice->deviceDescriptor, kTagDescriptor);
    }
    if (usbDevice->ownsDeviceDescriptor) {
        usbDevice->deviceDescriptor = nullptr;
        usbDevice->deviceDescriptorLength = 0;
        usbDevice->ownsDeviceDescriptor = FALSE;
    }
    if (usbDevice->configDescriptor != nullptr) {
        ExFreePoolWithTag(usbDevice->configDescriptor, kTagDescriptor);
    }
    usbDevice->configDescriptor = nullptr;
    usbDevice->configBufferSize = 0;
    usbDevice->configTotalLength = 0;
}

// Asks the bus driver, through its own IRP, for the USBDI bus interface and reads the speed from
// it.
NTSTATUS QueryHighSpeed(UsbDevice* usbDevice, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    PIRP irp = IoAllocateIrp(physicalDeviceObject->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Plug and Play IRPs start as STATUS_NOT_SUPPORTED, so a bus driver that does not handle the
    // query leaves that status for the check below.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine runs on success, error and cancel alike, so the IRP always comes back here to be
    // freed.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = (PINTERFACE)&usbDevice->busInterface;
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IoCallDriver(physicalDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    status = irp->IoStatus.Status;
    // When the query fails or the bus gives no IsDeviceHighSpeed, binding.highSpeed keeps its
    // earlier value. For example, STATUS_NOT_SUPPORTED gives success with the speed unchanged.
    if (NT_SUCCESS(status) && usbDevice->busInterface.IsDeviceHighSpeed != nullptr) {
        usbDevice->binding.highSpeed =
            (UCHAR)usbDevice->busInterface.IsDeviceHighSpeed(usbDevice->busInterface.BusContext);
    }
    IoFreeIrp(irp);
    // A bus without the interface runs the unit at full speed; one short of resources has not
    // answered which speed it is.
    return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_SUCCESS;
}

// Finds the alternate in the selected configuration, sizes the URB for its endpoints, and keeps a
// copy of the returned pipe information in the interface's slot. For example, two endpoints give a
// request of GET_SELECT_INTERFACE_REQUEST_SIZE(2) and a copy of GET_USBD_INTERFACE_SIZE(2).
ULONG SelectInterface(UsbDevice* usbDevice, ULONG interfaceNumber, ULONG alternate)
{
    PAGED_CODE();
    if (usbDevice->selectedConfig == nullptr || interfaceNumber >= kUnitInterfaces) {
        return 0;
    }
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptor(
        usbDevice->selectedConfig, (UCHAR)interfaceNumber, (UCHAR)alternate);
    if (descriptor == nullptr) {
        return 0;
    }
    // One pipe record at least, so that an alternate without endpoints gives a null handle.
    ULONG pipes = descriptor->bNumEndpoints != 0 ? descriptor->bNumEndpoints : 1;
    ULONG urbSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, urbSize, kTagUrb);
    if (urb == nullptr) {
        return 0;
    }
    RtlZeroMemory(urb, urbSize);
    UsbBuildSelectInterfaceRequest(urb, (USHORT)urbSize, usbDevice->configurationHandle,
                                   (UCHAR)interfaceNumber, (UCHAR)alternate);
    PUSBD_INTERFACE_INFORMATION information = &urb->UrbSelectInterface.Interface;
    information->Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
    // NumberOfPipes stays the true count, which may be 0, while Length covers the one pipe record
    // always reserved.
    information->NumberOfPipes = descriptor->bNumEndpoints;
    for (ULONG i = 0; i < pipes; ++i) {
        information->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        information->Pipes[i].PipeFlags = 0;
    }
    NTSTATUS status = SubmitUrbSync(usbDevice, urb);
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb->UrbHeader.Status)) {
        ExFreePoolWithTag(urb, kTagUrb);
        return 0;
    }
    ULONG copyLength = GET_USBD_INTERFACE_SIZE(pipes);
    auto copy = (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, copyLength, kTagInterface);
    if (copy == nullptr) {
        ExFreePoolWithTag(urb, kTagUrb);
        return 0;
    }
    RtlCopyMemory(copy, information, copyLength);
    // With no endpoints, the reserved pipe record carries nothing from the device. Zeroing it
    // makes its PipeHandle read as null.
    if (descriptor->bNumEndpoints == 0) {
        RtlZeroMemory(&copy->Pipes[0], sizeof(copy->Pipes[0]));
    }
    // The slot changes only after the request and the copy have both succeeded. On any failure the
    // previous selection's copy stays in place.
    InterfaceCopy* slot = &usbDevice->interfaces[interfaceNumber];
    if (slot->information != nullptr) {
        ExFreePoolWithTag(slot->information, kTagInterface);
    }
    slot->information = copy;
    slot->length = copyLength;
    ExFreePoolWithTag(urb, kTagUrb);
    return 1;
}

// At full speed nothing is selected and the answer is 1. At high speed the default rate and the
// scanned alternates go into the binding, and the MIDI alternate comes from the active settings,
// or 0 without settings. That alternate is recorded and then selected.
ULONG SelectMidiInterface(UsbDevice* usbDevice)
{
    PAGED_CODE();
    if (usbDevice->binding.highSpeed == 0) {
        return 1;
    }
    ULONG rate = DefaultRateOf(usbDevice->configDescriptor, usbDevice->configTotalLength);
    ConfigBinding* binding = &usbDevice->binding;
    RateTables tables;
    ScanStreamingAlternates(usbDevice->configDescriptor, usbDevice->configTotalLength, &tables);
    KIRQL oldIrql;
    // The rates and the tables are stored in one hold of the binding lock, so a reader under that
    // lock never sees a new rate with old tables.
    KeAcquireSpinLock(&binding->bindingLock, &oldIrql);
    binding->currentRate = rate;
    binding->wantedRate = rate;
    binding->rates = tables;
    KeReleaseSpinLock(&binding->bindingLock, oldIrql);

    ULONG alternate = 0;
    GlobalSettings* settings = binding->settings;
    if (settings != nullptr) {
        KeAcquireSpinLock(&settings->settingsLock, &oldIrql);
        alternate = MidiAlternateWanted(&settings->active);
        KeReleaseSpinLock(&settings->settingsLock, oldIrql);
    }
    // Both fields are written before the selection, so they hold the wanted alternate whether or
    // not SelectInterface succeeds.
    usbDevice->selectedMidiAlternate = alternate;
    usbDevice->midiAlternate = alternate;
    return SelectInterface(usbDevice, kMidiInterface, alternate);
}

// Sends no request at full speed or when the alternate is already the recorded one. The fields
// change only after a successful selection, so a failure leaves the earlier alternate recorded.
ULONG SetMidiAlternate(UsbDevice* usbDevice, ULONG alternate)
{
    PAGED_CODE();
    if (usbDevice->binding.highSpeed == 0 || alternate == usbDevice->selectedMidiAlternate) {
        return 1;
    }
    if (SelectInterface(usbDevice, kMidiInterface, alternate) == 0) {
        return 0;
    }
    usbDevice->selectedMidiAlternate = alternate;
    usbDevice->midiAlternate = alternate;
    return 1;
}
