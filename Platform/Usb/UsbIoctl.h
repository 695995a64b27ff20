// The internal device-control requests a USB client driver sends to its physical device object
// (IRP_MJ_INTERNAL_DEVICE_CONTROL), and the port status bits.
#pragma once

#include "Platform/Nt/Io.h"

// FILE_DEVICE_UNKNOWN is 0x22, so every code below begins 0x22 in its top half.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

// Function numbers that CTL_CODE places from bit 2 upward; 264 and 265 need more than eight bits.
#define USB_SUBMIT_URB          0
#define USB_RESET_PORT          1
#define USB_GET_ROOTHUB_PDO     3
#define USB_GET_PORT_STATUS     4
#define USB_ENABLE_PORT         5
#define USB_GET_HUB_COUNT       6
#define USB_CYCLE_PORT          7
#define USB_GET_HUB_NAME        8
#define USB_IDLE_NOTIFICATION   9
#define USB_GET_BUS_INFO        264
#define USB_GET_CONTROLLER_NAME 265

// Argument1: the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB                                                                        \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
// METHOD_NEITHER means the I/O manager passes the caller's pointers through without buffering
// them.
#define IOCTL_INTERNAL_USB_RESET_PORT                                                                        \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO                                                                   \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_ROOTHUB_PDO, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1: a ULONG that receives USBD_PORT_ENABLED and USBD_PORT_CONNECTED.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS                                                                   \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_ENABLE_PORT                                                                       \
    CTL_CODE(FILE_DEVICE_USB, USB_ENABLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT                                                                     \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_COUNT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT                                                                        \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
// METHOD_BUFFERED is 0, so this code's low two bits are clear.
#define IOCTL_INTERNAL_USB_GET_HUB_NAME                                                                      \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION                                                          \
    CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS)
// Also buffered: the code for function 264 is 0x220000 | (264 << 2) = 0x220420.
#define IOCTL_INTERNAL_USB_GET_BUS_INFO                                                                      \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_BUS_INFO, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Argument1: a buffer that receives a ULONG byte count and the controller's UTF-16 name;
// Argument2: the buffer's length.
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME                                                               \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_CONTROLLER_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Bits OR-ed into the ULONG that GET_PORT_STATUS fills in.
#define USBD_PORT_ENABLED   0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// CTL_CODE computes (type << 16) | (access << 14) | (function << 2) | method. For this request
// that is 0x22 << 16, plus 0 << 2, plus method 3, giving 0x220003.
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit URB code");
// Function 4 adds 4 << 2 = 0x10 to 0x220003, giving 0x220013.
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013, "port status code");
// Function 265 gives 265 << 2 = 0x424 with method 0, giving 0x220424.
static_assert(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME == 0x220424, "controller name code");
