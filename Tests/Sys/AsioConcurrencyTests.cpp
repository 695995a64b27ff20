// The ASIO session of two streaming units while requests of both units arrive from other
// threads and the client's streaming thread ends, so that the watchers clean up in the middle of
// it (run in the parallel schedule and under ThreadSanitizer).
#include "Tests/Support/SystemThreads.h"
#include "Tests/Sys/AsioFixture.h"

namespace SysTest {
namespace {

// Thread body that blocks on the manual-reset event passed as its context; the test sets that
// event to end the client's streaming thread, which is what the watchers wait for.
DWORD WINAPI WaitThenEnd(LPVOID context)
{
    WaitForSingleObject(static_cast<HANDLE>(context), INFINITE);
    return 0;
}

class AsioConcurrencyTest : public AsioFixture
{
protected:
    struct Job
    {
        AsioConcurrencyTest* test;
        TestUnit* unit;
        int rounds;
        // Bumped with InterlockedIncrement from the requester thread; the test reads it only after
        // joining that thread.
        volatile LONG failures;
    };

    // Position, status, rate and session-info requests, as a client's other threads send them.
    static void Requester(PVOID context)
    {
        auto* job = static_cast<Job*>(context);
        for (int i = 0; i < job->rounds; ++i) {
            // The second field is the client time in ms, so round i asks at i ms.
            PositionBlock position = {0, (ULONG)i, 0, 0};
            ValueBlock status = {};
            // The rate alternates between 44100 and 48000 on each round, so every set request
            // changes it.
            RateRequest rate = {0, i % 2 == 0 ? 44100u : 48000u, 1};
            SessionInfoBlock info = {0, 2, 44100, 0, {}};
            // All five requests run before any is checked. Each status other than success adds one
            // failure, so a round can add up to six with the index check.
            NTSTATUS results[] = {
                job->test->Kernel(IOCTL_ASIO_GET_POSITION, &position, sizeof(position), job->unit),
                job->test->Kernel(IOCTL_ASIO_GET_STATUS, &status, sizeof(status), job->unit),
                job->test->Kernel(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), job->unit),
                job->test->Kernel(IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info), job->unit),
                job->test->Kernel(IOCTL_ASIO_GET_SESSION_INFO, &info, sizeof(info), job->unit),
            };
            for (NTSTATUS result : results) {
                if (result != STATUS_SUCCESS) {
                    InterlockedIncrement(&job->failures);
                }
            }
            // Even while a watcher tears the mapping down, the reported period must stay inside
            // the ring.
            if (position.periodIndex >= kAsioPeriodsPerRing) {
                InterlockedIncrement(&job->failures);
            }
            job->test->RunMs(2);
        }
        // The system thread ends itself here; JoinSystemThread waits for this.
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(AsioConcurrencyTest, RequestsAndTheWatchersCleanUpWhileTwoUnitsStream)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    SetActive(5, 0);
    HANDLE end = nullptr;
    HANDLE thread = nullptr;
    {
        // Created inside the 64-bit process's scope, so the handles are that process's own, as its
        // registrations require.
        Sim::ProcessScope scope(Process64());
        end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, WaitThenEnd, end, 0, nullptr);
    }
    // Both units name the same thread, so one thread end sets off cleanup by two watchers at once.
    RegisterBlock master = Registration(Process64(), true, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &master));
    RegisterBlock other = Registration(Process64(), false, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &other, second));
    MapRings(Process64(), 128);
    MapRings(Process64(), 128, second);
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0(second));
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), NewEvent(Process64())));

    Job first = {this, unit_, 60, 0};
    Job later = {this, second, 60, 0};
    HANDLE requesters[] = {
        TestSupport::StartSystemThread(Requester, &first),
        TestSupport::StartSystemThread(Requester, &later),
    };
    RunMs(60);
    EXPECT_EQ(kAsioRunning, Session()->state);
    {
        Sim::ProcessScope scope(Process64());
        // The requesters may still be running here, so cleanup overlaps their requests.
        SetEvent(end);
    }
    // Join before reading the failure counts so they are final.
    for (HANDLE requester : requesters) {
        TestSupport::JoinSystemThread(requester);
    }
    // Gives both watchers time to finish before the session state is checked.
    RunMs(20);
    EXPECT_EQ(0, first.failures);
    EXPECT_EQ(0, later.failures);
    for (TestUnit* unit : {unit_, second}) {
        AsioSession* session = Session(unit);
        EXPECT_EQ(0, session->watcherRunning);
        EXPECT_FALSE(session->Attached());
        EXPECT_EQ(nullptr, session->mdl);
        EXPECT_EQ(nullptr, session->unitEvent);
        EXPECT_FALSE(IsStreaming(Engine(unit)));
    }
    // The shared events are cleared only once no unit holds the client.
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    EXPECT_EQ(nullptr, g_AsioClients.periodEvent);
}

} // namespace
} // namespace SysTest
