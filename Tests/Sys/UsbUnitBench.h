// A bench that plugs a simulated TALO-STATION into the simulated host controller and brings the
// driver's unit up as far as its USB configuration goes: the AdapterObject on the device's
// physical device object, the speed test, the descriptor reads and configuration, and the MIDI
// interface with the scan. The device is wrapped so that a test counts the requests that reach it.
#pragma once

#include "DriverFixture.h"

#include "Platform/Nt/ExHost.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Usb/HostController.h"
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/UsbConfig.h"
#include "Sys/sysw10/UsbPipe.h"

#include <memory>
#include <vector>

namespace SysTest {

// Passes every call on to the device and counts the requests that change its settings.
class CountingDevice : public Sim::Usb::DeviceModel
{
public:
    explicit CountingDevice(Sim::Usb::DeviceModel& device) : device_(device) {}

    bool HighSpeed() const override { return device_.HighSpeed(); }
    bool OffersBusInterface() const override { return device_.OffersBusInterface(); }
    std::vector<UCHAR> Descriptor(UCHAR type, UCHAR index, USHORT languageId) override;
    bool SetConfiguration(UCHAR value) override;
    bool SetInterface(UCHAR interfaceNumber, UCHAR alternate) override;
    LONG ControlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, ULONG length) override;
    Sim::Usb::Endpoint* FindEndpoint(UCHAR address) override { return device_.FindEndpoint(address); }

    // Read from the test's thread while nothing is in flight.
    ULONG descriptorReads = 0;
    ULONG configurations = 0;
    ULONG interfaceSelections = 0;
    ULONG controlRequests = 0;
    std::vector<std::pair<UCHAR, UCHAR>> selections;

private:
    Sim::Usb::DeviceModel& device_;
};

// Outstanding pool of the driver's USB state: descriptors, URBs and interface copies.
ULONG DriverUsbAllocations();

class UsbUnitBench : public DriverFixture
{
protected:
    void TearDown() override;

    // Plugs a device of these options and creates the unit's AdapterObject on it.
    void Plug(const Sim::TaloStationOptions& options);
    // Plugs a device that answers with the given model (a test's own descriptors).
    void PlugModel(Sim::Usb::DeviceModel& model, const Sim::Usb::PortOptions& portOptions = {});
    // The bring-up's USB steps: speed test, descriptor reads and configuration, then the MIDI
    // interface (at high speed). Answers the configuration read's result; *midi the selection's.
    ULONG BringUp(ULONG* midi = nullptr);
    // Deconfigures (once) and checks that the unit's USB state is gone.
    void Deconfigure();

    UsbDevice* Usb() { return &adapter->usbDevice; }
    RateTables& Rates() { return adapter->usbDevice.binding.rates; }
    PDEVICE_OBJECT Pdo() { return Sim::Usb::HostController::Pdo(*port); }
    // The settings' MIDI choice, set in the active block before BringUp.
    void SetMidiSettings(ULONG override, ULONG value, ULONG lite);

    std::unique_ptr<Sim::Usb::HostController> controller;
    std::unique_ptr<Sim::TaloStation> station;
    std::unique_ptr<CountingDevice> device;
    Sim::Usb::Port* port = nullptr;
    AdapterObject* adapter = nullptr;
    bool deconfigured = false;
};

// A bulk transfer on a pipe through a request packet of the driver's own (AllocateRequestPacket
// and SendPacket), waited for.
struct PacketResult
{
    ULONG sent;
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG bytes;
};
PacketResult BulkThroughPacket(UsbPipe* pipe, bool in, PUCHAR data, ULONG length);

} // namespace SysTest
