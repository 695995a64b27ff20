// The engine's commands posted from several threads while its worker runs, and a power-down
// in the middle of a rate set (run in the parallel schedule and under ThreadSanitizer).
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/EngineFixture.h"

namespace SysTest {
namespace {

class EngineConcurrencyTest : public EngineFixture
{
protected:
    struct Job
    {
        EngineConcurrencyTest* test;
        int rounds;
        volatile LONG failures;
        NTSTATUS status;
    };

    static void RateSetter(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        for (int i = 0; i < job->rounds; ++i) {
            NTSTATUS status = job->test->SetRate(i % 2 == 0 ? 48000 : 44100);
            // Test clients hold no rate: every set is usable.
            if (status != STATUS_SUCCESS) {
                InterlockedIncrement(&job->failures);
            }
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void Client(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        for (int i = 0; i < job->rounds; ++i) {
            TestClient client;
            if (job->test->Attach(client, 44100) != 1) {
                InterlockedIncrement(&job->failures);
                continue;
            }
            job->test->RunMs(5);
            job->test->Detach(client);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void Reader(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        for (int i = 0; i < job->rounds; ++i) {
            UCHAR status[20] = {};
            if (job->test->KernelIoctl(job->test->unit_, IOCTL_CLOCK_GET_STATUS, status, 20, 20).status !=
                STATUS_SUCCESS) {
                InterlockedIncrement(&job->failures);
            }
            job->test->RunMs(3);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void OneRateSet(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        job->status = job->test->SetRate(48000);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(EngineConcurrencyTest, CommandsPostedFromRequestsWhileTheWorkerRuns)
{
    Station().SetRateBusyPolls(0);
    Job rates = {this, 10, 0, 0};
    Job clients = {this, 10, 0, 0};
    Job readers = {this, 30, 0, 0};
    HANDLE threads[] = {
        TestSupport::StartSystemThread(RateSetter, &rates),
        TestSupport::StartSystemThread(Client, &clients),
        TestSupport::StartSystemThread(Reader, &readers),
    };
    for (HANDLE thread : threads) {
        TestSupport::JoinSystemThread(thread);
    }
    EXPECT_EQ(0, rates.failures);
    EXPECT_EQ(0, clients.failures);
    EXPECT_EQ(0, readers.failures);
    StreamEngine* engine = Engine();
    EXPECT_FALSE(IsStreaming(engine));
    EXPECT_EQ(0u, engine->mixer.nodeCount);
    EXPECT_EQ(0u, Platform::TimerResolutionRequests());
    // Whatever the last set was, the engine ends on the device's rate.
    RunMs(1100);
    EXPECT_EQ(Station().DeviceRate(), RunningRate(engine));
}

// The machine goes to sleep while a rate set waits for the device: the suspend waits for the
// set, and the unit streams again after the wake.
TEST_F(EngineConcurrencyTest, APowerDownDuringARateSet)
{
    Station().SetRateBusyPolls(10);
    Job job = {this, 1, 0, STATUS_PENDING};
    HANDLE thread = TestSupport::StartSystemThread(OneRateSet, &job);
    RunMs(300);
    EXPECT_EQ(STATUS_SUCCESS, Manager().Sleep());
    TestSupport::JoinSystemThread(thread);
    EXPECT_EQ(STATUS_SUCCESS, job.status);
    EXPECT_EQ(48000u, Station().DeviceRate());
    EXPECT_EQ(kPowerStateSuspended, Engine()->powerState);
    EXPECT_EQ(STATUS_SUCCESS, Manager().Wake());
    RunMs(100);
    EXPECT_EQ(kPowerStateRunning, Engine()->powerState);
    TestClient client;
    ASSERT_EQ(1u, Attach(client, 48000));
    LONG before = Read(&Engine()->captureCompletions);
    RunMs(20);
    EXPECT_GT(Read(&Engine()->captureCompletions), before);
    Detach(client);
}

} // namespace
} // namespace SysTest
