// Wave streams opened, run and released on three filters from threads of their own while the
// clock manager's rate requests come from another (parallel schedule, and ThreadSanitizer): the
// holds balance, a re-registration never happens under an open stream, and the rate that waited
// is the one registered once every stream is gone.
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/WaveTestSupport.h"

namespace SysTest {
namespace {

class WaveConcurrencyTest : public WaveFixture
{
protected:
    struct Job
    {
        WaveConcurrencyTest* test;
        WaveMiniport* miniport;
        ULONG pin;
        bool capture;
        int rounds;
        volatile LONG failures;
        volatile LONG reregisteredUnderStream;
    };

    static void Streamer(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        WaveSubdeviceSet* set = job->test->set;
        for (int i = 0; i < job->rounds; ++i) {
            WaveTestStream s;
            job->test->Open(job->miniport, job->pin, job->capture, WaveFormat(2, 32, 24, 48000), &s);
            if (s.status != STATUS_SUCCESS) {
                InterlockedIncrement(&job->failures);
                continue;
            }
            ULONG before = set->registeredRate;
            s.stream->SetState(KSSTATE_RUN);
            job->test->Machine().RunFor(3 * kMs);
            ULONG position = 0;
            s.stream->GetPosition(&position);
            if (position >= s.dma->BufferSize()) {
                InterlockedIncrement(&job->failures);
            }
            s.stream->SetState(KSSTATE_STOP);
            if (set->registeredRate != before) {
                InterlockedIncrement(&job->reregisteredUnderStream);
            }
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void Requester(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        for (int i = 0; i < job->rounds; ++i) {
            job->test->set->RequestRate(i % 2 == 0 ? 96000 : 44100, ULONG(i % 3 == 0));
            job->test->Machine().RunFor(2 * kMs);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(WaveConcurrencyTest, StreamsOnThreeFiltersWhileRatesAreRequested)
{
    ASSERT_TRUE(SetPanelRate(48000));
    Job jobs[] = {
        {this, Make(0), kDuplexRender, false, 8, 0, 0},
        {this, Make(1), kDuplexCapture, true, 8, 0, 0},
        {this, Make(2), 0, true, 8, 0, 0},
    };
    Job requests = {this, nullptr, 0, false, 12, 0, 0};
    HANDLE threads[] = {
        TestSupport::StartSystemThread(Streamer, &jobs[0]),
        TestSupport::StartSystemThread(Streamer, &jobs[1]),
        TestSupport::StartSystemThread(Streamer, &jobs[2]),
        TestSupport::StartSystemThread(Requester, &requests),
    };
    for (HANDLE thread : threads) {
        TestSupport::JoinSystemThread(thread);
    }
    for (const Job& job : jobs) {
        EXPECT_EQ(job.failures, 0);
        EXPECT_EQ(job.reregisteredUnderStream, 0);
    }
    EXPECT_EQ(set->HoldCount(), 0);
    EXPECT_EQ(HeldRate(set), 0u);
    // With every stream gone a request moves the filters at once.
    set->RequestRate(44100, 0);
    EXPECT_EQ(set->registeredRate, 44100u);
    EXPECT_EQ(set->registeredCount, 3u);
    EXPECT_EQ(WaveNames().size(), 3u);
}

} // namespace
} // namespace SysTest
