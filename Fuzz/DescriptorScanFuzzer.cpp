// Fuzz target: a unit's descriptor reads, configuration and scan against a simulated device whose
// device and configuration descriptors are the fuzz input (lengths, types, counts, truncation,
// a wTotalLength larger or smaller than the bytes), through the simulated host controller; and
// the scan's byte walk over the same bytes held at their exact length. Any crash, sanitizer or
// verifier report or hang is a finding; so is a table entry outside the scanned alternates, a
// failed bring-up that leaves the unit configured, or pool left after the deconfiguration.
//
// An input: byte 0 flags (bit 0: high speed; bit 1: the device refuses SET_CONFIGURATION;
// bit 2: the configuration request stalls), then the 18-byte device descriptor, then the
// configuration descriptor's bytes as the device answers them.
#include "Fuzz/FuzzInput.h"
#include "Sim/Usb/HostController.h"
#include "Sys/sysw10/DescriptorScan.h"
#include "Sys/sysw10/PoolTags.h"
#include "Sys/sysw10/UsbConfig.h"
#include "Sys/sysw10/UsbPipe.h"
#include "Tests/Support/DescriptorDevice.h"
#include "Tests/Support/DriverBench.h"

#include "Platform/Nt/ExHost.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kMaxConfiguration = 4096;

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** descriptor scan fuzzer: %s\n", what);
        std::abort();
    }
}

ULONG DriverUsbAllocations()
{
    return Platform::PoolOutstandingForTag(kTagDescriptor).allocations +
           Platform::PoolOutstandingForTag(kTagUrb).allocations +
           Platform::PoolOutstandingForTag(kTagInterface).allocations;
}

// Every table entry names a scanned alternate (1 to 9) or none, with no packet size for none.
void CheckTables(const RateTables& tables)
{
    Expect(tables.rateAlternate[0] == 0, "the default entry names an alternate");
    for (ULONG i = 0; i < kRateTableEntries; ++i) {
        Expect(tables.rateAlternate[i] == tables.playbackAlternates[i],
               "rateAlternate differs from playback");
        Expect(tables.playbackAlternates[i] <= kMaxScanAlternates, "playback alternate out of range");
        Expect(tables.captureAlternates[i] <= kMaxScanAlternates, "capture alternate out of range");
        Expect(tables.playbackAlternates[i] != 0 || tables.playbackMaxPacket[i] == 0,
               "a packet size without an alternate");
        Expect(tables.captureAlternates[i] != 0 || tables.captureMaxPacket[i] == 0,
               "a packet size without an alternate");
    }
    Expect(tables.playbackAlternates[kRateTableEntries] == 0 &&
               tables.captureAlternates[kRateTableEntries] == 0,
           "the spare entry was written");
}

// The byte walk alone, over a buffer of exactly the input's length (the sanitizer sees any read
// past it), with lengths above and below it too.
void ScanBytes(const std::vector<UCHAR>& configuration)
{
    std::vector<UCHAR> exact(configuration);
    const UCHAR* bytes = exact.empty() ? nullptr : exact.data();
    ULONG length = (ULONG)exact.size();
    RateTables tables;
    ScanStreamingAlternates(bytes, length, &tables);
    CheckTables(tables);
    for (ULONG interfaceNumber = 0; interfaceNumber < 2; ++interfaceNumber) {
        ScanRecord records[kMaxScanAlternates];
        ULONG found = ScanInterfaceAlternates(bytes, length, interfaceNumber, records);
        Expect(found <= kMaxScanAlternates, "more records than alternates");
        for (ULONG i = 0; i < found; ++i) {
            Expect(records[i].alternate == i + 1, "a record out of order");
        }
    }
    DefaultRateOf(bytes, length);
    if (length > 0) {
        // A shorter length than the bytes: the walk stays inside it.
        ScanStreamingAlternates(bytes, length / 2, &tables);
        CheckTables(tables);
    }
}

class Environment : public SysTest::DriverBench
{
public:
    Environment() { Start(); }

    void Run(uint8_t flags, std::vector<UCHAR> deviceBytes, std::vector<UCHAR> configuration)
    {
        SysTest::DescriptorDevice model(std::move(deviceBytes),
                                        (flags & 4) != 0 ? std::vector<UCHAR>() : std::move(configuration),
                                        (flags & 1) != 0);
        model.acceptConfiguration = (flags & 2) == 0;
        Sim::Usb::HostController controller(u"\\Device\\USBFDO-9");
        Sim::Usb::Port& port = controller.Plug(model);
        AdapterObject* adapter = AdapterObjectCreate(Driver(), Sim::Usb::HostController::Pdo(port));
        Expect(adapter != nullptr, "no AdapterObject");
        UsbDevice* usbDevice = &adapter->usbDevice;

        QueryHighSpeed(usbDevice, Sim::Usb::HostController::Pdo(port));
        ULONG configured = ReadDeviceAndConfiguration(usbDevice);
        ULONG midi = configured != 0 ? SelectMidiInterface(usbDevice) : 0;
        if (configured == 0) {
            // A bad descriptor leaves the unit inert: no configuration, no interface selected.
            Expect(usbDevice->configurationHandle == nullptr, "a failed read kept a configuration");
            Expect(usbDevice->selectedConfig == nullptr, "a failed read kept a selection");
            for (const InterfaceCopy& copy : usbDevice->interfaces) {
                Expect(copy.information == nullptr, "a failed read selected an interface");
            }
        } else {
            Expect(usbDevice->configTotalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR),
                   "a short configuration");
            CheckTables(usbDevice->binding.rates);
            if (midi != 0 && usbDevice->binding.highSpeed != 0) {
                // The audio pipes on the rate's alternate and back.
                UsbPipe playback{};
                UsbPipe capture{};
                if (BindPipe(&playback, usbDevice, kPlaybackInterface, 0) != 0 &&
                    BindPipe(&capture, usbDevice, kCaptureInterface, 0) != 0) {
                    SelectForRate(&playback);
                    SelectForRate(&capture);
                    RefreshHandle(&playback);
                    RefreshHandle(&capture);
                    ReturnToIdle(&playback);
                    ReturnToIdle(&capture);
                }
            }
        }
        Deconfigure(usbDevice);
        Expect(DriverUsbAllocations() == 0, "pool left after the deconfiguration");
        AdapterAddRef(adapter);
        ReleaseAdapter(adapter);
        controller.Remove(port);
    }
};

Environment& TheEnvironment()
{
    static Environment* environment = new Environment();
    return *environment;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Environment& environment = TheEnvironment();
    FuzzInput input(data, size);
    uint8_t flags = input.Byte();
    std::vector<UCHAR> deviceBytes = input.Bytes(18);
    std::vector<UCHAR> configuration = input.Bytes(kMaxConfiguration);
    ScanBytes(configuration);
    environment.Run(flags, std::move(deviceBytes), std::move(configuration));
    return 0;
}
