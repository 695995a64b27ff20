// Bulk and interrupt transfers: MIDI OUT delivered, a MIDI IN read that waits for data, the
// status pipe's reports, a stalled endpoint until its pipe is reset, pool left after use.
#include "Tests/Usb/UsbBench.h"

#include <cstring>

namespace UsbTest {
namespace {

using Sim::kMillisecond;

// Every test in this fixture starts configured, with interface 2 at alternate 0 selected. midi[0]
// is used as the OUT pipe and midi[1] as the IN pipe.
class UsbBulk : public UsbBench
{
public:
    void SetUp() override
    {
        UsbBench::SetUp();
        ASSERT_EQ(Configure(), STATUS_SUCCESS);
        midi = SelectInterface(2, 0);
        ASSERT_EQ(midi.size(), 2u);
    }

    std::vector<USBD_PIPE_INFORMATION> midi;
};

// The eight bytes sent must arrive at the station unchanged, with the completion at DISPATCH_LEVEL
// and the full length reported.
TEST_F(UsbBulk, MidiOutReachesTheDevice)
{
    Transfer* out = NewBulk(midi[0].PipeHandle, false, 8);
    const UCHAR events[8] = {0x19, 0x90, 0x3C, 0x64, 0x18, 0x80, 0x3C, 0x00};
    std::memcpy(out->buffer, events, sizeof(events));
    ASSERT_EQ(Send(out), STATUS_PENDING);
    Wait(out);
    EXPECT_EQ(out->status, STATUS_SUCCESS);
    EXPECT_EQ(out->completionIrql, DISPATCH_LEVEL);
    EXPECT_EQ(out->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    EXPECT_EQ(station->MidiReceived(), std::vector<UCHAR>(events, events + 8));
}

// After 50 ms the read is still pending. Queuing nine bytes and poking the controller completes it
// with 8. The single leftover byte is not a whole packet, so the reused read has nothing to return
// and stays pending until it is cancelled.
TEST_F(UsbBulk, MidiInReadWaitsUntilTheDeviceHasData)
{
    Transfer* in = NewBulk(midi[1].PipeHandle, true, 512);
    ASSERT_EQ(Send(in), STATUS_PENDING);
    RunFor(50 * kMillisecond);
    EXPECT_FALSE(in->completed);
    station->QueueMidiIn({0x09, 0x90, 0x40, 0x7F, 0x08, 0x80, 0x40, 0x00, 0x0F});
    controller->Poke(*port);
    Wait(in);
    EXPECT_EQ(in->status, STATUS_SUCCESS);
    // Whole event packets only; the odd byte stays queued.
    EXPECT_EQ(in->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    EXPECT_EQ(in->buffer[1], 0x90);
    // A read with nothing to read can be cancelled.
    ASSERT_EQ(Send(in), STATUS_PENDING);
    RunFor(5 * kMillisecond);
    IoCancelIrp(in->irp);
    Wait(in);
    EXPECT_EQ(in->status, STATUS_CANCELLED);
}

// A transfer cancelled before it is queued moves nothing and says so: 0 bytes in its length,
// as one cancelled in the queue.
TEST_F(UsbBulk, ATransferCancelledBeforeItIsQueuedReportsNoBytes)
{
    // Runs once per direction. OUT is filled with data so that anything actually sent would show
    // up at the MIDI OUT jack. Send with `cancelled` still returns STATUS_PENDING, and the
    // transfer must leave nothing in flight.
    for (bool in : {false, true}) {
        SCOPED_TRACE(in ? "IN" : "OUT");
        Transfer* transfer = NewBulk(midi[in ? 1 : 0].PipeHandle, in, 8);
        if (!in) {
            const UCHAR packets[8] = {0x09, 0x90, 0x40, 0x7F, 0x08, 0x80, 0x40, 0x00};
            std::memcpy(transfer->buffer, packets, sizeof(packets));
        }
        EXPECT_EQ(Send(transfer, true), STATUS_PENDING);
        Wait(transfer);
        EXPECT_EQ(transfer->status, STATUS_CANCELLED);
        EXPECT_EQ(transfer->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(transfer->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        RunFor(10 * kMillisecond);
        EXPECT_TRUE(station->Midi().MidiOutJack().empty());
        EXPECT_EQ(controller->TransfersInFlight(*port), 0u);
    }
}

// Interface 3, alternate 1 has one pipe, read four times into the same 8-byte transfer. The last
// report has kind 1, and its bytes 3 to 5 form a little-endian 24-bit value: 0x44, 0xAC, 0x00 give
// 0x00AC44, which is 44100.
TEST_F(UsbBulk, StatusPipeAlternatesSeparatorAndRateReport)
{
    auto status = SelectInterface(3, 1);
    ASSERT_EQ(status.size(), 1u);
    Transfer* read = NewBulk(status[0].PipeHandle, true, 8);
    UCHAR kinds[4] = {};
    for (UCHAR& kind : kinds) {
        ASSERT_EQ(Send(read), STATUS_PENDING);
        Wait(read);
        ASSERT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(read->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
        kind = read->buffer[0];
    }
    EXPECT_EQ(std::vector<UCHAR>(kinds, kinds + 4), (std::vector<UCHAR>{0, 1, 0, 1}));
    EXPECT_EQ(read->buffer[3] | (read->buffer[4] << 8) | (read->buffer[5] << 16), 44100);
}

// The first OUT transfer pends and then fails with a stall. The second fails inside Send. After
// ResetPipe, the third pends and succeeds.
TEST_F(UsbBulk, StalledEndpointFailsUntilItsPipeIsReset)
{
    controller->InjectFault(*port, Sim::kTaloMidiOutEndpoint, {Sim::Usb::FaultKind::Stall, 1, 0});
    Transfer* out = NewBulk(midi[0].PipeHandle, false, 4);
    ASSERT_EQ(Send(out), STATUS_PENDING);
    Wait(out);
    EXPECT_EQ(out->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out->urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    // Halted: the next transfer fails at once.
    EXPECT_EQ(Send(out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out->urb->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(ResetPipe(midi[0].PipeHandle), STATUS_SUCCESS);
    ASSERT_EQ(Send(out), STATUS_PENDING);
    Wait(out);
    EXPECT_EQ(out->status, STATUS_SUCCESS);
}

// Each case queues 16 bytes so the IN read has data to move, then checks the I/O status, the URB
// status and the bytes moved. One transfer serves every case, because Send restores its length
// each time.
TEST_F(UsbBulk, TransferFaultsOnBulkEndpoints)
{
    struct Case
    {
        const char* name;
        Sim::Usb::Fault fault;
        NTSTATUS status;
        USBD_STATUS urbStatus;
        ULONG moved;
    };
    const Case cases[] = {
        {"transfer error",
         {Sim::Usb::FaultKind::TransferError, 1, 0},
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_XACT_ERROR,
         0},
        {"short", {Sim::Usb::FaultKind::ShortPacket, 1, 4}, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
        {"oversized",
         {Sim::Usb::FaultKind::OversizedPacket, 1, 0},
         STATUS_UNSUCCESSFUL,
         USBD_STATUS_BABBLE_DETECTED,
         0},
    };
    Transfer* in = NewBulk(midi[1].PipeHandle, true, 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        station->QueueMidiIn(std::vector<UCHAR>(16, 0x0F));
        controller->InjectFault(*port, Sim::kTaloMidiInEndpoint, c.fault);
        ASSERT_EQ(Send(in), STATUS_PENDING);
        Wait(in);
        EXPECT_EQ(in->status, c.status);
        EXPECT_EQ(in->urb->UrbHeader.Status, c.urbStatus);
        EXPECT_EQ(in->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, c.moved);
    }
}

// Uses the plain fixture, so it configures itself after taking the snapshot. Iso rounds on
// interface 1, alternate 3 are followed by alternate 0 with no pipes, then a select-configuration
// with a null descriptor, which unconfigures the device.
TEST_F(UsbBench, NoPoolLeftAfterConfigurationPipesAndDeconfiguration)
{
    auto before = Platform::PoolOutstanding();
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    auto capture = SelectInterface(1, 3);
    ASSERT_EQ(capture.size(), 1u);
    for (int round = 0; round < 3; ++round) {
        Transfer* transfer = NewIso(capture[0].PipeHandle, true, 24, capture[0].MaximumPacketSize);
        ASSERT_EQ(Send(transfer), STATUS_PENDING);
        Wait(transfer);
        Free(transfer);
    }
    ASSERT_EQ(SelectInterface(1, 0).size(), 0u);
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(descriptor, &size);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
    ExFreePool(urb);
    auto after = Platform::PoolOutstanding();
    // The I/O manager keeps the most recently freed IRPs in quarantine.
    before.erase("IrpF");
    after.erase("IrpF");
    // operator[] creates an empty entry for a tag missing on the other side. Checking in both
    // directions therefore fails on tags that appear as well as on tags that vanish.
    for (auto& [tag, usage] : after) {
        EXPECT_EQ(before[tag].allocations, usage.allocations) << tag;
    }
    for (auto& [tag, usage] : before) {
        EXPECT_EQ(after[tag].allocations, usage.allocations) << tag;
    }
}

} // namespace
} // namespace UsbTest
