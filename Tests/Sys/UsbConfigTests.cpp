// The unit's USB configuration against the simulated device on the host controller: the speed
// test, the descriptor reads and the configuration of every variant with its rate tables, the
// MIDI alternate choice and its later change, the port status, failures of the reads and the
// selection, and the deconfiguration.
#include "UsbUnitBench.h"

#include "Tests/Support/DescriptorDevice.h"
#include "Tests/Sys/DescriptorBuilder.h"

#include <array>
#include <string>

namespace SysTest {
namespace {

using Alternates = std::array<UCHAR, kRateTableEntries>;

// Rate-table entries: default, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000.
constexpr Alternates kDefaultTable = {0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
constexpr Alternates kNoTable = {};

struct VariantCase
{
    const char* name;
    Sim::TaloStationOptions options;
    ULONG highSpeed;
    Alternates rateAlternate;
    ULONG defaultRate; // at full speed the unit's initial 44100 stays
};

Sim::TaloStationOptions FirstAlternateListsThree()
{
    Sim::TaloStationOptions options;
    options.alternates = {{1, {48000, 44100, 96000}}, {2, {96000}}};
    return options;
}

class UsbVariantTest : public UsbUnitBench, public ::testing::WithParamInterface<VariantCase>
{
};

// Every variant reads, configures and scans; the tables name an alternate per supported rate
// with its endpoint's packet size, the same for capture as for playback on this device.
TEST_P(UsbVariantTest, ConfiguresAndScans)
{
    const VariantCase& c = GetParam();
    Plug(c.options);
    ULONG midi = 0;
    ASSERT_EQ(1u, BringUp(&midi));
    EXPECT_EQ(1u, midi);
    UsbDevice* usbDevice = Usb();
    EXPECT_EQ(c.highSpeed, usbDevice->binding.highSpeed);
    EXPECT_EQ(3u, device->descriptorReads);
    EXPECT_EQ(1u, device->configurations);
    EXPECT_EQ(1, station->Configuration());
    EXPECT_NE(nullptr, usbDevice->configurationHandle);
    EXPECT_EQ(station->ConfigurationBytes().size(), usbDevice->configTotalLength);
    ASSERT_NE(nullptr, usbDevice->configDescriptor);
    EXPECT_EQ(0, memcmp(station->ConfigurationBytes().data(), usbDevice->configDescriptor,
                        station->ConfigurationBytes().size()));
    ASSERT_NE(nullptr, usbDevice->deviceDescriptor);
    EXPECT_EQ(0, memcmp(station->DeviceDescriptorBytes().data(), usbDevice->deviceDescriptor, 18));
    EXPECT_EQ(c.options.bcdDevice, BcdDeviceOf(usbDevice));

    const RateTables& rates = Rates();
    for (ULONG i = 0; i < kRateTableEntries; ++i) {
        SCOPED_TRACE(kScanRates[i]);
        EXPECT_EQ(c.rateAlternate[i], rates.rateAlternate[i]);
        EXPECT_EQ(c.rateAlternate[i], rates.playbackAlternates[i]);
        EXPECT_EQ(c.rateAlternate[i], rates.captureAlternates[i]);
        USHORT playback =
            c.rateAlternate[i] != 0 ? TaloStreamingPacketSize(c.options, kScanRates[i], false) : 0;
        USHORT capture =
            c.rateAlternate[i] != 0 ? TaloStreamingPacketSize(c.options, kScanRates[i], true) : 0;
        EXPECT_EQ(playback, rates.playbackMaxPacket[i]);
        EXPECT_EQ(capture, rates.captureMaxPacket[i]);
    }
    EXPECT_EQ(c.defaultRate, usbDevice->binding.currentRate);
    EXPECT_EQ(c.defaultRate, usbDevice->binding.wantedRate);
    // Only a high-speed unit selects its MIDI interface at the bring-up.
    EXPECT_EQ(c.highSpeed != 0, usbDevice->interfaces[kMidiInterface].information != nullptr);
    // The configuration sets alternate 0 of the four interfaces.
    EXPECT_EQ(c.highSpeed != 0 ? 5u : 4u, device->interfaceSelections);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, UsbVariantTest,
    ::testing::Values(
        VariantCase{"Default", Sim::TaloStationOptions::Default(), 1, kDefaultTable, 44100},
        VariantCase{"FullSpeed", Sim::TaloStationOptions::FullSpeed(), 0, kNoTable, 44100},
        // Alternates 1, 2, 4: the scan stops at the gap, 96000 on alternate 4 is unsupported.
        VariantCase{"AlternateGap",
                    Sim::TaloStationOptions::AlternateGap(),
                    1,
                    {0, 0, 1, 2, 0, 0, 0, 0, 0, 0},
                    44100},
        // Alternate 2 lists 48000, 44100, 96000: only its first frequency counts.
        VariantCase{"ThreeFrequencies", Sim::TaloStationOptions::ThreeFrequencies(), 1, kDefaultTable, 44100},
        // Playback alternate 1 lists three: the default rate is its first.
        VariantCase{"DefaultRateFromAListOfThree",
                    FirstAlternateListsThree(),
                    1,
                    {0, 0, 0, 1, 0, 2, 0, 0, 0, 0},
                    48000},
        // 22050 Hz on alternate 7 is recorded but enters no table.
        VariantCase{"With22050", Sim::TaloStationOptions::With22050(), 1, kDefaultTable, 44100},
        VariantCase{"ExtendedRates",
                    Sim::TaloStationOptions::ExtendedRates(),
                    1,
                    {0, 7, 1, 2, 3, 4, 5, 6, 8, 9},
                    44100},
        // A bus without the USBDI interface: the unit counts as full speed.
        VariantCase{"NoBusInterface", Sim::TaloStationOptions::NoBusInterface(), 0, kNoTable, 44100},
        VariantCase{"SerialNumber", Sim::TaloStationOptions::SerialNumber(3, 0x0200), 1, kDefaultTable,
                    44100},
        VariantCase{"SerialNumberOldFirmware", Sim::TaloStationOptions::SerialNumber(0, 0x0100), 1,
                    kDefaultTable, 44100}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit without the USBDI interface gets no user-mode link and answers full speed everywhere.
TEST_F(UsbUnitBench, NoBusInterfaceLeavesTheUnitAtFullSpeed)
{
    Plug(Sim::TaloStationOptions::NoBusInterface());
    ASSERT_EQ(1u, BringUp());
    EXPECT_EQ(0u, Usb()->binding.highSpeed);
    EXPECT_EQ(nullptr, Usb()->busInterface.IsDeviceHighSpeed);
    // The MIDI alternate cannot change at full speed, and nothing is sent for it.
    ULONG before = device->interfaceSelections;
    EXPECT_EQ(1u, SetMidiAlternate(Usb(), 1));
    EXPECT_EQ(before, device->interfaceSelections);
}

struct MidiCase
{
    const char* name;
    ULONG override;
    ULONG value;
    ULONG lite;
    UCHAR alternate;
};

class UsbMidiChoiceTest : public UsbUnitBench, public ::testing::WithParamInterface<MidiCase>
{
};

TEST_P(UsbMidiChoiceTest, SelectsTheAlternateTheSettingsAskFor)
{
    const MidiCase& c = GetParam();
    SetMidiSettings(c.override, c.value, c.lite);
    Plug(Sim::TaloStationOptions::Default());
    ULONG midi = 0;
    ASSERT_EQ(1u, BringUp(&midi));
    EXPECT_EQ(1u, midi);
    EXPECT_EQ(c.alternate, station->Alternate(kMidiInterface));
    EXPECT_EQ(c.alternate, Usb()->selectedMidiAlternate);
    EXPECT_EQ(c.alternate, Usb()->midiAlternate);
    ASSERT_NE(nullptr, Usb()->interfaces[kMidiInterface].information);
    EXPECT_EQ(c.alternate, Usb()->interfaces[kMidiInterface].information->AlternateSetting);
    EXPECT_EQ(2u, Usb()->interfaces[kMidiInterface].information->NumberOfPipes);
}

INSTANTIATE_TEST_SUITE_P(Settings, UsbMidiChoiceTest,
                         ::testing::Values(MidiCase{"Default", 0, 0, 0, 0}, MidiCase{"Lite", 0, 0, 1, 1},
                                           MidiCase{"ValueWithoutOverride", 0, 1, 0, 0},
                                           MidiCase{"OverrideToZeroBeatsLite", 1, 0, 1, 0},
                                           MidiCase{"OverrideToOne", 1, 1, 0, 1},
                                           MidiCase{"OverrideValueReduced", 7, 5, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change of the MIDI alternate: the same one sends nothing, another one is selected, one the
// device lacks fails and keeps the old one.
TEST_F(UsbUnitBench, MidiAlternateChange)
{
    Plug(Sim::TaloStationOptions::Default());
    ASSERT_EQ(1u, BringUp());
    ULONG before = device->interfaceSelections;
    EXPECT_EQ(1u, SetMidiAlternate(Usb(), 0));
    EXPECT_EQ(before, device->interfaceSelections);

    EXPECT_EQ(1u, SetMidiAlternate(Usb(), 1));
    EXPECT_EQ(1, station->Alternate(kMidiInterface));
    EXPECT_EQ(1u, Usb()->selectedMidiAlternate);
    EXPECT_EQ(1u, Usb()->midiAlternate);

    EXPECT_EQ(0u, SetMidiAlternate(Usb(), 2));
    EXPECT_EQ(1, station->Alternate(kMidiInterface));
    EXPECT_EQ(1u, Usb()->selectedMidiAlternate);
    EXPECT_EQ(1, Usb()->interfaces[kMidiInterface].information->AlternateSetting);
}

TEST_F(UsbUnitBench, PortStatusFollowsTheDevice)
{
    Plug(Sim::TaloStationOptions::Default());
    EXPECT_EQ((ULONG)USBD_PORT_CONNECTED, IsConnected(Usb()));
    controller->Unplug(*port);
    EXPECT_EQ(0u, IsConnected(Usb()));
}

// Deconfiguration sends one select-configuration without a descriptor, leaves the device
// unconfigured and frees every copy; without a configuration it sends nothing.
TEST_F(UsbUnitBench, DeconfigurationFreesEverything)
{
    Plug(Sim::TaloStationOptions::Default());
    ASSERT_EQ(1u, BringUp());
    ASSERT_GT(DriverUsbAllocations(), 0u);
    Deconfigure();
    EXPECT_EQ(2u, device->configurations);
    EXPECT_EQ(0, station->Configuration());
    ::Deconfigure(Usb());
    EXPECT_EQ(2u, device->configurations);
    EXPECT_EQ(0u, DriverUsbAllocations());
}

TEST_F(UsbUnitBench, DeconfigurationOfAGoneDeviceStillFreesEverything)
{
    Plug(Sim::TaloStationOptions::Default());
    ASSERT_EQ(1u, BringUp());
    controller->Unplug(*port);
    Deconfigure();
}

// The bring-up's reads fail cleanly: 0, no configuration handle, and nothing left after the
// deconfiguration that follows. A read that moved fewer bytes than are then read from it (a
// short device descriptor, a configuration cut in its header or shorter than its wTotalLength)
// fails as a stalled one does. Once a configuration descriptor is held the deconfiguration tells
// the device to drop its configuration, also after a refused selection.
struct ReadFailureCase
{
    const char* name;
    std::vector<UCHAR> deviceBytes;
    std::vector<UCHAR> configuration;
    bool acceptConfiguration;
    ULONG configurations;   // SET_CONFIGURATION requests that reached the device
    ULONG deconfigurations; // those the deconfiguration added
};

DescriptorBuilder UnitLayout()
{
    DescriptorBuilder builder;
    builder.Interface(0, 0, 0).Streaming(0, 1, 44100, 196);
    builder.Interface(1, 0, 0).Streaming(1, 1, 44100, 292);
    builder.Interface(2, 0, 2).Endpoint(0x03, 2, 512).Endpoint(0x84, 2, 512);
    builder.Interface(2, 1, 2).Endpoint(0x03, 2, 512).Endpoint(0x84, 2, 512);
    builder.Interface(3, 0, 0).Interface(3, 1, 1).Endpoint(0x85, 3, 8);
    return builder;
}

std::vector<UCHAR> WithTotalLength(std::vector<UCHAR> bytes, USHORT total)
{
    bytes[2] = UCHAR(total);
    bytes[3] = UCHAR(total >> 8);
    return bytes;
}

std::vector<UCHAR> FirstBytes(std::vector<UCHAR> bytes, size_t count)
{
    bytes.resize(count);
    return bytes;
}

class UsbReadFailureTest : public UsbUnitBench, public ::testing::WithParamInterface<ReadFailureCase>
{
protected:
    std::unique_ptr<DescriptorDevice> model;
};

TEST_P(UsbReadFailureTest, FailsAndLeavesNothing)
{
    const ReadFailureCase& c = GetParam();
    model = std::make_unique<DescriptorDevice>(c.deviceBytes, c.configuration);
    model->acceptConfiguration = c.acceptConfiguration;
    PlugModel(*model);
    EXPECT_EQ(0u, ReadDeviceAndConfiguration(Usb()));
    EXPECT_EQ(nullptr, Usb()->configurationHandle);
    EXPECT_EQ(nullptr, Usb()->selectedConfig);
    EXPECT_EQ(c.configurations, device->configurations);
    Deconfigure();
    EXPECT_EQ(c.configurations + c.deconfigurations, device->configurations);
}

std::vector<UCHAR> Good()
{
    return UnitLayout().Bytes();
}

// A device descriptor of a serial-numbered device on firmware generation 2: read short, the
// fields that refuse it would read as zeros.
std::vector<UCHAR> Refusable()
{
    return DescriptorDevice::DeviceBytes(0x0200, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, UsbReadFailureTest,
    ::testing::Values(
        ReadFailureCase{"DeviceDescriptorStalls", {}, Good(), true, 0, 0},
        ReadFailureCase{"DeviceDescriptorOf8Bytes", FirstBytes(Refusable(), 8), Good(), true, 0, 0},
        ReadFailureCase{"DeviceDescriptorOf17Bytes", FirstBytes(Refusable(), 17), Good(), true, 0, 0},
        ReadFailureCase{"ConfigurationStalls", DescriptorDevice::DeviceBytes(), {}, true, 0, 0},
        ReadFailureCase{"ConfigurationCutInItsHeader", DescriptorDevice::DeviceBytes(), FirstBytes(Good(), 8),
                        true, 0, 0},
        ReadFailureCase{"TotalLengthBeyondTheData", DescriptorDevice::DeviceBytes(),
                        WithTotalLength(Good(), USHORT(Good().size() + 300)), true, 0, 0},
        ReadFailureCase{"TotalLengthBelowTheHeader", DescriptorDevice::DeviceBytes(),
                        WithTotalLength(Good(), 8), true, 0, 0},
        ReadFailureCase{"TotalLengthZero", DescriptorDevice::DeviceBytes(), WithTotalLength(Good(), 0), true,
                        0, 0},
        ReadFailureCase{"DeviceRefusesTheConfiguration", DescriptorDevice::DeviceBytes(), Good(), false, 1,
                        1}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration shorter than the probe's buffer is read whole in two steps and configures.
TEST_F(UsbUnitBench, AConfigurationShorterThanTheProbeConfigures)
{
    DescriptorBuilder builder;
    builder.Interface(0, 0, 0).Interface(1, 0, 0);
    builder.Interface(2, 0, 2).Endpoint(0x03, 2, 512).Endpoint(0x84, 2, 512);
    builder.Interface(3, 0, 0);
    std::vector<UCHAR> bytes = builder.Bytes();
    ASSERT_LT(bytes.size(), kConfigProbeLength);
    DescriptorDevice model(DescriptorDevice::DeviceBytes(), bytes);
    PlugModel(model);
    ASSERT_EQ(1u, ReadDeviceAndConfiguration(Usb()));
    EXPECT_EQ(bytes.size(), Usb()->configTotalLength);
    EXPECT_EQ(kDeviceDescriptorLength, Usb()->deviceDescriptorLength);
    Deconfigure();
}

// Without pool the reads fail and nothing is left.
TEST_F(UsbUnitBench, ReadsWithoutPool)
{
    Plug(Sim::TaloStationOptions::Default());
    Platform::PoolFailNextAllocations(1000);
    ULONG result = ReadDeviceAndConfiguration(Usb());
    Platform::PoolFailNextAllocations(0);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(0u, DriverUsbAllocations());
    EXPECT_EQ(0u, device->descriptorReads);
}

} // namespace
} // namespace SysTest
