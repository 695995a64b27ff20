// The device's descriptors and configuration through the host controller, interface selection,
// the bus interface, port status, controller name and vendor requests.
#include "Platform/Nt/VerifierHost.h"
#include "Tests/Usb/UsbBench.h"

#include <cstring>

namespace UsbTest {
namespace {

using Sim::TaloStationOptions;

// Reads a three-byte value, low byte first, which is how USB audio stores a sample frequency. For
// example, the bytes 0x44, 0xAC, 0x00 give 0xAC44, which is 44100.
ULONG Rate24(const UCHAR* bytes)
{
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
}

// The first rate of each streaming alternate of an interface, walking the configuration as the
// driver's scan does (interface descriptor, then the first format type descriptor).
std::map<UCHAR, ULONG> FirstRates(std::vector<UCHAR>& configuration, UCHAR interfaceNumber)
{
    std::map<UCHAR, ULONG> rates;
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    // Alternates 1 to 9 are tried in turn. A missing one, such as 3 in the gap layout, is skipped,
    // and any alternate above 9 is never looked at.
    for (UCHAR alternate = 1; alternate <= 9; ++alternate) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptor(descriptor, interfaceNumber, alternate);
        if (found == nullptr) {
            continue;
        }
        // Steps over the 9-byte interface descriptor and the 7-byte descriptor that follows it in
        // this layout, landing on the format type descriptor.
        auto* format = reinterpret_cast<PUCHAR>(found) + 16;
        // A format type descriptor is class-specific (type 0x24, subtype 2) and needs at least 11
        // bytes to hold one frequency.
        EXPECT_EQ(format[0] >= 11 && format[1] == 0x24 && format[2] == 2, true);
        // The first frequency sits at offset 8, just after the count of frequencies at offset 7.
        rates[alternate] = Rate24(format + 8);
    }
    return rates;
}

TEST_F(UsbBench, DeviceDescriptorAnswersEighteenBytes)
{
    // Asks for exactly the 18 bytes a device descriptor has.
    std::vector<UCHAR> device = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    ASSERT_EQ(device.size(), 18u);
    auto* descriptor = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device.data());
    EXPECT_EQ(descriptor->bLength, 18);
    EXPECT_EQ(descriptor->bcdUSB, 0x0200);
    EXPECT_EQ(descriptor->bcdDevice, 0x0105);
    EXPECT_EQ(descriptor->iSerialNumber, 0);
    EXPECT_EQ(descriptor->idProduct, 0x4420);
}

TEST_F(UsbBench, ConfigurationIsReadInTwoStepsAndCutToTheRequest)
{
    // The first read asks for 136 bytes and must get all of them, so the configuration is at least
    // that long. Its total length then comes from bytes 2 and 3, low byte first.
    std::vector<UCHAR> head = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 136);
    ASSERT_EQ(head.size(), 136u);
    USHORT total = head[2] | (head[3] << 8);
    // The second read asks for exactly the total and must match the simulated device's own bytes.
    std::vector<UCHAR> whole = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total);
    EXPECT_EQ(whole.size(), total);
    EXPECT_EQ(whole, station->ConfigurationBytes());
    // A longer request gets the descriptor's own length; an unknown index stalls.
    EXPECT_EQ(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total + 100u).size(), total);
    NTSTATUS status = STATUS_SUCCESS;
    // The status is seeded with success so the check below shows that the stall really set it.
    EXPECT_TRUE(ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9, &status).empty());
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST(UsbTaloStationVariants, StreamingAlternatesCarryTheirRates)
{
    struct Case
    {
        const char* name;
        TaloStationOptions options;
        std::map<UCHAR, ULONG> rates;
    };
    const Case cases[] = {
        {"default",
         TaloStationOptions::Default(),
         {{1, 44100}, {2, 48000}, {3, 88200}, {4, 96000}, {5, 176400}, {6, 192000}}},
        {"gap", TaloStationOptions::AlternateGap(), {{1, 44100}, {2, 48000}, {4, 96000}}},
        {"three frequencies",
         TaloStationOptions::ThreeFrequencies(),
         {{1, 44100}, {2, 48000}, {3, 88200}, {4, 96000}, {5, 176400}, {6, 192000}}},
        {"22050",
         TaloStationOptions::With22050(),
         {{1, 44100}, {2, 48000}, {3, 88200}, {4, 96000}, {5, 176400}, {6, 192000}, {7, 22050}}},
        {"extended",
         TaloStationOptions::ExtendedRates(),
         {{1, 44100},
          {2, 48000},
          {3, 88200},
          {4, 96000},
          {5, 176400},
          {6, 192000},
          {7, 32000},
          {8, 352800},
          {9, 384000}}},
    };
    Sim::Machine machine;
    // Each case builds its configuration bytes directly and checks them, without a bench or bus.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> configuration = Sim::BuildTaloConfiguration(c.options);
        // The total-length field must equal the built size, or a two-step read would cut or
        // overrun the configuration.
        EXPECT_EQ(configuration[2] | (configuration[3] << 8), static_cast<int>(configuration.size()));
        // Playback (interface 0) and capture (interface 1) must carry the same alternates with the
        // same rates.
        EXPECT_EQ(FirstRates(configuration, 0), c.rates);
        EXPECT_EQ(FirstRates(configuration, 1), c.rates);
    }
    // The three-frequency format lists them all; only the first is the alternate's rate.
    std::vector<UCHAR> three = Sim::BuildTaloConfiguration(TaloStationOptions::ThreeFrequencies());
    auto* found = USBD_ParseConfigurationDescriptor(
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(three.data()), 0, 2);
    ASSERT_NE(found, nullptr);
    PUCHAR format = reinterpret_cast<PUCHAR>(found) + 16;
    // 17 bytes is the 8-byte head plus three 3-byte frequencies, and offset 7 holds their count,
    // 3.
    EXPECT_EQ(format[0], 17);
    EXPECT_EQ(format[7], 3);
    // Alternate 2's first frequency, at offset 8, is its 48000. The second and third, at offsets
    // 11 and 14, are 44100 and 96000 and do not set the alternate's rate.
    EXPECT_EQ(Rate24(format + 11), 44100u);
    EXPECT_EQ(Rate24(format + 14), 96000u);
}

TEST(UsbTaloStationVariants, DeviceDescriptorFollowsTheSerialNumberCases)
{
    struct Case
    {
        UCHAR serial;
        USHORT bcd;
    };
    // Covers no serial string with release 0x0105, a serial string with release 0x0105, and a
    // serial string with release 0x0200.
    for (const Case& c : {Case{0, 0x0105}, Case{3, 0x0105}, Case{3, 0x0200}}) {
        std::vector<UCHAR> device =
            Sim::BuildTaloDeviceDescriptor(TaloStationOptions::SerialNumber(c.serial, c.bcd));
        ASSERT_EQ(device.size(), 18u);
        // In a device descriptor, byte 16 is the serial-number string index and bytes 12 and 13
        // are the release number, low byte first.
        EXPECT_EQ(device[16], c.serial);
        EXPECT_EQ(device[12] | (device[13] << 8), c.bcd);
    }
}

TEST_F(UsbBench, SelectConfigurationOpensTheMidiPipesAtAlternateZero)
{
    // Configure selects the configuration once; the request built below selects it a second time.
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    EXPECT_NE(configurationHandle, nullptr);
    EXPECT_EQ(station->Configuration(), 1);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    USHORT size = 0;
    // The request lists every interface of the descriptor at alternate 0 and is allocated from
    // pool, which is why ExFreePool releases it at the end.
    PURB urb = USBD_CreateConfigurationRequest(descriptor, &size);
    ASSERT_EQ(Submit(urb), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    // At alternate 0 only interface 2, the MIDI interface, has endpoints: one bulk out and one
    // bulk in.
    const ULONG expectedPipes[] = {0, 0, 2, 0};
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(info->InterfaceNumber, i);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, expectedPipes[i]);
        // Each entry's size depends on its pipe count, so the walk steps by the entry's own Length
        // rather than by a fixed stride.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    // Interfaces 0 and 1 have no pipes, so each takes GET_USBD_INTERFACE_SIZE(0) bytes, and two of
    // those put interface 2 right after them. This offset holds only while both earlier interfaces
    // stay pipeless.
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
        reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface) + 2 * GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(info->Pipes[0].EndpointAddress, Sim::kTaloMidiOutEndpoint);
    EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeBulk);
    // 512 bytes is the high-speed bulk packet size.
    EXPECT_EQ(info->Pipes[0].MaximumPacketSize, 512);
    EXPECT_EQ(info->Pipes[1].EndpointAddress, Sim::kTaloMidiInEndpoint);
    EXPECT_NE(info->Pipes[1].PipeHandle, nullptr);
    // Deconfiguration: the same request with no descriptor.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
    EXPECT_EQ(station->Configuration(), 0);
    ExFreePool(urb);
}

TEST_F(UsbBench, SelectInterfaceSwitchesTheAlternateAndItsPipes)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    struct Case
    {
        UCHAR interfaceNumber;
        UCHAR alternate;
        ULONG pipes;
        UCHAR address;
        USBD_PIPE_TYPE type;
    };
    // Each row selects an alternate and checks its first pipe's address and type. The last row
    // returns interface 0 to alternate 0, which has no pipes to check.
    const Case cases[] = {
        {0, 1, 1, Sim::kTaloPlaybackEndpoint, UsbdPipeTypeIsochronous},
        {1, 6, 1, Sim::kTaloCaptureEndpoint, UsbdPipeTypeIsochronous},
        {2, 1, 2, Sim::kTaloMidiOutEndpoint, UsbdPipeTypeBulk},
        {3, 1, 1, Sim::kTaloStatusEndpoint, UsbdPipeTypeInterrupt},
        {0, 0, 0, 0, UsbdPipeTypeControl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "interface " << int(c.interfaceNumber) << " alternate " << int(c.alternate));
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto pipes = SelectInterface(c.interfaceNumber, c.alternate, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // ASSERT ends the case before pipes[0] is read if the pipe count differs.
        ASSERT_EQ(pipes.size(), c.pipes);
        EXPECT_EQ(station->Alternate(c.interfaceNumber), c.alternate);
        if (c.pipes > 0) {
            EXPECT_EQ(pipes[0].EndpointAddress, c.address);
            EXPECT_EQ(pipes[0].PipeType, c.type);
        }
    }
    // The capture packet size of 192 kHz: two channels of four bytes, 25 frames.
    auto capture = SelectInterface(1, 6);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].MaximumPacketSize, 200);
}

TEST_F(UsbBench, SelectingAMissingAlternateFailsAndKeepsTheOldOne)
{
    // The gap layout has no alternate 3 on interface 0, so selecting it must fail.
    Boot(TaloStationOptions::AlternateGap());
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // Alternate 2 is selected first, so the failing selection has a non-zero alternate to keep.
    ASSERT_EQ(SelectInterface(0, 2).size(), 1u);
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // Both status values start at success, so any failure codes seen must come from the request.
    EXPECT_TRUE(SelectInterface(0, 3, &status, &usbd).empty());
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INTERFACE_NOT_FOUND);
    EXPECT_EQ(station->Alternate(0), 2);
}

// A late completion on the default pipe holds the next selections, failed ones too, for its time
// (the device takes each at once); later ones complete at once again.
TEST_F(UsbBench, ALateCompletionOnTheDefaultPipeHoldsSelections)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // The fault sits on endpoint 0x00, the default pipe, and takes the next two requests. As the
    // held column shows, each request is held ten times the fault's value in clock units: 300
    // gives 3000.
    controller->InjectFault(*port, 0x00, {Sim::Usb::FaultKind::LateCompletion, 2, 300});
    struct Case
    {
        UCHAR alternate;
        NTSTATUS status;
        uint64_t held;
    };
    // The failing selection of alternate 7 still uses up one of the two held requests, so the
    // third row, alternate 0, is not delayed.
    const Case cases[] = {
        {1, STATUS_SUCCESS, 300 * 10},
        {7, STATUS_INVALID_PARAMETER, 300 * 10},
        {0, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alternate " << int(c.alternate));
        uint64_t before = Now();
        NTSTATUS status = STATUS_PENDING;
        SelectInterface(2, c.alternate, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Now() - before, c.held);
        // Interface 2 has no alternate 7, so after the failed row it stays at 1 from the first
        // row.
        EXPECT_EQ(station->Alternate(2), c.alternate == 7 ? 1 : c.alternate);
    }
}

TEST_F(UsbBench, PipeHandlesOfAnEarlierSelectionAreRefused)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // The first selection's pipe handle is kept across the second selection, which replaces it.
    auto first = SelectInterface(1, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(SelectInterface(1, 2).size(), 1u);
    Transfer* stale = NewIso(first[0].PipeHandle, true, 8, first[0].MaximumPacketSize);
    EXPECT_EQ(Send(stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale->urb->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // A reset of a stale pipe fails the same way.
    EXPECT_EQ(ResetPipe(first[0].PipeHandle), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbBench, BusInterfaceAnswersSpeedAndBusTime)
{
    struct Case
    {
        const char* name;
        TaloStationOptions options;
        NTSTATUS status;
        BOOLEAN highSpeed;
    };
    const Case cases[] = {
        {"high speed", TaloStationOptions::Default(), STATUS_SUCCESS, TRUE},
        {"full speed", TaloStationOptions::FullSpeed(), STATUS_SUCCESS, FALSE},
        {"no bus interface", TaloStationOptions::NoBusInterface(), STATUS_NOT_SUPPORTED, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Boot restarts the bench with the case's device options, so each case queries a fresh bus
        // interface.
        Boot(c.options);
        USB_BUS_INTERFACE_USBDI_V1 bus = {};
        ASSERT_EQ(QueryBusInterface(&bus), c.status);
        // Without a bus interface the query is refused, and there is nothing further to check.
        if (!NT_SUCCESS(c.status)) {
            continue;
        }
        EXPECT_EQ(bus.Size, 72);
        EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext), c.highSpeed);
        // The extra 4000 units leave the clock partway into a frame. The frame number below is
        // then the count of whole milliseconds in Now(), with the remainder dropped.
        RunFor(37 * Sim::kMillisecond + 4000);
        ULONG frame = 0;
        // The bus time is read at DISPATCH_LEVEL from completions and the tick.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
        KeLowerIrql(old);
        EXPECT_EQ(frame, Now() / Sim::kMillisecond);
        // The frame number read through the bus interface must agree with both the clock and the
        // controller.
        EXPECT_EQ(frame, controller->FrameNumber());
    }
    // A version-1 query with a version-0 size is refused.
    USB_BUS_INTERFACE_USBDI_V1 small = {};
    // The size passed is that of the version-0 interface, too small for version 1.
    EXPECT_EQ(QueryBusInterface(&small, sizeof(USB_BUS_INTERFACE_USBDI_V0)), STATUS_NOT_SUPPORTED);
}

TEST_F(UsbBench, PortStatusAndControllerNameFollowThePort)
{
    ULONG flags = 0;
    ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &flags), STATUS_SUCCESS);
    EXPECT_EQ(flags & USBD_PORT_CONNECTED, static_cast<ULONG>(USBD_PORT_CONNECTED));

    // The request states 2046 bytes of room; the reply is a ULONG byte count followed by the name
    // in UTF-16.
    UCHAR name[2052] = {};
    ASSERT_EQ(
        Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, name, reinterpret_cast<PVOID>(ULONG_PTR(2046))),
        STATUS_SUCCESS);
    ULONG bytes = 0;
    std::memcpy(&bytes, name, sizeof(bytes));
    std::u16string expected = u"\\Device\\USBFDO-7";
    // The count covers only the characters: 16 characters give 32 bytes.
    ASSERT_EQ(bytes, expected.size() * 2);
    EXPECT_EQ(std::memcmp(name + 4, expected.data(), bytes), 0);

    // A second device on the same controller names the same controller.
    Sim::TaloStation second;
    // Plug attaches a second simulated device on another port of the same controller. It is
    // removed again before the unplug below.
    Sim::Usb::Port& other = controller->Plug(second);
    UCHAR otherName[2052] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // The request is built by hand so it goes to the second device's PDO rather than the bench's
    // own.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME,
                                             Sim::Usb::HostController::Pdo(other), nullptr, 0, nullptr, 0,
                                             TRUE, &event, &ioStatus);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = otherName;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(2046));
    EXPECT_EQ(IoCallDriver(Sim::Usb::HostController::Pdo(other), irp), STATUS_SUCCESS);
    // The whole buffers must be equal: length, name and the zeros after them.
    EXPECT_EQ(std::memcmp(name, otherName, sizeof(name)), 0);
    controller->Remove(other);

    controller->Unplug(*port);
    ASSERT_EQ(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &flags), STATUS_SUCCESS);
    // After the unplug, the port-status request still succeeds but reports no flags at all.
    EXPECT_EQ(flags, 0u);
}

TEST_F(UsbBench, VendorRateRequestSetsAndReadsTheDeviceRate)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    station->SetRateBusyPolls(0); // the change completes at the set
    EXPECT_EQ(station->DeviceRate(), 44100u);
    UCHAR set[4] = {0x40, 0x00, 0x77, 0x01}; // 96000
    // An out request (false) with request code 3 and value 8 carries the 4-byte payload.
    EXPECT_EQ(Vendor(false, 3, 8, set, 4), STATUS_SUCCESS);
    EXPECT_EQ(station->DeviceRate(), 96000u);
    UCHAR reply[4] = {};
    ULONG moved = 0;
    // Reads the rate back with value 1. Short-transfer-OK would let a shorter reply pass, but here
    // all 4 bytes arrive.
    EXPECT_EQ(Vendor(true, 3, 1, reply, 4, &moved, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
    EXPECT_EQ(moved, 4u);
    // The first three reply bytes hold the rate, low byte first, and the fourth must be zero.
    EXPECT_EQ(Rate24(reply), 96000u);
    EXPECT_EQ(reply[3], 0);
    // An unknown request stalls.
    EXPECT_EQ(Vendor(true, 9, 1, reply, 4, &moved), STATUS_UNSUCCESSFUL);
    // A replaced handler answers short: without short-transfer-OK that is an error.
    station->SetControlHandler([](const USB_DEFAULT_PIPE_SETUP_PACKET&, PUCHAR, ULONG) -> LONG { return 2; });
    EXPECT_EQ(Vendor(true, 3, 1, reply, 4, &moved), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Vendor(true, 3, 1, reply, 4, &moved, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
    EXPECT_EQ(moved, 2u);
}

TEST_F(UsbBench, RequestsAboveTheirIrqlAreReported)
{
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // The URB is built from the configuration that Configure read.
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(descriptor, &size);
    // The IRP is built by hand so that IoCallDriver can be called with the IRQL already raised.
    PIRP irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bool reported = false;
    {
        // Inside this scope, a verifier report is thrown as Platform::VerifierFailure, and the
        // catch checks its message for the request's name.
        Platform::VerifierThrowScope scope;
        try {
            IoCallDriver(Pdo(), irp);
        } catch (const Platform::VerifierFailure& failure) {
            reported = std::string(failure.what()).find("select configuration") != std::string::npos;
        }
    }
    // The IRQL goes back down only after the scope ends, and before the IRP and URB are freed.
    KeLowerIrql(old);
    EXPECT_TRUE(reported);
    IoFreeIrp(irp);
    ExFreePool(urb);
    {
        Platform::VerifierThrowScope scope;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Parsing at DISPATCH_LEVEL is reported too. The -1 arguments leave class, subclass and
        // protocol unmatched.
        EXPECT_THROW(USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1),
                     Platform::VerifierFailure);
        KeLowerIrql(old);
    }
}

} // namespace
} // namespace UsbTest
