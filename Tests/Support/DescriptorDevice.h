// A simulated USB device that is nothing but its descriptors: the device and configuration
// descriptors a test or a fuzz input gives, every configuration and alternate accepted, no
// endpoint behaviour and no control request. Plug it into a Sim::Usb::HostController.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Usb/DeviceModel.h"

#include <utility>
#include <vector>

namespace SysTest {

class DescriptorDevice : public Sim::Usb::DeviceModel
{
public:
    DescriptorDevice(std::vector<UCHAR> device, std::vector<UCHAR> configuration, bool highSpeed = true)
        : device_(std::move(device)), configuration_(std::move(configuration)), highSpeed_(highSpeed)
    {
    }

    // An 18-byte device descriptor of a USB 2.0 device with one configuration.
    static std::vector<UCHAR> DeviceBytes(USHORT bcdDevice = 0x0105, UCHAR iSerialNumber = 0)
    {
        return {18,
                1,
                0x00,
                0x02,
                0xEF,
                0x02,
                0x01,
                64,
                0x7D,
                0x0A,
                0x20,
                0x44,
                UCHAR(bcdDevice),
                UCHAR(bcdDevice >> 8),
                1,
                2,
                iSerialNumber,
                1};
    }

    bool HighSpeed() const override { return highSpeed_; }
    // Empty bytes stall the request.
    std::vector<UCHAR> Descriptor(UCHAR type, UCHAR index, USHORT) override
    {
        if (index != 0) {
            return {};
        }
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            return device_;
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            return configuration_;
        }
        return {};
    }
    bool SetConfiguration(UCHAR) override { return acceptConfiguration; }
    bool SetInterface(UCHAR, UCHAR) override { return true; }
    LONG ControlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET&, PUCHAR, ULONG) override { return -1; }
    Sim::Usb::Endpoint* FindEndpoint(UCHAR) override { return nullptr; }

    // false: SET_CONFIGURATION stalls.
    bool acceptConfiguration = true;

private:
    std::vector<UCHAR> device_;
    std::vector<UCHAR> configuration_;
    bool highSpeed_;
};

} // namespace SysTest
