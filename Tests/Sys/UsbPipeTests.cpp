// The unit's pipes against the simulated device on the host controller: binding each of the five
// pipes, the audio pipes' alternate for every rate, the status pipe's active and idle alternates,
// refreshing a handle, returning to idle, the pipe reset after a stall, and request packets of
// the driver's own carrying MIDI bytes both ways. Nothing of it leaves pool behind.
#include "UsbUnitBench.h"

#include "Tests/Support/DescriptorDevice.h"
#include "Tests/Sys/DescriptorBuilder.h"

#include <string>

namespace SysTest {
namespace {

class UsbPipeTest : public UsbUnitBench
{
protected:
    void Up(const Sim::TaloStationOptions& options = {})
    {
        Plug(options);
        ASSERT_EQ(1u, BringUp());
        options_ = options;
    }

    UsbPipe midiOut{};
    MidiInPipeBase midiIn{};
    UsbPipe playback{};
    UsbPipe capture{};
    StatusPipeBase status{};
    Sim::TaloStationOptions options_;
    // A device of the test's own descriptors; it outlives the bench's teardown.
    std::unique_ptr<DescriptorDevice> model;
};

struct BindCase
{
    const char* name;
    ULONG interfaceNumber;
    ULONG alternate;
    bool midiIn;
    bool status;
    UCHAR endpoint; // 0: alternate 0 has no endpoint, the handle stays null
    ULONG pipeType;
    USHORT maxPacket;
    bool selectsInterface; // the interface had no selection yet
};

class UsbBindTest : public UsbPipeTest, public ::testing::WithParamInterface<BindCase>
{
};

// Each pipe binds to its interface as the bring-up left it: the MIDI pipes take the MIDI
// interface's selection (MIDI IN is its second pipe); the others select their interface first.
TEST_P(UsbBindTest, BindsToItsInterfacesPipeRecord)
{
    const BindCase& c = GetParam();
    Up();
    UsbPipe* pipe = c.midiIn ? static_cast<UsbPipe*>(&midiIn) : c.status ? &status : &midiOut;
    ULONG before = device->interfaceSelections;
    ASSERT_EQ(1u, BindPipe(pipe, Usb(), c.interfaceNumber, c.alternate));
    EXPECT_EQ(c.selectsInterface ? before + 1 : before, device->interfaceSelections);
    EXPECT_EQ(Usb(), pipe->owner);
    EXPECT_EQ(c.interfaceNumber, pipe->interfaceNumber);
    EXPECT_EQ(0u, pipe->selected);
    if (c.endpoint == 0) {
        EXPECT_EQ(nullptr, pipe->handle);
        return;
    }
    EXPECT_NE(nullptr, pipe->handle);
    EXPECT_EQ(c.endpoint, pipe->endpointAddress);
    EXPECT_EQ(c.pipeType, pipe->pipeType);
    EXPECT_EQ(c.maxPacket, pipe->maxPacketSize);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, UsbBindTest,
    ::testing::Values(BindCase{"MidiOut", 2, 0, false, false, 0x03, UsbdPipeTypeBulk, 512, false},
                      // MIDI IN asks for alternate 1, but the interface already runs on the
                      // settings' alternate 0.
                      BindCase{"MidiIn", 2, 1, true, false, 0x84, UsbdPipeTypeBulk, 512, false},
                      BindCase{"Playback", 0, 0, false, false, 0, 0, 0, true},
                      BindCase{"Capture", 1, 0, false, false, 0, 0, 0, true},
                      BindCase{"Status", 3, 0, false, true, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbPipeTest, BindRefusals)
{
    Up();
    EXPECT_EQ(0u, BindPipe(&status, Usb(), kUnitInterfaces, 0));
    // An alternate the device lacks: no selection, no copy, nothing bound.
    EXPECT_EQ(0u, BindPipe(&status, Usb(), kStatusInterface, 5));
    EXPECT_EQ(nullptr, status.owner);
    EXPECT_EQ(nullptr, Usb()->interfaces[kStatusInterface].information);
    // An unbound pipe has nothing to refresh.
    RefreshHandle(&status);
    EXPECT_EQ(nullptr, status.handle);
}

// At full speed the bring-up leaves the MIDI interface alone; binding selects it.
TEST_F(UsbPipeTest, FullSpeedMidiPipesSelectTheirInterface)
{
    Up(Sim::TaloStationOptions::FullSpeed());
    ULONG before = device->interfaceSelections;
    ASSERT_EQ(1u, BindPipe(&midiOut, Usb(), kMidiInterface, 0));
    ASSERT_EQ(1u, BindPipe(&midiIn, Usb(), kMidiInterface, 1));
    EXPECT_EQ(before + 1, device->interfaceSelections);
    EXPECT_EQ(0, station->Alternate(kMidiInterface));
    EXPECT_EQ(0x03, midiOut.endpointAddress);
    EXPECT_EQ(0x84, midiIn.endpointAddress);
    EXPECT_EQ(64, midiIn.maxPacketSize);
}

struct RateCase
{
    const char* name;
    Sim::TaloStationOptions options;
    ULONG rate;
    UCHAR alternate;
};

class UsbSelectForRateTest : public UsbPipeTest, public ::testing::WithParamInterface<RateCase>
{
};

// Both audio interfaces run on the playback alternate of the current rate; an unsupported rate
// selects alternate 0. The refreshed handles describe the streaming endpoints.
TEST_P(UsbSelectForRateTest, SelectsTheRatesAlternateOnBothInterfaces)
{
    const RateCase& c = GetParam();
    Up(c.options);
    ASSERT_EQ(1u, BindPipe(&playback, Usb(), kPlaybackInterface, 0));
    ASSERT_EQ(1u, BindPipe(&capture, Usb(), kCaptureInterface, 0));
    Usb()->binding.currentRate = c.rate;
    EXPECT_EQ(1u, SelectForRate(&playback));
    EXPECT_EQ(1u, SelectForRate(&capture));
    EXPECT_EQ(1u, playback.selected);
    EXPECT_EQ(1u, capture.selected);
    EXPECT_EQ(c.alternate, station->Alternate(kPlaybackInterface));
    EXPECT_EQ(c.alternate, station->Alternate(kCaptureInterface));
    RefreshHandle(&playback);
    RefreshHandle(&capture);
    if (c.alternate == 0) {
        EXPECT_EQ(nullptr, playback.handle);
        EXPECT_EQ(nullptr, capture.handle);
        EXPECT_EQ(0u, station->StreamingRate(kPlaybackInterface));
        return;
    }
    EXPECT_EQ(c.rate, station->StreamingRate(kPlaybackInterface));
    EXPECT_EQ(c.rate, station->StreamingRate(kCaptureInterface));
    ASSERT_NE(nullptr, playback.handle);
    ASSERT_NE(nullptr, capture.handle);
    EXPECT_EQ(Sim::kTaloPlaybackEndpoint, playback.endpointAddress);
    EXPECT_EQ(Sim::kTaloCaptureEndpoint, capture.endpointAddress);
    EXPECT_EQ((ULONG)UsbdPipeTypeIsochronous, playback.pipeType);
    EXPECT_EQ(TaloStreamingPacketSize(c.options, c.rate, false), playback.maxPacketSize);
    EXPECT_EQ(TaloStreamingPacketSize(c.options, c.rate, true), capture.maxPacketSize);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UsbSelectForRateTest,
    ::testing::Values(RateCase{"R44100", {}, 44100, 1}, RateCase{"R48000", {}, 48000, 2},
                      RateCase{"R88200", {}, 88200, 3}, RateCase{"R96000", {}, 96000, 4},
                      RateCase{"R176400", {}, 176400, 5}, RateCase{"R192000", {}, 192000, 6},
                      RateCase{"R32000Unsupported", {}, 32000, 0},
                      RateCase{"R32000Extended", Sim::TaloStationOptions::ExtendedRates(), 32000, 7},
                      RateCase{"R22050", Sim::TaloStationOptions::With22050(), 22050, 0},
                      RateCase{"R96000BehindTheGap", Sim::TaloStationOptions::AlternateGap(), 96000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A device whose capture interface lists its rates in another order than playback: the capture
// interface still takes the playback interface's alternate number for the rate.
TEST_F(UsbPipeTest, CaptureTakesThePlaybackAlternateNumber)
{
    DescriptorBuilder builder;
    builder.Interface(0, 0, 0).Streaming(0, 1, 44100, 196).Streaming(0, 2, 48000, 208);
    builder.Interface(1, 0, 0).Streaming(1, 1, 48000, 312).Streaming(1, 2, 44100, 292);
    builder.Interface(2, 0, 2).Endpoint(0x03, 2, 512).Endpoint(0x84, 2, 512);
    builder.Interface(3, 0, 0).Interface(3, 1, 1).Endpoint(0x85, 3, 8);
    model = std::make_unique<DescriptorDevice>(DescriptorDevice::DeviceBytes(), builder.Bytes());
    PlugModel(*model);
    ASSERT_EQ(1u, BringUp());
    EXPECT_EQ(1, Rates().rateAlternate[RateTableIndex(44100)]);
    EXPECT_EQ(2, Rates().captureAlternates[RateTableIndex(44100)]);
    ASSERT_EQ(1u, BindPipe(&capture, Usb(), kCaptureInterface, 0));
    Usb()->binding.currentRate = 44100;
    ASSERT_EQ(1u, SelectForRate(&capture));
    EXPECT_EQ(std::make_pair(UCHAR(1), UCHAR(1)), device->selections.back());
    RefreshHandle(&capture);
    EXPECT_EQ(312, capture.maxPacketSize);
}

// ReturnToIdle sends nothing for a pipe that was never selected, or whose selection failed;
// after a selection it selects alternate 0 once.
TEST_F(UsbPipeTest, ReturnToIdle)
{
    Up();
    ASSERT_EQ(1u, BindPipe(&playback, Usb(), kPlaybackInterface, 0));
    ULONG before = device->interfaceSelections;
    ReturnToIdle(&playback);
    EXPECT_EQ(before, device->interfaceSelections);

    Usb()->binding.currentRate = 48000;
    ASSERT_EQ(1u, SelectForRate(&playback));
    ReturnToIdle(&playback);
    EXPECT_EQ(before + 2, device->interfaceSelections);
    EXPECT_EQ(0, station->Alternate(kPlaybackInterface));
    EXPECT_EQ(0u, playback.selected);
    ReturnToIdle(&playback);
    EXPECT_EQ(before + 2, device->interfaceSelections);

    // A table entry naming an alternate the device lacks: the selection fails, the flag stays
    // clear and the next ReturnToIdle sends nothing.
    Rates().rateAlternate[RateTableIndex(48000)] = 9;
    EXPECT_EQ(0u, SelectForRate(&playback));
    EXPECT_EQ(0u, playback.selected);
    ReturnToIdle(&playback);
    EXPECT_EQ(before + 2, device->interfaceSelections);
}

// The status pipe runs on alternate 1 while selected and returns to alternate 0.
TEST_F(UsbPipeTest, StatusPipeActiveAndIdle)
{
    Up();
    ASSERT_EQ(1u, BindPipe(&status, Usb(), kStatusInterface, 0));
    EXPECT_EQ(nullptr, status.handle);
    ASSERT_EQ(1u, SelectActive(&status));
    EXPECT_EQ(1u, status.selected);
    EXPECT_EQ(1, station->Alternate(kStatusInterface));
    RefreshHandle(&status);
    ASSERT_NE(nullptr, status.handle);
    EXPECT_EQ(Sim::kTaloStatusEndpoint, status.endpointAddress);
    EXPECT_EQ((ULONG)UsbdPipeTypeInterrupt, status.pipeType);
    EXPECT_EQ(8, status.maxPacketSize);

    ULONG before = device->interfaceSelections;
    SelectIdle(&status);
    EXPECT_EQ(before + 1, device->interfaceSelections);
    EXPECT_EQ(0, station->Alternate(kStatusInterface));
    EXPECT_EQ(0u, status.selected);
    RefreshHandle(&status);
    EXPECT_EQ(nullptr, status.handle);
    SelectIdle(&status);
    EXPECT_EQ(before + 1, device->interfaceSelections);
}

// A refreshed handle follows a re-selection: the rate's endpoint description, and the old
// handle refused by the bus.
TEST_F(UsbPipeTest, RefreshHandleFollowsTheSelection)
{
    Up();
    ASSERT_EQ(1u, BindPipe(&playback, Usb(), kPlaybackInterface, 0));
    Usb()->binding.currentRate = 44100;
    ASSERT_EQ(1u, SelectForRate(&playback));
    RefreshHandle(&playback);
    USHORT at44100 = playback.maxPacketSize;
    Usb()->binding.currentRate = 192000;
    ASSERT_EQ(1u, SelectForRate(&playback));
    UsbPipe stale = playback;
    RefreshHandle(&playback);
    EXPECT_NE(at44100, playback.maxPacketSize);
    EXPECT_EQ(TaloStreamingPacketSize(options_, 192000, false), playback.maxPacketSize);
    // The handle of the earlier selection no longer names a pipe.
    if (stale.handle != playback.handle) {
        EXPECT_EQ(0u, ResetPipe(&stale));
    }
    EXPECT_EQ(1u, ResetPipe(&playback));
}

// MIDI bytes through request packets of the driver's own: out to the device, in from it.
TEST_F(UsbPipeTest, RequestPacketRoundTripOnTheMidiPipes)
{
    Up();
    ASSERT_EQ(1u, BindPipe(&midiOut, Usb(), kMidiInterface, 0));
    ASSERT_EQ(1u, BindPipe(&midiIn, Usb(), kMidiInterface, 1));
    PIRP irp = AllocateRequestPacket(&midiOut);
    ASSERT_NE(nullptr, irp);
    EXPECT_EQ(Pdo()->StackSize + 1, irp->StackCount);
    IoFreeIrp(irp);

    UCHAR out[8] = {0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00};
    PacketResult sent = BulkThroughPacket(&midiOut, false, out, sizeof(out));
    EXPECT_EQ(1u, sent.sent);
    EXPECT_EQ(STATUS_SUCCESS, sent.status);
    EXPECT_EQ(std::vector<UCHAR>(out, out + sizeof(out)), station->MidiReceived());

    std::vector<UCHAR> event = {0x0B, 0xB0, 0x07, 0x64};
    station->QueueMidiIn(event);
    UCHAR in[64] = {};
    PacketResult received = BulkThroughPacket(&midiIn, true, in, sizeof(in));
    EXPECT_EQ(1u, received.sent);
    EXPECT_EQ(STATUS_SUCCESS, received.status);
    ASSERT_EQ(event.size(), received.bytes);
    EXPECT_EQ(event, std::vector<UCHAR>(in, in + received.bytes));
}

// A stalled endpoint fails its transfers until ResetPipe clears the stall.
TEST_F(UsbPipeTest, ResetPipeClearsAStall)
{
    Up();
    ASSERT_EQ(1u, BindPipe(&midiOut, Usb(), kMidiInterface, 0));
    controller->InjectFault(*port, Sim::kTaloMidiOutEndpoint, {Sim::Usb::FaultKind::Stall, 1, 0});
    UCHAR bytes[4] = {0x09, 0x90, 0x40, 0x7F};
    PacketResult first = BulkThroughPacket(&midiOut, false, bytes, sizeof(bytes));
    EXPECT_FALSE(NT_SUCCESS(first.status));
    EXPECT_EQ(USBD_STATUS_STALL_PID, first.usbd);
    PacketResult halted = BulkThroughPacket(&midiOut, false, bytes, sizeof(bytes));
    EXPECT_EQ(USBD_STATUS_ENDPOINT_HALTED, halted.usbd);
    EXPECT_TRUE(station->MidiReceived().empty());

    EXPECT_EQ(1u, ResetPipe(&midiOut));
    PacketResult after = BulkThroughPacket(&midiOut, false, bytes, sizeof(bytes));
    EXPECT_EQ(STATUS_SUCCESS, after.status);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + sizeof(bytes)), station->MidiReceived());
}

TEST_F(UsbPipeTest, ResetPipeFailures)
{
    Up();
    ASSERT_EQ(1u, BindPipe(&midiOut, Usb(), kMidiInterface, 0));
    // Without pool the reset answers the status its callers do not test.
    Platform::PoolFailNextAllocations(1);
    EXPECT_EQ((ULONG)STATUS_INSUFFICIENT_RESOURCES, ResetPipe(&midiOut));
    Platform::PoolFailNextAllocations(0);
    // A device that is gone fails the reset; so does the send of a packet to it.
    controller->Unplug(*port);
    EXPECT_EQ(0u, ResetPipe(&midiOut));
    UCHAR bytes[4] = {0x09, 0x90, 0x40, 0x7F};
    PacketResult gone = BulkThroughPacket(&midiOut, false, bytes, sizeof(bytes));
    EXPECT_EQ(0u, gone.sent);
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, gone.status);
}

// The whole round: configuration, every pipe bound, selected, used and idle again, then the
// deconfiguration; the pool is as before, tag by tag.
TEST_F(UsbPipeTest, NoPoolLeftAfterConfigurationPipesAndDeconfiguration)
{
    Plug(Sim::TaloStationOptions::Default());
    std::map<std::string, Platform::PoolUsage> before = Platform::PoolOutstanding();
    ASSERT_EQ(1u, BringUp());
    ASSERT_EQ(1u, BindPipe(&midiOut, Usb(), kMidiInterface, 0));
    ASSERT_EQ(1u, BindPipe(&midiIn, Usb(), kMidiInterface, 1));
    ASSERT_EQ(1u, BindPipe(&playback, Usb(), kPlaybackInterface, 0));
    ASSERT_EQ(1u, BindPipe(&capture, Usb(), kCaptureInterface, 0));
    ASSERT_EQ(1u, BindPipe(&status, Usb(), kStatusInterface, 0));
    Usb()->binding.currentRate = 96000;
    EXPECT_EQ(1u, SelectForRate(&playback));
    EXPECT_EQ(1u, SelectForRate(&capture));
    EXPECT_EQ(1u, SelectActive(&status));
    RefreshHandle(&playback);
    RefreshHandle(&capture);
    RefreshHandle(&status);
    UCHAR bytes[4] = {0x09, 0x90, 0x40, 0x7F};
    EXPECT_EQ(STATUS_SUCCESS, BulkThroughPacket(&midiOut, false, bytes, sizeof(bytes)).status);
    EXPECT_EQ(1u, ResetPipe(&capture));
    EXPECT_EQ(1u, SetMidiAlternate(Usb(), 1));
    ReturnToIdle(&playback);
    ReturnToIdle(&capture);
    SelectIdle(&status);
    Deconfigure();
    std::map<std::string, Platform::PoolUsage> after = Platform::PoolOutstanding();
    for (const auto& [tag, usage] : after) {
        SCOPED_TRACE(tag);
        // Freed IRPs wait in the platform's quarantine; they are no longer the driver's.
        if (tag == "IrpF") {
            continue;
        }
        EXPECT_EQ(before[tag].allocations, usage.allocations);
        EXPECT_EQ(before[tag].bytes, usage.bytes);
    }
}

} // namespace
} // namespace SysTest
