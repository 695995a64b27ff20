// What a simulated USB device presents to the host controller: its speed, descriptors, control
// requests and the endpoints of its current alternate settings. The controller calls these
// under the kernel's lock, so a model must not call platform routines from them.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"

#include <cstdint>
#include <vector>

namespace Sim::Usb {

// One endpoint's behaviour at the transport level.
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    // Isochronous IN: the packet the device sends in bus interval `interval` (a microframe at
    // high speed, a frame at full speed, counted from boot). Writes at most `room` bytes into
    // `packet` and answers the length it sent; a length above `room` is a babbling device.
    virtual ULONG IsochronousIn(uint64_t interval, PUCHAR packet, ULONG room)
    {
        (void)interval;
        (void)packet;
        (void)room;
        return 0;
    }
    // Isochronous OUT: the packet the host sends in that interval.
    virtual void IsochronousOut(uint64_t interval, const UCHAR* packet, ULONG length)
    {
        (void)interval;
        (void)packet;
        (void)length;
    }
    // Bulk or interrupt IN: answers the bytes written into `buffer` (at most `room`), or -1 while
    // the device has nothing to send (the transfer waits; HostController::Poke asks again).
    virtual LONG BulkIn(PUCHAR buffer, ULONG room)
    {
        (void)buffer;
        (void)room;
        return -1;
    }
    // After a bulk or interrupt IN that found nothing: the virtual time (100 ns) at which the
    // device will have data, so that the controller asks again then; ~0: only when
    // HostController::Poke asks.
    virtual uint64_t BulkRetryAt() { return ~uint64_t(0); }
    // Bulk or interrupt OUT: answers whether the device took the data.
    virtual bool BulkOut(const UCHAR* data, ULONG length)
    {
        (void)data;
        (void)length;
        return true;
    }
};

class DeviceModel
{
public:
    virtual ~DeviceModel() = default;
    virtual bool HighSpeed() const = 0;
    // Whether the device's physical device object answers the USBDI bus-interface query.
    virtual bool OffersBusInterface() const { return true; }
    // A descriptor as GET_DESCRIPTOR returns it (whole; the controller cuts it to the request's
    // length); empty: the device stalls the request.
    virtual std::vector<UCHAR> Descriptor(UCHAR type, UCHAR index, USHORT languageId) = 0;
    // SET_CONFIGURATION (0: unconfigured) and SET_INTERFACE; false: the device stalls.
    virtual bool SetConfiguration(UCHAR value) = 0;
    virtual bool SetInterface(UCHAR interfaceNumber, UCHAR alternate) = 0;
    // A vendor or class request. Device to host: writes at most `length` bytes into `data`;
    // host to device: reads `length` bytes from it. Answers the bytes moved, or -1 to stall.
    virtual LONG ControlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, ULONG length) = 0;
    // The endpoint at this address in the current alternate settings, or null.
    virtual Endpoint* FindEndpoint(UCHAR address) = 0;
};

} // namespace Sim::Usb
