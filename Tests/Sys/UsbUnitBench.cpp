// The USB bench: the device on the simulated host controller, the unit's AdapterObject on its
// physical device object, the bring-up's USB steps and the bulk transfers through the driver's
// own request packets.
#include "UsbUnitBench.h"

#include "Sys/sysw10/DriverGlobals.h"
#include "Sys/sysw10/PoolTags.h"

namespace SysTest {

std::vector<UCHAR> CountingDevice::Descriptor(UCHAR type, UCHAR index, USHORT languageId)
{
    // The count rises before the call is passed on, so a read that the device fails is still
    // counted.
    ++descriptorReads;
    return device_.Descriptor(type, index, languageId);
}

bool CountingDevice::SetConfiguration(UCHAR value)
{
    ++configurations;
    return device_.SetConfiguration(value);
}

bool CountingDevice::SetInterface(UCHAR interfaceNumber, UCHAR alternate)
{
    ++interfaceSelections;
    // Pairs are kept in call order, so a test can check which alternate setting each interface got
    // and in what sequence.
    selections.emplace_back(interfaceNumber, alternate);
    return device_.SetInterface(interfaceNumber, alternate);
}

LONG CountingDevice::ControlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, ULONG length)
{
    ++controlRequests;
    return device_.ControlRequest(setup, data, length);
}

ULONG DriverUsbAllocations()
{
    // Sums the live allocations of the three pool tags that the driver's USB state uses.
    // Deconfigure expects 0 once that state is freed.
    return Platform::PoolOutstandingForTag(kTagDescriptor).allocations +
           Platform::PoolOutstandingForTag(kTagUrb).allocations +
           Platform::PoolOutstandingForTag(kTagInterface).allocations;
}

void UsbUnitBench::Plug(const Sim::TaloStationOptions& options)
{
    // The station is kept in a member because the CountingDevice made in PlugModel holds only a
    // reference to it.
    station = std::make_unique<Sim::TaloStation>(options);
    PlugModel(*station);
}

void UsbUnitBench::PlugModel(Sim::Usb::DeviceModel& model, const Sim::Usb::PortOptions& portOptions)
{
    controller = std::make_unique<Sim::Usb::HostController>(u"\\Device\\USBFDO-3");
    device = std::make_unique<CountingDevice>(model);
    // port points into the controller, and Pdo reads it, so the AdapterObject can be created only
    // after this plug.
    port = &controller->Plug(*device, portOptions);
    adapter = AdapterObjectCreate(Driver(), Pdo());
    // ASSERT_NE returns from this function on failure and leaves adapter null. Deconfigure and
    // TearDown both skip a null adapter.
    ASSERT_NE(nullptr, adapter);
}

ULONG UsbUnitBench::BringUp(ULONG* midi)
{
    UsbDevice* usbDevice = Usb();
    QueryHighSpeed(usbDevice, Pdo());
    ULONG configured = ReadDeviceAndConfiguration(usbDevice);
    // The MIDI selection runs only when the configuration read answered nonzero. Otherwise *midi
    // gets 0.
    ULONG midiResult = configured != 0 ? SelectMidiInterface(usbDevice) : 0;
    if (midi != nullptr) {
        *midi = midiResult;
    }
    return configured;
}

void UsbUnitBench::Deconfigure()
{
    // TearDown calls this too, so the flag keeps a test's own call and the teardown from
    // deconfiguring twice.
    if (deconfigured || adapter == nullptr) {
        return;
    }
    deconfigured = true;
    UsbDevice* usbDevice = Usb();
    ::Deconfigure(usbDevice);
    EXPECT_EQ(nullptr, usbDevice->configurationHandle);
    EXPECT_EQ(nullptr, usbDevice->configDescriptor);
    EXPECT_EQ(nullptr, usbDevice->selectedConfig);
    EXPECT_EQ(nullptr, usbDevice->deviceDescriptor);
    // Each interface copy's information must be freed too, not only the configuration-wide
    // pointers.
    for (const InterfaceCopy& copy : usbDevice->interfaces) {
        EXPECT_EQ(nullptr, copy.information);
    }
    EXPECT_EQ(0u, DriverUsbAllocations());
}

void UsbUnitBench::SetMidiSettings(ULONG override, ULONG value, ULONG lite)
{
    GlobalSettings* settings = g_Driver.settings;
    ASSERT_NE(nullptr, settings);
    // These go into the active block, which a test sets before BringUp so the MIDI selection sees
    // them.
    settings->active.midiAltOverride = override;
    settings->active.midiAltValue = value;
    settings->active.midiInLite = lite;
}

void UsbUnitBench::TearDown()
{
    // Deconfigure reads the adapter's USB state, so it runs while the adapter and the controller
    // still exist.
    if (adapter != nullptr) {
        Deconfigure();
        AdapterAddRef(adapter);
        ReleaseAdapter(adapter);
        adapter = nullptr;
    }
    if (controller) {
        // The port comes out first, then controller, device wrapper and station are destroyed in
        // that order. The wrapper refers to the model, so the model goes last.
        controller->Remove(*port);
    }
    controller.reset();
    device.reset();
    station.reset();
    DriverFixture::TearDown();
}

namespace {

struct PacketWait
{
    // Lives on BulkThroughPacket's stack, and the wait there keeps it alive until the completion
    // routine has set it.
    KEVENT done;
};

_Function_class_(IO_COMPLETION_ROUTINE)
NTSTATUS PacketDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(&static_cast<PacketWait*>(context)->done, IO_NO_INCREMENT, FALSE);
    // Stops completion here so the request packet stays with BulkThroughPacket, which reads its
    // status and then frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

PacketResult BulkThroughPacket(UsbPipe* pipe, bool in, PUCHAR data, ULONG length)
{
    PacketResult result = {};
    PIRP irp = AllocateRequestPacket(pipe);
    EXPECT_NE(nullptr, irp);
    if (irp == nullptr) {
        // A packet that could not be allocated answers an all-zero result, including sent.
        return result;
    }
    // Tagged with kTagUrb, so it counts in DriverUsbAllocations until it is freed below.
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), kTagUrb));
    RtlZeroMemory(urb, sizeof(URB));
    // An IN transfer accepts a short packet, so a read that returns fewer than length bytes still
    // completes, and the byte count tells how many came.
    UsbBuildInterruptOrBulkTransferRequest(
        urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe->handle, data, nullptr, length,
        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT, nullptr);
    PacketWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The routine runs on success, error and cancel alike, so the wait below always ends.
    IoSetCompletionRoutine(irp, PacketDone, &wait, TRUE, TRUE, TRUE);
    result.sent = SendPacket(pipe, irp);
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    result.status = irp->IoStatus.Status;
    result.usbd = urb->UrbHeader.Status;
    // The URB's length field now holds the bytes actually moved, not the length that was asked
    // for.
    result.bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    ExFreePoolWithTag(urb, kTagUrb);
    IoFreeIrp(irp);
    return result;
}

} // namespace SysTest
