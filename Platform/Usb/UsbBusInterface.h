// The USBDI bus interface that a USB device's physical device object hands out through
// IRP_MN_QUERY_INTERFACE (USB_BUS_INTERFACE_USBDI_GUID): versions 0 and 1.
#pragma once

#include "Platform/Nt/Io.h"

// Defined in UsbdLib.cpp. A query for this interface carries it as the interface type.
extern "C" const GUID USB_BUS_INTERFACE_USBDI_GUID;

// The version a driver asks for in the query. The structures below lay out versions 0 and 1.
#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001
#define USB_BUSIF_USBDI_VERSION_2 0x0002
#define USB_BUSIF_USBDI_VERSION_3 0x0003

// Filled in by GetUSBDIVersion.
typedef struct _USBD_VERSION_INFORMATION
{
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// Every bus function takes the interface's BusContext as its first argument.
typedef VOID (*PUSB_BUSIFFN_GETUSBDI_VERSION)(PVOID BusContext, PUSBD_VERSION_INFORMATION VersionInformation,
                                              PULONG HcdCapabilities);
// The current 32-bit count of 1 ms bus frames.
typedef NTSTATUS (*PUSB_BUSIFFN_QUERY_BUS_TIME)(PVOID BusContext, PULONG CurrentUsbFrame);
// Takes an isochronous OUT URB directly.
typedef NTSTATUS (*PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB)(PVOID BusContext, struct _URB* Urb);
typedef NTSTATUS (*PUSB_BUSIFFN_QUERY_BUS_INFORMATION)(PVOID BusContext, ULONG Level,
                                                       PVOID BusInformationBuffer,
                                                       PULONG BusInformationBufferLength,
                                                       PULONG BusInformationActualLength);
// Present only from version 1 on.
typedef BOOLEAN (*PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED)(PVOID BusContext);

// Size and Version describe the structure being filled, and BusContext is passed back to each
// function.
typedef struct _USB_BUS_INTERFACE_USBDI_V0
{
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
} USB_BUS_INTERFACE_USBDI_V0, *PUSB_BUS_INTERFACE_USBDI_V0;

// This is version 0 with IsDeviceHighSpeed appended, so the shared prefix has the same offsets and
// a version 1 structure can be read as version 0.
typedef struct _USB_BUS_INTERFACE_USBDI_V1
{
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

// Two USHORTs padded to 8 bytes plus seven 8-byte pointers make 64 bytes, and one more pointer
// makes 72. These sizes hold where pointers are 8 bytes.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64, "version 0 of the bus interface is 64 bytes");
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72, "version 1 of the bus interface is 72 bytes");
