// The status pipe at the unit, read as a client driver reads it: 8-byte packets whose kinds
// follow the status mode, the device's rate and clock state in bytes 3 to 7, a silent pipe whose
// read waits until cancelled, and a stalled one that stays halted until the pipe is reset.
#include "Tests/Device/ClockBench.h"

namespace ClockTest {
namespace {

using Sim::TaloStatusMode;

class ClockStatusPipe : public ClockBench
{
protected:
    void SetUp() override
    {
        ClockBench::SetUp();
        OpenStatus();
    }
};

TEST_F(ClockStatusPipe, NormalModeAlternatesSeparatorAndReport)
{
    for (UCHAR expected : {0, 1, 0, 1, 0}) {
        StatusPacket packet = ReadStatus();
        ASSERT_EQ(packet.status, STATUS_SUCCESS);
        EXPECT_EQ(packet.length, 8u);
        EXPECT_EQ(packet.Kind(), expected);
        EXPECT_EQ(packet.Rate(), 44100u);
        EXPECT_EQ(packet.bytes[6], 0);
        EXPECT_EQ(packet.bytes[7], 0);
    }
}

TEST_F(ClockStatusPipe, KindOneOnlyNeverSendsASeparator)
{
    station->SetStatusMode(TaloStatusMode::KindOneOnly);
    for (int i = 0; i < 4; ++i) {
        StatusPacket packet = ReadStatus();
        ASSERT_EQ(packet.status, STATUS_SUCCESS);
        EXPECT_EQ(packet.Kind(), 1) << "read " << i;
    }
    // Back to normal: a separator comes next, so a resynchronising reader is in step again.
    station->SetStatusMode(TaloStatusMode::Normal);
    EXPECT_EQ(ReadStatus().Kind(), 0);
    EXPECT_EQ(ReadStatus().Kind(), 1);
}

TEST_F(ClockStatusPipe, ExternalClockSetsBytesSixAndSeven)
{
    struct Case
    {
        bool external;
        bool locked;
        UCHAR byte6;
        UCHAR byte7;
    };
    const Case cases[] = {{false, false, 0, 0}, {false, true, 0, 0}, {true, false, 1, 0}, {true, true, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.external) + " " + std::to_string(c.locked));
        station->SetExternalClock(c.external, c.locked);
        StatusPacket separator = ReadStatus();
        StatusPacket report = ReadStatus();
        ASSERT_EQ(separator.Kind(), 0);
        ASSERT_EQ(report.Kind(), 1);
        EXPECT_EQ(report.bytes[6], c.byte6);
        EXPECT_EQ(report.bytes[7], c.byte7);
    }
}

// The device's rate in the reports: a completed vendor change and the device's own change.
TEST_F(ClockStatusPipe, ReportsCarryTheRateTheDeviceRuns)
{
    station->SetRateBusyPolls(1);
    ASSERT_EQ(SetRate(96000), STATUS_SUCCESS);
    ReadStatus();
    EXPECT_EQ(ReadStatus().Rate(), 44100u); // the change is still in progress
    Poll();
    ReadStatus();
    EXPECT_EQ(ReadStatus().Rate(), 96000u);
    station->ChangeRateByItself(48000);
    ReadStatus();
    EXPECT_EQ(ReadStatus().Rate(), 48000u);
}

// A silent pipe never answers: the read stays pending past the client's 100 ms, and its
// cancellation completes it with STATUS_CANCELLED.
TEST_F(ClockStatusPipe, SilentReadWaitsUntilCancelled)
{
    station->SetStatusMode(TaloStatusMode::Silent);
    ASSERT_EQ(Send(statusRead), STATUS_PENDING);
    RunFor(150 * kMillisecond);
    EXPECT_FALSE(statusRead->completed);
    EXPECT_EQ(controller->TransfersInFlight(*port), 1u);
    IoCancelIrp(statusRead->irp);
    Wait(statusRead);
    EXPECT_EQ(statusRead->status, STATUS_CANCELLED);
    EXPECT_EQ(statusRead->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(controller->TransfersInFlight(*port), 0u);
    // Silent again, then answering: a read left waiting is answered once the controller is poked.
    ASSERT_EQ(Send(statusRead), STATUS_PENDING);
    RunFor(10 * kMillisecond);
    station->SetStatusMode(TaloStatusMode::Normal);
    controller->Poke(*port);
    Wait(statusRead);
    EXPECT_EQ(statusRead->status, STATUS_SUCCESS);
    EXPECT_EQ(statusRead->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
}

TEST_F(ClockStatusPipe, StallHaltsThePipeUntilItIsReset)
{
    station->SetStatusMode(TaloStatusMode::Stall);
    StatusPacket stalled = ReadStatus();
    EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled.length, 0u);
    // The device answers again, but the pipe stays halted until it is reset.
    station->SetStatusMode(TaloStatusMode::Normal);
    StatusPacket halted = ReadStatus();
    EXPECT_EQ(halted.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(halted.usbd, USBD_STATUS_ENDPOINT_HALTED);
    ASSERT_EQ(ResetPipe(statusPipe), STATUS_SUCCESS);
    StatusPacket answered = ReadStatus();
    EXPECT_EQ(answered.status, STATUS_SUCCESS);
    EXPECT_EQ(answered.length, 8u);
    // A device still stalling stalls again after the reset.
    station->SetStatusMode(TaloStatusMode::Stall);
    ASSERT_EQ(ResetPipe(statusPipe), STATUS_SUCCESS);
    EXPECT_EQ(ReadStatus().usbd, USBD_STATUS_STALL_PID);
}

} // namespace
} // namespace ClockTest
