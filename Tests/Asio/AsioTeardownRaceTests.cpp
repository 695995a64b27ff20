// A unit pulled out while its host makes its buffers anew (the map request of createBuffers, which
// releases the mapping it replaces). Replayed over seeds of the deterministic schedule, the unit's
// teardown and the request meet in every order; whichever comes first, the mapping is released
// once, the rings are laid out on a mapping that stays, nothing is mapped on the unit once its
// session went, and the host's process ends with no page locked.
#include "Tests/Asio/AsioFixture.h"
#include "Tests/Support/SystemThreads.h"

namespace AsioTest {
namespace {

using Sim::AsioTestClient;

class AsioTeardownRace : public SeededAsioFixture
{
protected:
    struct Unplug
    {
        SysTest::DriverBench* bench;
        Sim::PnpDriverUnit* unit;
        bool late; // a head start of 1 ms (virtual) for the request
    };

    static void Unplugger(PVOID context)
    {
        auto* unplug = static_cast<Unplug*>(context);
        if (unplug->late) {
            LARGE_INTEGER delay;
            delay.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        unplug->bench->UnplugUnit(*unplug->unit);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(AsioTeardownRace, BuffersMadeAnewWhileTheUnitGoesLeaveNothingBehind)
{
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        BeginSeed(seed);
        StartUnits(1);
        SetAsioSettings(false);
        Sim::Process& process = Machine().CreateProcess("host.exe", false);
        AsioTestClient& client = NewClient(process);
        ASSERT_EQ(client.StartSession(nullptr), ERROR_SUCCESS);
        EXPECT_TRUE(client.WaitForPeriods(2, 500));
        Unplug unplug = {this, units_[0]->pnp, seed % 2 == 0};
        HANDLE thread = TestSupport::StartSystemThread(Unplugger, &unplug);
        client.MapBuffers();
        TestSupport::JoinSystemThread(thread);
        RunFor(100 * Sim::kMillisecond);
        units_[0]->stopped = true;
        client.Close();
        process.End();
        EndSeed();
    }
}

} // namespace
} // namespace AsioTest
