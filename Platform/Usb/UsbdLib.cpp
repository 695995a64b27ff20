// The USBD library routines: the configuration request built from a configuration descriptor and
// the descriptor parsers. The parsers walk by bLength and stop at a descriptor of length 0 or one
// that would cross the end of the buffer, so a malformed configuration ends the walk.
#include "Platform/Usb/Usb.h"

#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"

#include <cstring>

// The definition that matches the extern "C" declaration in UsbBusInterface.h.
extern "C" const GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0xb1a96a13, 0x3de0, 0x4574, {0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6}};

namespace {

// Tag for the pools this library allocates.
constexpr ULONG kUsbdTag = 'DBSU';

// The end comes from the descriptor's own wTotalLength, so every walk over the configuration is
// bounded by that value.
PUCHAR ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR configuration)
{
    return reinterpret_cast<PUCHAR>(configuration) + configuration->wTotalLength;
}

// Returns the first descriptor of the given type whose full bLength fits before end. For example,
// after a 9-byte configuration descriptor, a search for type 4 finds a 9-byte interface descriptor
// at start + 9.
PUSB_COMMON_DESCRIPTOR ParseFrom(PUCHAR start, PUCHAR end, LONG type)
{
    PUCHAR at = start;
    // Two bytes are needed to read bLength and bDescriptorType.
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        // A zero length would never advance, and an overrunning one would be read past end.
        if (common->bLength == 0 || at + common->bLength > end) {
            return nullptr;
        }
        if (common->bDescriptorType == type) {
            return common;
        }
        at += common->bLength;
    }
    return nullptr;
}

// A -1 for any criterion matches every value. StartPosition must lie inside the configuration.
PUSB_INTERFACE_DESCRIPTOR FindInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID startPosition,
                                        LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass,
                                        LONG interfaceSubClass, LONG interfaceProtocol)
{
    PUCHAR end = ConfigurationEnd(configuration);
    PUCHAR at = static_cast<PUCHAR>(startPosition);
    while (at < end) {
        PUSB_COMMON_DESCRIPTOR found = ParseFrom(at, end, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (found == nullptr) {
            return nullptr;
        }
        auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        // An interface descriptor shorter than the full structure is skipped rather than read past
        // its bLength.
        bool whole = found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR);
        if (whole && (interfaceNumber == -1 || candidate->bInterfaceNumber == interfaceNumber) &&
            (alternateSetting == -1 || candidate->bAlternateSetting == alternateSetting) &&
            (interfaceClass == -1 || candidate->bInterfaceClass == interfaceClass) &&
            (interfaceSubClass == -1 || candidate->bInterfaceSubClass == interfaceSubClass) &&
            (interfaceProtocol == -1 || candidate->bInterfaceProtocol == interfaceProtocol)) {
            return candidate;
        }
        // Resumes past the descriptor just found, so the next ParseFrom does not return it again.
        at = reinterpret_cast<PUCHAR>(found) + found->bLength;
    }
    return nullptr;
}

// The URB is the caller's allocation, attributed to its line.
PURB BuildConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR configuration, PUSBD_INTERFACE_LIST_ENTRY list,
                               ULONG* size, const char* routine, const std::source_location& where)
{
    // Starts from the URB header without its one embedded interface entry, then adds each
    // interface's size for its endpoint count.
    ULONG bytes = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    ULONG count = 0;
    // The list ends at the first entry whose InterfaceDescriptor is null.
    for (PUSBD_INTERFACE_LIST_ENTRY entry = list; entry->InterfaceDescriptor != nullptr; ++entry) {
        bytes += static_cast<ULONG>(GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints));
        ++count;
    }
    // With no interfaces, the embedded entry is kept so the URB is still the full structure size.
    if (count == 0) {
        bytes += sizeof(USBD_INTERFACE_INFORMATION);
    }
    // The URB's length is a 16-bit field.
    if (bytes > 0xFFFF) {
        // Returns before any allocation when the size cannot be stored.
        return nullptr;
    }
    // When AllocationRefused reports true for this kind, routine and site, null is returned
    // without a pool call.
    if (Platform::AllocationRefused(Platform::AllocationKind::UsbdRequest, routine, where)) {
        return nullptr;
    }
    PURB urb = nullptr;
    {
        Platform::NestedAllocations nested;
        urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kUsbdTag, where));
    }
    if (urb == nullptr) {
        return nullptr;
    }
    // Zeroing leaves every field that is not set below at 0, including the pipes' other fields.
    std::memset(urb, 0, bytes);
    // The cast is exact, since bytes was checked against 0xFFFF above.
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(bytes), configuration);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    // The second pass lays the interface entries out back to back. Each entry->Interface then
    // points into the URB and is valid only as long as the URB is.
    for (PUSBD_INTERFACE_LIST_ENTRY entry = list; entry->InterfaceDescriptor != nullptr; ++entry) {
        UCHAR pipes = entry->InterfaceDescriptor->bNumEndpoints;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
        info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG i = 0; i < pipes; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        entry->Interface = info;
        // Advancing by Length matches the size added in the first pass, so the last entry ends
        // exactly at bytes.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
    }
    *size = bytes;
    return urb;
}

} // namespace

// The size is discarded, and the caller's InterfaceList entries get their Interface pointers set.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList,
                                       const std::source_location& where)
{
    Platform::CheckIrql("USBD_CreateConfigurationRequestEx", where);
    ULONG size = 0;
    return BuildConfigurationRequest(ConfigurationDescriptor, InterfaceList, &size,
                                     "USBD_CreateConfigurationRequestEx", where);
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz,
                                     const std::source_location& where)
{
    // *Siz is cleared first, so it stays 0 on failure.
    Platform::CheckIrql("USBD_CreateConfigurationRequest", where);
    *Siz = 0;
    // Alternate 0 of every interface the descriptor declares, in interface-number order.
    UCHAR interfaces = ConfigurationDescriptor->bNumInterfaces;
    // 256 entries cover the largest UCHAR count, 255, and leave at least one zeroed entry to end
    // the list.
    USBD_INTERFACE_LIST_ENTRY list[256] = {};
    ULONG used = 0;
    // Scans interface numbers 0 to 255 for alternate 0 until bNumInterfaces are found; numbers
    // without one are skipped. With bNumInterfaces 2 and interfaces 0 and 2, the scan stops at
    // number 2.
    for (ULONG number = 0; number < 256 && used < interfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR found = FindInterface(ConfigurationDescriptor, ConfigurationDescriptor,
                                                        static_cast<LONG>(number), 0, -1, -1, -1);
        if (found != nullptr) {
            list[used++].InterfaceDescriptor = found;
        }
    }
    ULONG size = 0;
    PURB urb = BuildConfigurationRequest(ConfigurationDescriptor, list, &size,
                                         "USBD_CreateConfigurationRequest", where);
    if (urb != nullptr) {
        *Siz = static_cast<USHORT>(size);
    }
    return urb;
}

// To find a later match, pass a StartPosition past the previous one, since a match at
// StartPosition itself is returned again.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                    PVOID StartPosition, LONG InterfaceNumber, LONG AlternateSetting,
                                    LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol,
                                    const std::source_location& where)
{
    Platform::CheckIrql("USBD_ParseConfigurationDescriptorEx", where);
    return FindInterface(ConfigurationDescriptor, StartPosition, InterfaceNumber, AlternateSetting,
                         InterfaceClass, InterfaceSubClass, InterfaceProtocol);
}

// Searches from the configuration's start with class, subclass and protocol left open. The UCHAR
// arguments can never be -1, so number and alternate are always matched.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                  UCHAR InterfaceNumber, UCHAR AlternateSetting,
                                  const std::source_location& where)
{
    Platform::CheckIrql("USBD_ParseConfigurationDescriptor", where);
    return FindInterface(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber, AlternateSetting,
                         -1, -1, -1);
}

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType, const std::source_location& where)
{
    Platform::CheckIrql("USBD_ParseDescriptors", where);
    // Bounded by TotalLength from DescriptorBuffer, not by any wTotalLength. StartPosition should
    // lie within that range.
    PUCHAR end = static_cast<PUCHAR>(DescriptorBuffer) + TotalLength;
    return ParseFrom(static_cast<PUCHAR>(StartPosition), end, DescriptorType);
}

// Counts the bytes from the interface descriptor up to the next interface descriptor, a malformed
// descriptor, or BufferEnd. For example, a 9-byte interface followed by two 7-byte endpoints and
// then another interface gives 23.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd,
                              const std::source_location& where)
{
    Platform::CheckIrql("USBD_GetInterfaceLength", where);
    PUCHAR start = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
    PUCHAR at = start;
    // Lets the walk step over the starting descriptor without testing its type.
    bool first = true;
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= BufferEnd) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        if (common->bLength == 0 || at + common->bLength > BufferEnd) {
            break;
        }
        if (!first && common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        first = false;
        at += common->bLength;
    }
    return static_cast<ULONG>(at - start);
}
