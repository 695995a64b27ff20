// The clock side under the parallel schedule: a test thread changes the unit's rate, drift,
// clock state and status mode and sends rate requests while the capture stream and a chain of
// status reads complete on the simulated processors; the stream stays whole and every status
// packet well formed.
#include "Tests/Device/ClockBench.h"

namespace ClockTest {
namespace {

// Status reads resubmitted from their completion until `stop`.
struct StatusChain
{
    ClockBench* bench = nullptr;
    volatile LONG stop = 0;
    ULONG reads = 0;
    ULONG malformed = 0;
};

bool TakeStatus(Transfer& transfer, void* context)
{
    auto* chain = static_cast<StatusChain*>(context);
    const UCHAR* bytes = transfer.buffer;
    ULONG rate = bytes[3] | (bytes[4] << 8) | (bytes[5] << 16);
    bool wellFormed = transfer.status == STATUS_SUCCESS &&
                      transfer.urb->UrbBulkOrInterruptTransfer.TransferBufferLength == 8 && bytes[0] <= 1 &&
                      (rate == 44100 || rate == 48000) && bytes[6] <= 1 && bytes[7] <= bytes[6];
    chain->malformed += wellFormed ? 0 : 1;
    chain->reads++;
    if (InterlockedCompareExchange(&chain->stop, 0, 0) == 0) {
        chain->bench->Send(&transfer);
        return true;
    }
    return false;
}

class ClockConcurrency : public ClockBench
{
};

TEST_F(ClockConcurrency, ChangesWhileStreamingKeepTheStreamWhole)
{
    OpenStatus();
    station->SetRateBusyPolls(0);
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    StatusChain status;
    status.bench = this;
    statusRead->onComplete = TakeStatus;
    statusRead->context = &status;
    ASSERT_EQ(Send(statusRead), STATUS_PENDING);

    CaptureChain chain;
    uint64_t end = Now() + 1000 * kMillisecond;
    std::vector<Transfer*> chained = StartCapture(chain, 2, 64, 2, end / kMicroframe);
    for (ULONG step = 0; Now() + 20 * kMillisecond < end; ++step) {
        switch (step % 6) {
        case 0:
            station->SetClockPpm(step % 12 == 0 ? 100 : -100);
            break;
        case 1:
            station->ChangeRateByItself(step % 12 == 1 ? 44100 : 48000);
            break;
        case 2:
            station->SetExternalClock(step % 12 == 2, true);
            break;
        case 3:
            station->SetStatusMode(step % 12 == 3 ? Sim::TaloStatusMode::KindOneOnly
                                                  : Sim::TaloStatusMode::Normal);
            break;
        case 4:
            EXPECT_EQ(SetRate(48000), STATUS_SUCCESS);
            break;
        default:
            EXPECT_EQ(Poll().status, STATUS_SUCCESS);
            break;
        }
        RunFor(3 * kMillisecond);
    }
    FinishCapture(chain, chained);
    InterlockedExchange(&status.stop, 1);
    Wait(statusRead);
    EXPECT_GT(status.reads, 1000u);
    EXPECT_EQ(status.malformed, 0u);
    EXPECT_GT(station->MismatchedPackets(), 0u);
}

} // namespace
} // namespace ClockTest
