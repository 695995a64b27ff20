// USBD as a USB client driver sees it: descriptors, URBs, the internal device-control requests,
// the bus interface and the USBD library. Included by Platform/Nt/Kernel.h.
#pragma once

#include "Platform/Usb/UsbDescriptors.h"
#include "Platform/Usb/Urb.h"
#include "Platform/Usb/UsbIoctl.h"
#include "Platform/Usb/UsbBusInterface.h"
#include "Platform/Usb/UsbdLib.h"
#include "Platform/Usb/UsbAudio.h"
