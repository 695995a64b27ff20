// Wave streams opened, run and released on three filters from threads of their own while the
// clock manager's rate requests come from another (parallel schedule, and ThreadSanitizer): the
// holds balance, a re-registration never happens under an open stream, a pin opens only while
// the filters are at its rate (else the rate rule refuses it), and the rate that waited is the
// one registered once every stream is gone.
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
        volatile LONG opened;
    };

    static void Streamer(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        WaveSubdeviceSet* set = job->test->set;
        // A round ends in an open (or a failure); a refusal by the rate rule is tried again once
        // time has moved. The requester's last request puts the filters back at 48000, so every
        // streamer has its rounds however the threads are scheduled.
        for (int i = 0, attempts = 0; i < job->rounds && attempts < 1000; ++attempts) {
            WaveTestStream s;
            job->test->Open(job->miniport, job->pin, job->capture, WaveFormat(2, 32, 24, 48000), &s);
            if (s.status == STATUS_INVALID_PARAMETER) {
                job->test->Machine().RunFor(kMs); // the filters were at the other rate
                continue;
            }
            ++i;
            if (s.status != STATUS_SUCCESS) {
                InterlockedIncrement(&job->failures);
                continue;
            }
            InterlockedIncrement(&job->opened);
            ULONG before = set->registeredRate;
            if (before != 48000) {
                InterlockedIncrement(&job->reregisteredUnderStream);
            }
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
            job->test->set->RequestRate(i % 2 == 0 ? 96000 : 48000, ULONG(i % 3 == 0));
            job->test->Machine().RunFor(2 * kMs);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(WaveConcurrencyTest, StreamsOnThreeFiltersWhileRatesAreRequested)
{
    ASSERT_TRUE(SetPanelRate(48000));
    Job jobs[] = {
        {this, Make(0), kDuplexRender, false, 8, 0, 0, 0},
        {this, Make(1), kDuplexCapture, true, 8, 0, 0, 0},
        {this, Make(2), 0, true, 8, 0, 0, 0},
    };
    Job requests = {this, nullptr, 0, false, 12, 0, 0, 0};
    HANDLE threads[] = {
        TestSupport::StartSystemThread(Streamer, &jobs[0]),
        TestSupport::StartSystemThread(Streamer, &jobs[1]),
        TestSupport::StartSystemThread(Streamer, &jobs[2]),
        TestSupport::StartSystemThread(Requester, &requests),
    };
    for (HANDLE thread : threads) {
        TestSupport::JoinSystemThread(thread);
    }
    LONG opened = 0;
    for (const Job& job : jobs) {
        EXPECT_EQ(job.failures, 0);
        EXPECT_EQ(job.reregisteredUnderStream, 0);
        opened += job.opened;
    }
    EXPECT_EQ(opened, 3 * 8);
    EXPECT_EQ(set->HoldCount(), 0);
    EXPECT_EQ(HeldRate(set), 0u);
    // With every stream gone a request moves the filters at once.
    set->RequestRate(44100, 0);
    EXPECT_EQ(set->registeredRate, 44100u);
    EXPECT_EQ(set->registeredCount, 3u);
    EXPECT_EQ(WaveNames().size(), 3u);
}

// A pin opened at the filters' rate while a rate change re-registers them, replayed over many
// seeds of the deterministic schedule: whichever comes first, no stream stays open on a filter
// registered at another rate. Either the pin holds the rate first (the new rate waits for its
// close) or it does not open.
class WaveRateRaceTest : public WaveFixture
{
protected:
    // Each seed boots a machine of its own.
    void SetUp() override {}
    void TearDown() override
    {
        if (booted_) {
            WaveFixture::TearDown();
            booted_ = false;
        }
    }

    struct Race
    {
        WaveRateRaceTest* test = nullptr;
        WaveMiniport* miniport = nullptr;
        WaveTestStream stream;
        ULONG registeredWhenOpen = 0;
        // A head start of 1 ms (virtual) for the other side: 0 none, 1 the opener's, 2 the
        // requester's; the seed's schedule decides the rest.
        uint64_t headStart = 0;
    };

    static void Wait(uint64_t ms)
    {
        LARGE_INTEGER delay;
        delay.QuadPart = -LONGLONG(ms) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }

    static void Opener(PVOID context)
    {
        auto* race = static_cast<Race*>(context);
        if (race->headStart == 2) {
            Wait(1);
        }
        race->test->Open(race->miniport, kDuplexRender, false, WaveFormat(2, 32, 24, 48000), &race->stream);
        if (race->stream.status == STATUS_SUCCESS) {
            race->registeredWhenOpen = RegisteredRate(race->test->set);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void Requester(PVOID context)
    {
        auto* race = static_cast<Race*>(context);
        if (race->headStart == 1) {
            Wait(1);
        }
        race->test->set->RequestRate(96000, 0);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    bool booted_ = false;
};

TEST_F(WaveRateRaceTest, APinNeverStaysOpenOnFiltersOfAnotherRate)
{
    int opened = 0;
    int refused = 0;
    for (uint64_t seed = 1; seed <= 48; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Sim::PnpMachineOptions machine;
        machine.schedule = Sim::Schedule::Deterministic;
        machine.seed = seed;
        booted_ = true;
        SetUpWith({}, machine);
        ASSERT_TRUE(SetPanelRate(48000));
        ASSERT_EQ(set->registeredRate, 48000u);
        Race race;
        race.test = this;
        race.miniport = Make(0);
        race.headStart = seed % 3;
        HANDLE threads[] = {TestSupport::StartSystemThread(Opener, &race),
                            TestSupport::StartSystemThread(Requester, &race)};
        for (HANDLE thread : threads) {
            TestSupport::JoinSystemThread(thread);
        }
        if (race.stream.status == STATUS_SUCCESS) {
            ++opened;
            EXPECT_EQ(race.registeredWhenOpen, 48000u) << "the stream's filter was replaced under it";
            EXPECT_EQ(set->HoldCount(), 1);
        } else {
            ++refused;
            EXPECT_EQ(race.stream.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(set->HoldCount(), 0);
        }
        race.stream.Release();
        // Once the pin is gone the filters are at the new rate either way.
        EXPECT_EQ(set->HoldCount(), 0);
        EXPECT_EQ(RegisteredRate(set), 96000u);
        TearDown();
    }
    // Both orders were met.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

// The last stream's close applies the rate that waited for it while the clock manager asks for
// the device's own rate: whichever comes first, the filters end at the rate asked for last.
// Before, the close read the waiting rate, the request came and went, and the close then moved
// the filters to the stale rate. The request comes a few scheduling points later in each round.
class WaveReleaseRaceTest : public WaveRateRaceTest
{
protected:
    struct Close
    {
        WaveTestStream stream;
        WaveSubdeviceSet* set = nullptr;
        int yields = 0;
    };

    static void Closer(PVOID context)
    {
        static_cast<Close*>(context)->stream.Release();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    static void DeviceRateRequester(PVOID context)
    {
        auto* close = static_cast<Close*>(context);
        for (int i = 0; i < close->yields; ++i) {
            LARGE_INTEGER now = {};
            KeDelayExecutionThread(KernelMode, FALSE, &now);
        }
        close->set->RequestRate(48000, 0);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(WaveReleaseRaceTest, TheLastCloseAppliesTheRateAskedForLast)
{
    Sim::PnpMachineOptions machine;
    machine.schedule = Sim::Schedule::Deterministic;
    machine.seed = 1;
    booted_ = true;
    SetUpWith({}, machine);
    ASSERT_TRUE(SetPanelRate(48000));
    WaveMiniport* miniport = Make(0);
    // The close reaches its release of the rate about 110 of the request's yields in.
    for (int yields = 60; yields < 180; ++yields) {
        SCOPED_TRACE(testing::Message() << yields << " yields");
        Close close;
        close.set = set;
        close.yields = yields;
        Open(miniport, kDuplexRender, false, WaveFormat(2, 32, 24, 48000), &close.stream);
        ASSERT_EQ(close.stream.status, STATUS_SUCCESS);
        // A rate that waits for the stream.
        set->RequestRate(96000, 0);
        ASSERT_EQ(RegisteredRate(set), 48000u);
        HANDLE threads[] = {TestSupport::StartSystemThread(Closer, &close),
                            TestSupport::StartSystemThread(DeviceRateRequester, &close)};
        for (HANDLE thread : threads) {
            TestSupport::JoinSystemThread(thread);
        }
        EXPECT_EQ(set->HoldCount(), 0);
        ASSERT_EQ(RegisteredRate(set), 48000u);
    }
}

} // namespace
} // namespace SysTest
