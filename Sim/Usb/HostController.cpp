// The host controller's ports and the physical device objects of its devices: the internal USB
// requests (URBs, port status, controller name), control transfers answered at once, and the
// USBDI bus interface. Transfers are scheduled in HostControllerTransfers.cpp.
#include "Sim/Usb/UsbBus.h"

#include "Platform/Nt/IoHost.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Usb/CompletionMeter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Sim::Usb {

namespace {

// Gives each controller a distinct driver service name. The post-increment makes the first
// controller number 0, the next 1, and so on.
std::atomic<unsigned> gControllers{0};

// ---- Configuration descriptor walk ----------------------------------------------------------

struct InterfaceLayout
{
    // Points into the bytes given to FindLayout, here the port's copied configuration. It is valid
    // only while those bytes are unchanged.
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    // Copied out by memcpy, so entries do not depend on the alignment of the descriptor bytes.
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// The interface descriptor (number, alternate) and the endpoints that follow it up to the next
// interface descriptor, walking by bLength within wTotalLength.
InterfaceLayout FindLayout(const UCHAR* configuration, ULONG bytes, UCHAR number, UCHAR alternate)
{
    InterfaceLayout layout;
    ULONG at = 0;
    // Each step needs two bytes, the length and the type. A descriptor that is shorter than 2
    // bytes or runs past `bytes` ends the walk, so a length of 0 can never loop forever.
    while (at + 2 <= bytes) {
        UCHAR length = configuration[at];
        UCHAR type = configuration[at + 1];
        if (length < 2 || at + length > bytes) {
            break;
        }
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* candidate = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(configuration + at);
            // Any interface descriptor after the match ends the walk, including another alternate
            // of the same interface. Endpoints seen before the match are skipped because
            // `descriptor` is still null. Example: for (1,1), the endpoints of 1/0 are skipped,
            // those after 1/1 are collected, and the next interface stops the walk.
            if (layout.descriptor != nullptr) {
                break;
            }
            if (candidate->bInterfaceNumber == number && candidate->bAlternateSetting == alternate) {
                layout.descriptor = candidate;
            }
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && layout.descriptor != nullptr &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            USB_ENDPOINT_DESCRIPTOR endpoint;
            std::memcpy(&endpoint, configuration + at, sizeof(endpoint));
            layout.endpoints.push_back(endpoint);
        }
        at += length;
    }
    return layout;
}

USBD_PIPE_TYPE PipeTypeOf(const USB_ENDPOINT_DESCRIPTOR& endpoint)
{
    // The two low bits of bmAttributes hold the USB transfer type. The cast relies on
    // USBD_PIPE_TYPE using the same numbering (control 0, isochronous 1, bulk 2, interrupt 3).
    return static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
}

// Fills the interface record and opens its pipes (kernel lock held).
USBD_STATUS OpenInterface(Port& port, USBD_INTERFACE_INFORMATION& info, const InterfaceLayout& layout)
{
    ULONG count = static_cast<ULONG>(layout.endpoints.size());
    // The caller's record must have room for one pipe entry per endpoint. If it is too small,
    // nothing is filled and no pipe is opened.
    if (info.Length < GET_USBD_INTERFACE_SIZE(count)) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    info.Class = layout.descriptor->bInterfaceClass;
    info.SubClass = layout.descriptor->bInterfaceSubClass;
    info.Protocol = layout.descriptor->bInterfaceProtocol;
    // The handle is derived from the interface number, so every open of the same interface number
    // gets the same handle value.
    info.InterfaceHandle =
        reinterpret_cast<USBD_INTERFACE_HANDLE>(static_cast<ULONG_PTR>(0x1000 + info.InterfaceNumber));
    info.NumberOfPipes = count;
    for (ULONG i = 0; i < count; ++i) {
        // The pipe handle given back to the client is this Pipe's address. FindPipe later matches
        // handles against exactly these addresses.
        Pipe& pipe = port.pipes.emplace_back();
        pipe.port = &port;
        pipe.interfaceNumber = info.InterfaceNumber;
        pipe.endpoint = layout.endpoints[i];
        pipe.type = PipeTypeOf(pipe.endpoint);
        USBD_PIPE_INFORMATION& record = info.Pipes[i];
        // Keeps bits 10:0 of wMaxPacketSize, the packet size. This drops the high-bandwidth
        // transaction bits 12:11.
        record.MaximumPacketSize = pipe.endpoint.wMaxPacketSize & 0x7FF;
        record.EndpointAddress = pipe.endpoint.bEndpointAddress;
        record.Interval = pipe.endpoint.bInterval;
        record.PipeType = pipe.type;
        record.PipeHandle = &pipe;
    }
    return USBD_STATUS_SUCCESS;
}

Pipe* FindPipe(Port& port, USBD_PIPE_HANDLE handle)
{
    // Linear search by address. A handle that is not among the port's current pipes yields null,
    // which callers report as USBD_STATUS_INVALID_PIPE_HANDLE.
    for (Pipe& pipe : port.pipes) {
        if (&pipe == handle) {
            return &pipe;
        }
    }
    return nullptr;
}

// ---- Control requests (kernel lock held) ----------------------------------------------------

USBD_STATUS SelectConfiguration(Port& port, PURB urb, uint64_t now)
{
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    // Runs before any check. A select that fails below therefore still ends the transfers of the
    // previous configuration with USBD_STATUS_CANCELED.
    RetirePipes(port, -1, USBD_STATUS_CANCELED, STATUS_CANCELLED, now);
    PUSB_CONFIGURATION_DESCRIPTOR configuration = select.ConfigurationDescriptor;
    // A null descriptor means unconfigure: the device gets configuration 0 and the stored copy is
    // dropped.
    if (configuration == nullptr) {
        port.device->SetConfiguration(0);
        port.configured = false;
        port.configuration.clear();
        return USBD_STATUS_SUCCESS;
    }
    if (configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    if (!port.device->SetConfiguration(configuration->bConfigurationValue)) {
        return USBD_STATUS_SET_CONFIG_FAILED;
    }
    auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
    // Keeps a copy of the descriptor so that later SelectInterface calls can walk it after the
    // caller's buffer is gone.
    port.configuration.assign(bytes, bytes + configuration->wTotalLength);
    auto* base = reinterpret_cast<PUCHAR>(urb);
    ULONG offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // Interface records follow one another in the URB, each sized by its own Length, so `offset`
    // advances by each Length in turn. The first check ensures the fixed part of a record (without
    // its pipe array) lies inside the URB before Length is read.
    for (ULONG i = 0; i < configuration->bNumInterfaces; ++i) {
        if (offset + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) >
            urb->UrbHeader.Length) {
            return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        // A Length of 0 would leave `offset` stuck on the same record, and a record must end
        // inside UrbHeader.Length.
        if (info->Length == 0 || offset + info->Length > urb->UrbHeader.Length) {
            return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        InterfaceLayout layout =
            FindLayout(port.configuration.data(), static_cast<ULONG>(port.configuration.size()),
                       info->InterfaceNumber, info->AlternateSetting);
        if (layout.descriptor == nullptr) {
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        }
        if (!port.device->SetInterface(info->InterfaceNumber, info->AlternateSetting)) {
            return USBD_STATUS_STALL_PID;
        }
        USBD_STATUS status = OpenInterface(port, *info, layout);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        offset += info->Length;
    }
    // Set only after every interface has opened. SelectInterface accepts only this port's address
    // as the configuration handle.
    port.configured = true;
    select.ConfigurationHandle = &port;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectInterface(Port& port, PURB urb, uint64_t now)
{
    _URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
    if (!port.configured || select.ConfigurationHandle != &port) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    USBD_INTERFACE_INFORMATION& info = select.Interface;
    // The interface record, including its pipe array, must fit inside the URB the caller declared.
    if (offsetof(_URB_SELECT_INTERFACE, Interface) + info.Length > urb->UrbHeader.Length) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    InterfaceLayout layout =
        FindLayout(port.configuration.data(), static_cast<ULONG>(port.configuration.size()),
                   info.InterfaceNumber, info.AlternateSetting);
    if (layout.descriptor == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    // Only this interface's pipes are retired, and only after its layout has been found. An
    // unknown alternate leaves the current pipes running.
    RetirePipes(port, info.InterfaceNumber, USBD_STATUS_CANCELED, STATUS_CANCELLED, now);
    if (!port.device->SetInterface(info.InterfaceNumber, info.AlternateSetting)) {
        return USBD_STATUS_STALL_PID;
    }
    return OpenInterface(port, info, layout);
}

USBD_STATUS GetDescriptor(Port& port, PURB urb)
{
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    std::vector<UCHAR> descriptor =
        port.device->Descriptor(request.DescriptorType, request.Index, request.LanguageId);
    // An empty descriptor means the device stalls, and the reported length is 0.
    if (descriptor.empty()) {
        request.TransferBufferLength = 0;
        return USBD_STATUS_STALL_PID;
    }
    PUCHAR data = TransferData(request.TransferBuffer, request.TransferBufferMDL);
    // A null buffer is accepted only for a zero-length request.
    if (data == nullptr && request.TransferBufferLength > 0) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // The copy is cut to the caller's length. Example: a 9-byte request for a 34-byte
    // configuration descriptor copies and reports 9.
    ULONG bytes = std::min(request.TransferBufferLength, static_cast<ULONG>(descriptor.size()));
    if (bytes > 0) {
        std::memcpy(data, descriptor.data(), bytes);
    }
    request.TransferBufferLength = bytes;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS VendorOrClass(Port& port, PURB urb)
{
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb->UrbControlVendorClassRequest;
    USHORT function = urb->UrbHeader.Function;
    UCHAR type = 0;
    UCHAR recipient = 0;
    switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        // bmRequestType bits 6:5 give the request type: vendor 0x40, class 0x20. Every function
        // reaching here that is not vendor is a class function.
        type = 0x40;
        break;
    default:
        type = 0x20;
        break;
    }
    // Bits 4:0 give the recipient: 0 device, 1 interface, 2 endpoint, 3 other.
    switch (function) {
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
        recipient = 1;
        break;
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
        recipient = 2;
        break;
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
        recipient = 3;
        break;
    default:
        break;
    }
    bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    USB_DEFAULT_PIPE_SETUP_PACKET setup = {};
    // Bit 7 is the direction. Example: an IN class request to an interface gives 0x80|0x20|1 =
    // 0xA1, plus any reserved bits the URB carries.
    setup.bmRequestType =
        static_cast<UCHAR>((in ? 0x80 : 0) | type | recipient | request.RequestTypeReservedBits);
    setup.bRequest = request.Request;
    setup.wValue = request.Value;
    setup.wIndex = request.Index;
    // wLength is a 16-bit field, so a 70000-byte buffer is offered only 65535 bytes.
    setup.wLength = static_cast<USHORT>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF));
    PUCHAR data = TransferData(request.TransferBuffer, request.TransferBufferMDL);
    if (data == nullptr && setup.wLength > 0) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    LONG moved = port.device->ControlRequest(setup, data, setup.wLength);
    if (moved < 0) {
        request.TransferBufferLength = 0;
        return USBD_STATUS_STALL_PID;
    }
    // A short IN without USBD_SHORT_TRANSFER_OK is an error, but the bytes actually moved are
    // still reported.
    if (in && static_cast<ULONG>(moved) < setup.wLength &&
        !(request.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
        request.TransferBufferLength = static_cast<ULONG>(moved);
        return USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    request.TransferBufferLength = static_cast<ULONG>(moved);
    return USBD_STATUS_SUCCESS;
}

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status)
{
    // Information is always 0. The returned status lets dispatch routines end with one return.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SubmitUrb(Port& port, PIRP irp, PURB urb)
{
    if (urb == nullptr) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    }
    USHORT function = urb->UrbHeader.Function;
    // Chooses the name of the IRQL rule that CheckIrql checks: the select and synchronous-reset
    // URBs each get their own rule name.
    bool passiveOnly =
        function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_SELECT_INTERFACE;
    bool reset = function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
                 function == URB_FUNCTION_SYNC_RESET_PIPE || function == URB_FUNCTION_SYNC_CLEAR_STALL;
    const char* rule = passiveOnly ? "IOCTL_INTERNAL_USB_SUBMIT_URB(select configuration or interface)"
                       : reset     ? "IOCTL_INTERNAL_USB_SUBMIT_URB(synchronous pipe reset)"
                                   : "IOCTL_INTERNAL_USB_SUBMIT_URB";
    Platform::CheckIrql(rule, std::source_location::current());

    USBD_STATUS status = USBD_STATUS_SUCCESS;
    uint64_t lateBy = 0;
    bool early = false;
    {
        // All URB handling and every call into the device model happen under the kernel lock.
        // Completion is done only after the lock is released.
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        uint64_t now = CurrentKernel().Now();
        // A disconnected port answers USBD_STATUS_DEVICE_GONE to every function.
        if (!port.connected) {
            status = USBD_STATUS_DEVICE_GONE;
        } else {
            switch (function) {
            case URB_FUNCTION_SELECT_CONFIGURATION:
                status = SelectConfiguration(port, urb, now);
                break;
            case URB_FUNCTION_SELECT_INTERFACE:
                status = SelectInterface(port, urb, now);
                lateBy = TakeControlDelay(port);
                break;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
                status = GetDescriptor(port, urb);
                break;
            case URB_FUNCTION_VENDOR_DEVICE:
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_VENDOR_OTHER:
            case URB_FUNCTION_CLASS_DEVICE:
            case URB_FUNCTION_CLASS_INTERFACE:
            case URB_FUNCTION_CLASS_ENDPOINT:
            case URB_FUNCTION_CLASS_OTHER:
                status = VendorOrClass(port, urb);
                break;
            case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
                // The frame counts whole frames of virtual time plus the bus's offset, truncated
                // to 32 bits. BusQueryTime and FrameNumber use the same formula, so all three
                // agree.
                urb->UrbGetCurrentFrameNumber.FrameNumber =
                    static_cast<ULONG>(now / kFrameTime + port.bus->frameOffset);
                break;
            case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            case URB_FUNCTION_SYNC_RESET_PIPE:
            case URB_FUNCTION_SYNC_CLEAR_STALL:
            case URB_FUNCTION_ABORT_PIPE: {
                Pipe* pipe = FindPipe(port, urb->UrbPipeRequest.PipeHandle);
                if (pipe == nullptr) {
                    status = USBD_STATUS_INVALID_PIPE_HANDLE;
                    break;
                }
                if (function == URB_FUNCTION_ABORT_PIPE) {
                    // Abort fails every queued transfer on the pipe as cancelled, then arms the
                    // port's interrupt.
                    FailPipe(*pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, now);
                    ArmInterrupt(port);
                } else {
                    // The reset variants clear the halt. `chained` is cleared only when the pipe
                    // has nothing queued.
                    pipe->halted = false;
                    if (pipe->queue.empty()) {
                        pipe->chained = false;
                    }
                }
                break;
            }
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            case URB_FUNCTION_ISOCH_TRANSFER: {
                Pipe* pipe = FindPipe(port, urb->UrbBulkOrInterruptTransfer.PipeHandle);
                // QueueTransfer may set `early`, which sends the IRP down the early-completion
                // path once the lock is released.
                status = pipe == nullptr ? USBD_STATUS_INVALID_PIPE_HANDLE
                                         : QueueTransfer(port, *pipe, irp, urb, now, &early);
                break;
            }
            default:
                status = USBD_STATUS_INVALID_URB_FUNCTION;
                break;
            }
        }
    }
    // Must run outside the kernel lock. CompleteEarly takes that same lock itself before it
    // returns.
    if (early) {
        return CompleteEarly(port, irp);
    }
    // The transfer stays queued and is completed later by the controller.
    if (status == USBD_STATUS_PENDING) {
        return STATUS_PENDING;
    }
    urb->UrbHeader.Status = status;
    // A nonzero delay from SelectInterface defers the completion by that amount instead of
    // completing now.
    if (lateBy != 0) {
        return CompleteControlLater(irp, status, lateBy);
    }
    if (status == USBD_STATUS_CANCELED) {
        CompleteNow(irp, STATUS_CANCELLED);
        return STATUS_PENDING; // marked pending by QueueTransfer
    }
    return CompleteNow(irp, StatusForUsbd(status));
}

// ---- The bus interface ----------------------------------------------------------------------

void BusReference(PVOID context)
{
    // Counts references to the interface handed out; it does not keep the port alive.
    Platform::CheckIrql("USB_BUS_INTERFACE_USBDI.InterfaceReference", std::source_location::current());
    InterlockedIncrement(&static_cast<Port*>(context)->busInterfaceReferences);
}

void BusDereference(PVOID context)
{
    Platform::CheckIrql("USB_BUS_INTERFACE_USBDI.InterfaceDereference", std::source_location::current());
    InterlockedDecrement(&static_cast<Port*>(context)->busInterfaceReferences);
}

VOID BusGetVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities)
{
    Platform::CheckIrql("USB_BUS_INTERFACE_USBDI.GetUSBDIVersion", std::source_location::current());
    if (version != nullptr) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = 0x200;
    }
    // Reports no capability bits.
    if (capabilities != nullptr) {
        *capabilities = 0;
    }
}

NTSTATUS BusQueryTime(PVOID context, PULONG frame)
{
    Platform::CheckIrql("USB_BUS_INTERFACE_USBDI.QueryBusTime", std::source_location::current());
    auto* port = static_cast<Port*>(context);
    *frame = static_cast<ULONG>(CurrentKernel().Now() / kFrameTime + port->bus->frameOffset);
    return STATUS_SUCCESS;
}

NTSTATUS BusSubmitIsoOut(PVOID, PURB)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryInformation(PVOID, ULONG, PVOID, PULONG, PULONG)
{
    Platform::CheckIrql("USB_BUS_INTERFACE_USBDI.QueryBusInformation", std::source_location::current());
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN BusIsHighSpeed(PVOID context)
{
    Platform::CheckIrql("USB_BUS_INTERFACE_USBDI.IsDeviceHighSpeed", std::source_location::current());
    return static_cast<Port*>(context)->highSpeed ? TRUE : FALSE;
}

NTSTATUS QueryInterface(Port& port, PIRP irp)
{
    Platform::CheckIrql("IRP_MN_QUERY_INTERFACE", std::source_location::current());
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& query = stack->Parameters.QueryInterface;
    // Starting from the IRP's current status means any query this bus does not answer completes
    // unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    bool usbdi = query.InterfaceType != nullptr &&
                 std::memcmp(query.InterfaceType, &USB_BUS_INTERFACE_USBDI_GUID, sizeof(GUID)) == 0;
    if (usbdi && port.device->OffersBusInterface() && query.Interface != nullptr) {
        // A version-0 caller needs only the V0 layout. Version 1 needs the larger V1 layout, which
        // adds IsDeviceHighSpeed.
        USHORT size = query.Version >= USB_BUSIF_USBDI_VERSION_1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1)
                                                                 : sizeof(USB_BUS_INTERFACE_USBDI_V0);
        // A version above 1, or a buffer smaller than the layout for its version, is refused.
        if (query.Version > USB_BUSIF_USBDI_VERSION_1 || query.Size < size) {
            status = STATUS_NOT_SUPPORTED;
        } else {
            auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
            bus->Size = size;
            bus->Version = query.Version;
            bus->BusContext = &port;
            bus->InterfaceReference = BusReference;
            bus->InterfaceDereference = BusDereference;
            bus->GetUSBDIVersion = BusGetVersion;
            bus->QueryBusTime = BusQueryTime;
            bus->SubmitIsoOutUrb = BusSubmitIsoOut;
            bus->QueryBusInformation = BusQueryInformation;
            if (query.Version >= USB_BUSIF_USBDI_VERSION_1) {
                bus->IsDeviceHighSpeed = BusIsHighSpeed;
            }
            // The interface goes back already referenced once, on behalf of the caller.
            BusReference(&port);
            status = STATUS_SUCCESS;
        }
    }
    return CompleteNow(irp, status);
}

// ---- The controller-name override (a test hook) ---------------------------------------------

constexpr ULONG kNameReplyTag = 'nHsU';

struct DelayedNameReply
{
    KTIMER timer;
    KDPC dpc;
    Port* port;
    PIRP irp;
};

void RaiseMax(volatile LONG* max, LONG value)
{
    // An interlocked read: other processors raise the same maximum at the same time.
    LONG seen = InterlockedCompareExchange(max, 0, 0);
    // Compare-and-swap loop that only ever raises the maximum. Example: the maximum is 3, and 4
    // and 5 race. If 4 lands first, 5 sees 4 and retries to set 5. If 5 lands first, 4 sees 5 and
    // stops.
    while (value > seen) {
        LONG previous = InterlockedCompareExchange(max, value, seen);
        if (previous == seen) {
            break;
        }
        seen = previous;
    }
}

NTSTATUS FinishControllerName(Port& port, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ControllerNameReply& reply = *port.nameReply;
    NTSTATUS status = reply.status;
    if (NT_SUCCESS(status)) {
        auto* out = static_cast<PUCHAR>(stack->Parameters.Others.Argument1);
        // BusInternalIoctl has already required `room` to be at least sizeof(ULONG), so the
        // subtraction below cannot wrap.
        auto room = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
        // The length field holds the configured reportedBytes, which need not equal the number of
        // name bytes copied.
        std::memcpy(out, &reply.reportedBytes, sizeof(ULONG));
        ULONG bytes =
            std::min(static_cast<ULONG>(reply.nameBytes.size()), room - static_cast<ULONG>(sizeof(ULONG)));
        if (bytes > 0) {
            std::memcpy(out + sizeof(ULONG), reply.nameBytes.data(), bytes);
        }
    }
    // Every path through an overridden reply decrements both in-flight counts exactly once: here,
    // or at the allocation failure.
    InterlockedDecrement(&port.nameInFlight);
    InterlockedDecrement(&port.bus->nameInFlight);
    return CompleteNow(irp, status);
}

void DelayedNameReplyDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* delayed = static_cast<DelayedNameReply*>(context);
    Port& port = *delayed->port;
    PIRP irp = delayed->irp;
    // `port` and `irp` are read before the record is freed, and the IRP is completed after.
    ExFreePoolWithTag(delayed, kNameReplyTag);
    FinishControllerName(port, irp);
}

NTSTATUS OverriddenControllerName(Port& port, PIRP irp)
{
    // Each new request raises the port and bus maxima to the count that includes itself. Example:
    // three overlapping requests leave a maximum of 3.
    RaiseMax(&port.nameMaxInFlight, InterlockedIncrement(&port.nameInFlight));
    RaiseMax(&port.bus->nameMaxInFlight, InterlockedIncrement(&port.bus->nameInFlight));
    ULONG delayMs = port.nameReply->delayMs;
    // With no delay, the reply completes synchronously in the caller's context.
    if (delayMs == 0) {
        return FinishControllerName(port, irp);
    }
    auto* delayed = static_cast<DelayedNameReply*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DelayedNameReply), kNameReplyTag));
    if (delayed == nullptr) {
        InterlockedDecrement(&port.nameInFlight);
        InterlockedDecrement(&port.bus->nameInFlight);
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    delayed->port = &port;
    delayed->irp = irp;
    KeInitializeTimer(&delayed->timer);
    KeInitializeDpc(&delayed->dpc, DelayedNameReplyDpc, delayed);
    // Marked pending before the timer is armed, because the DPC may complete the IRP as soon as
    // KeSetTimer runs.
    IoMarkIrpPending(irp);
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units. Example: 5 ms gives -50000.
    due.QuadPart = -static_cast<LONGLONG>(delayMs) * 10000;
    KeSetTimer(&delayed->timer, due, &delayed->dpc);
    return STATUS_PENDING;
}

// ---- The bus driver -------------------------------------------------------------------------

NTSTATUS BusInternalIoctl(PDEVICE_OBJECT device, PIRP irp)
{
    Port& port = *static_cast<PdoExtension*>(device->DeviceExtension)->port;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        // SubmitScope counts time only when the submission is made from inside an isochronous
        // completion.
        SubmitScope timed;
        return SubmitUrb(port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        Platform::CheckIrql("IOCTL_INTERNAL_USB_GET_PORT_STATUS", std::source_location::current());
        auto* flags = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (flags == nullptr) {
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        }
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        *flags = port.connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
    }
        return CompleteNow(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        Platform::CheckIrql("IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME", std::source_location::current());
        auto* out = static_cast<PUCHAR>(stack->Parameters.Others.Argument1);
        auto room = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
        // The buffer must at least hold the ULONG length field that comes before the name.
        if (out == nullptr || room < sizeof(ULONG)) {
            return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL);
        }
        // When a reply is set, it replaces the bus name, and its delay and in-flight counting
        // apply.
        if (port.nameReply) {
            return OverriddenControllerName(port, irp);
        }
        const std::u16string& name = port.bus->name;
        // The length is counted in UTF-16 bytes, without a terminator, and reported in full even
        // when the copy is cut. Example: a 10-character name reports 20; with room 12, only 8 name
        // bytes are copied.
        ULONG bytes = static_cast<ULONG>(name.size() * sizeof(char16_t));
        std::memcpy(out, &bytes, sizeof(ULONG));
        std::memcpy(out + sizeof(ULONG), name.data(),
                    std::min(bytes, room - static_cast<ULONG>(sizeof(ULONG))));
        return CompleteNow(irp, STATUS_SUCCESS);
    }
    default:
        return CompleteNow(irp, STATUS_NOT_SUPPORTED);
    }
}

// What the hub reports of a USB device: removable, D0 only in S0 and D3 in every sleep state.
NTSTATUS QueryCapabilities(PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    // Only a version-1 structure of full size is answered, as SendCapabilitiesQuery prepares it.
    if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
        return CompleteNow(irp, STATUS_UNSUCCESSFUL);
    }
    caps->Removable = 1;
    caps->UniqueID = 0;
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Covers every state from S1 through hibernate and shutdown, stopping before
    // PowerSystemMaximum.
    for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
        caps->DeviceState[state] = PowerDeviceD3;
    }
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Port& port = *static_cast<PdoExtension*>(device->DeviceExtension)->port;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(port, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(irp);
    case IRP_MN_START_DEVICE: {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        // Records D0 as the device's power state when it starts, before the start request
        // succeeds.
        PoSetPowerState(device, DevicePowerState, d0);
        return CompleteNow(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // The physical device object stays until the controller removes it (HostController::Remove).
        return CompleteNow(irp, STATUS_SUCCESS);
    default: {
        // Unhandled minor codes complete with whatever status the IRP already carries, and that
        // status is returned.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

// The bus driver's part of power requests: it records a device state and lets them succeed.
NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Called before each power IRP is completed, whichever branch below runs.
    PoStartNextPowerIrp(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // Only device power states are recorded. System power requests simply succeed.
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        return CompleteNow(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return CompleteNow(irp, STATUS_SUCCESS);
    default: {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalIoctl;
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    return STATUS_SUCCESS;
}

} // namespace

HostController::HostController(std::u16string name, ULONG frameOffset) : bus_(std::make_unique<Bus>())
{
    bus_->name = std::move(name);
    bus_->frameOffset = frameOffset;
    // Each controller loads under its own service name, which BusEntry fills with the three
    // dispatch routines.
    std::u16string service = Platform::Utf8ToUtf16("SimUsbHostController" + std::to_string(gControllers++));
    Platform::LoadDriver(Platform::AsWide(service.c_str()), BusEntry, &bus_->driver);
    // The hook captures a raw Bus pointer. This is valid because the destructor removes the hook
    // before anything else.
    Bus* bus = bus_.get();
    // Packets move as the clock passes their bus time, whoever looks at the buffers next.
    bus_->timeHook = CurrentKernel().AddTimeHook([bus](uint64_t now) {
        // Every tick of virtual time advances every port, including ports without a device object.
        for (Port& port : bus->ports) {
            Advance(port, now);
            ArmInterrupt(port);
        }
    });
}

HostController::~HostController()
{
    // Removed first, so the hook cannot touch ports while they are torn down.
    CurrentKernel().RemoveTimeHook(bus_->timeHook);
    for (Port& port : bus_->ports) {
        Remove(port);
        {
            std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
            // A pending interrupt is cancelled under the lock, and then any queued DPC is removed,
            // so PortDpc no longer runs for this port.
            CurrentKernel().CancelInterrupt(&port.dpc);
        }
        KeRemoveQueueDpc(&port.dpc);
    }
    // Skipped when no driver object was obtained.
    if (bus_->driver != nullptr) {
        Platform::UnloadDriver(bus_->driver);
    }
}

Port& HostController::Plug(DeviceModel& device, const PortOptions& options)
{
    Port& port = bus_->ports.emplace_back();
    port.bus = bus_.get();
    port.device = &device;
    port.highSpeed = device.HighSpeed();
    KeInitializeDpc(&port.dpc, PortDpc, &port);
    NTSTATUS status =
        IoCreateDevice(bus_->driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &port.pdo);
    // On failure the port is still added, but with no device object and marked disconnected.
    if (!NT_SUCCESS(status)) {
        port.pdo = nullptr;
        port.connected = false;
        return port;
    }
    static_cast<PdoExtension*>(port.pdo->DeviceExtension)->port = &port;
    // Cleared so the device object can be attached to and used.
    port.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The driver key path is registered only if one was given and its key could be created.
    if (!options.driverKeyPath.empty() && Platform::CreateRegistryKey(options.driverKeyPath)) {
        std::u16string path = Platform::Utf8ToUtf16(options.driverKeyPath);
        Platform::SetDeviceRegistryKeyPath(port.pdo, PLUGPLAY_REGKEY_DRIVER, Platform::AsWide(path.c_str()));
    }
    return port;
}

void HostController::Unplug(Port& port)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // Unplugging twice does nothing. The first call fails every pipe's transfers with
    // USBD_STATUS_DEVICE_GONE.
    if (!port.connected) {
        return;
    }
    port.connected = false;
    uint64_t now = CurrentKernel().Now();
    for (Pipe& pipe : port.pipes) {
        FailPipe(pipe, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, now);
    }
    ArmInterrupt(port);
}

void HostController::Remove(Port& port)
{
    Unplug(port);
    // The device object is deleted at most once. Remove on a port whose Plug failed only marks it
    // unplugged.
    if (port.pdo != nullptr) {
        IoDeleteDevice(port.pdo);
        port.pdo = nullptr;
    }
}

PDEVICE_OBJECT HostController::Pdo(const Port& port)
{
    return port.pdo;
}

bool HostController::Connected(const Port& port)
{
    return port.connected;
}

ULONG HostController::FrameNumber() const
{
    return static_cast<ULONG>(CurrentKernel().Now() / kFrameTime + bus_->frameOffset);
}

uint64_t HostController::Microframe() const
{
    // Counted from time zero, without the frameOffset that FrameNumber adds.
    return CurrentKernel().Now() / kMicroframeTime;
}

const std::u16string& HostController::Name() const
{
    return bus_->name;
}

void HostController::InjectFault(Port& port, UCHAR endpointAddress, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // A fault of kind None that is not early, or one that covers zero transfers, clears the
    // endpoint's entry. Any other fault replaces it.
    if ((fault.kind == FaultKind::None && !fault.early) || fault.transfers == 0) {
        port.faults.erase(endpointAddress);
    } else {
        port.faults[endpointAddress] = fault;
    }
}

void HostController::Poke(Port& port)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    uint64_t now = CurrentKernel().Now();
    // The next interval boundary strictly after now. Example: interval 10 at time 37 gives 40, and
    // at time 40 gives 50.
    uint64_t next = (now / IntervalTime(port) + 1) * IntervalTime(port);
    for (Pipe& pipe : port.pipes) {
        for (Transfer* transfer : pipe.queue) {
            // Only non-isochronous transfers that are unserved and have no retry time are
            // rescheduled. Transfers waiting for a BulkRetryAt time keep it.
            if (!transfer->isochronous && !transfer->served && transfer->serviceAt == kNever) {
                transfer->serviceAt = next;
            }
        }
    }
    ArmInterrupt(port);
}

size_t HostController::TransfersInFlight(Port& port) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // Aborted transfers that are not yet completed count as in flight, as well as every queued
    // one.
    size_t count = port.aborted.size();
    for (Pipe& pipe : port.pipes) {
        count += pipe.queue.size();
    }
    return count;
}

void HostController::SetControllerNameReply(Port& port, const std::optional<ControllerNameReply>& reply)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    // Setting no reply restores the bus name answer for later requests.
    port.nameReply = reply;
}

NameRequestConcurrency HostController::ControllerNameConcurrency(const Port& port)
{
    auto read = [](const volatile LONG& value) {
        // A compare-exchange of 0 with 0 changes nothing and returns the current value as an
        // interlocked read.
        return InterlockedCompareExchange(const_cast<volatile LONG*>(&value), 0, 0);
    };
    return {read(port.nameMaxInFlight), read(port.bus->nameMaxInFlight)};
}

void HostController::ResetControllerNameConcurrency()
{
    // Resets only the maxima. Requests still in flight keep their counts.
    InterlockedExchange(&bus_->nameMaxInFlight, 0);
    for (Port& port : bus_->ports) {
        InterlockedExchange(&port.nameMaxInFlight, 0);
    }
}

} // namespace Sim::Usb
