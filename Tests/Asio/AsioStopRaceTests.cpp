// A host that stops on one of its threads while another disposes of the buffers (or stops and
// starts again), and a host that stops from inside its buffer switch while another thread
// disposes. Replayed over seeds of the deterministic schedule, the stopping thread and the
// disposal meet in every order: nothing touches a block after it was freed, and neither thread
// waits for the other for good. And the master of two lost while its host releases the driver.
#include "Tests/Asio/AsioFixture.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinGlobalHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"
#include "Tests/Support/SystemThreads.h"

#include <memory>

namespace AsioTest {
namespace {

constexpr LONG kAsioOk = 0;
constexpr LONG kInvalidMode = -997;

class AsioStopRace : public SeededAsioFixture
{
protected:
    void Boot(uint64_t seed, unsigned units)
    {
        BeginSeed(seed);
        InstallAsioDriver();
        StartUnits(units);
        SetAsioSettings(false);
        host_ = std::make_unique<Sim::AsioHost>(Process64());
        EXPECT_EQ(host_->RegisterServer(AsioDriverPath()), 0);
        EXPECT_EQ(host_->Create("TALO-STATION"), 0);
        EXPECT_EQ(host_->Init(), 1);
    }

    void Shutdown()
    {
        host_.reset();
        EndSeed();
    }

    // What the second host thread does.
    enum class Action
    {
        Stop,
        StopAndStart,
    };
    struct Second
    {
        Sim::AsioHost* host;
        Action action;
        LONG stopResult;
        LONG startResult;
    };

    static DWORD WINAPI SecondThread(LPVOID context)
    {
        auto* second = static_cast<Second*>(context);
        second->stopResult = second->host->Stop();
        if (second->action == Action::StopAndStart) {
            second->startResult = second->host->Start();
        }
        return 0;
    }

    std::unique_ptr<Sim::AsioHost> host_;
};

struct StopRaceCase
{
    const char* name;
    unsigned units;
};

class AsioStopDisposeRace : public AsioStopRace, public ::testing::WithParamInterface<StopRaceCase>
{
};

// One host thread stops (or stops and starts again) while another disposes of the buffers.
TEST_P(AsioStopDisposeRace, NothingTouchesAFreedBlock)
{
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Boot(seed, GetParam().units);
        Sim::AsioHost& host = *host_;
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        RunFor(20 * Sim::kMillisecond);
        Second second = {&host, seed % 2 == 0 ? Action::StopAndStart : Action::Stop, 1, 1};
        HANDLE thread = nullptr;
        {
            Sim::ProcessScope scope(Process64());
            thread = CreateThread(nullptr, 0, SecondThread, &second, 0, nullptr);
            ASSERT_NE(thread, nullptr);
        }
        // The disposing thread loses the processor after one of the blocks it frees (which one
        // follows the seed), as a thread whose time is up may: the other thread runs meanwhile
        // from wherever it was.
        int frees = 0;
        Platform::ObserveGlobalFrees([&frees, seed](HGLOBAL) {
            if (frees++ == int(seed / 2 % 4)) {
                Sleep(1);
            }
        });
        LONG disposed = host.DisposeBuffers();
        Platform::ObserveGlobalFrees(nullptr);
        {
            Sim::ProcessScope scope(Process64());
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        // The disposal is whole whichever came first; a stop after it finds no buffers, and a
        // start after it is refused.
        EXPECT_EQ(disposed, kAsioOk);
        EXPECT_TRUE(second.stopResult == kAsioOk || second.stopResult == kInvalidMode) << second.stopResult;
        if (second.action == Action::StopAndStart) {
            EXPECT_TRUE(second.startResult == kAsioOk || second.startResult == kInvalidMode)
                << second.startResult;
        }
        // The driver is usable again: buffers anew, a start, a stop.
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        RunFor(20 * Sim::kMillisecond);
        EXPECT_GT(host.Switches(), 0u);
        EXPECT_EQ(host.Stop(), kAsioOk);
        EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
        EXPECT_EQ(host.Release(), 0u);
        Shutdown();
    }
}

// The host stops from inside a buffer switch (the driver's thread, holding what the switch
// holds) while another of its threads disposes of the buffers: neither waits for the other for
// good, and the driver makes buffers and streams again.
TEST_P(AsioStopDisposeRace, AStopFromTheCallbackDoesNotBlockTheDisposal)
{
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Boot(seed, GetParam().units);
        Sim::AsioHost& host = *host_;
        HANDLE inCallback = nullptr;
        {
            Sim::ProcessScope scope(Process64());
            inCallback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ASSERT_NE(inCallback, nullptr);
        }
        LONG callbackStop = 1;
        host.SetSwitchHook([&](const Sim::AsioHost::Switch& view) {
            if (view.ordinal == 2) {
                SetEvent(inCallback);
                callbackStop = host.Stop();
            }
        });
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        {
            Sim::ProcessScope scope(Process64());
            EXPECT_EQ(WaitForSingleObject(inCallback, 1000), WAIT_OBJECT_0);
        }
        EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
        EXPECT_EQ(callbackStop, kAsioOk);
        host.SetSwitchHook(nullptr);
        ASSERT_EQ(host.CreateBuffers(), kAsioOk);
        ASSERT_EQ(host.Start(), kAsioOk);
        RunFor(20 * Sim::kMillisecond);
        EXPECT_EQ(host.Stop(), kAsioOk);
        EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
        EXPECT_EQ(host.Release(), 0u);
        {
            Sim::ProcessScope scope(Process64());
            CloseHandle(inCallback);
        }
        Shutdown();
    }
}

INSTANTIATE_TEST_SUITE_P(Units, AsioStopDisposeRace,
                         ::testing::Values(StopRaceCase{"OneUnit", 1}, StopRaceCase{"TwoUnits", 2}),
                         [](const ::testing::TestParamInfo<StopRaceCase>& info) {
                             return std::string(info.param.name);
                         });

// The master of two is pulled out while its host releases the driver: whichever of the loss and
// the closing comes first, the session's status registration is given back, so the unit that
// stays serves the next host.
class AsioReleaseRace : public AsioStopRace
{
protected:
    struct Unplug
    {
        AsioReleaseRace* test;
        Sim::PnpDriverUnit* unit;
        LONGLONG delay; // 100 ns units of head start for the release
    };

    static void Unplugger(PVOID context)
    {
        auto* unplug = static_cast<Unplug*>(context);
        if (unplug->delay != 0) {
            LARGE_INTEGER delay;
            delay.QuadPart = -unplug->delay;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        unplug->test->UnplugUnit(*unplug->unit);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(AsioReleaseRace, TheMasterLostDuringTheReleaseLeavesTheOtherUnitFree)
{
    // The host waits 0-5 ms after the unplug began: the loss is handled before, while or after
    // the driver closes its units.
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Boot(seed, 2);
        Sim::AsioHost& host = *host_;
        Unplug unplug = {this, units_[0]->pnp, 0};
        HANDLE thread = TestSupport::StartSystemThread(Unplugger, &unplug);
        {
            Sim::ProcessScope scope(Process64());
            Sleep(DWORD(seed % 6));
        }
        EXPECT_EQ(host.Release(), 0u);
        TestSupport::JoinSystemThread(thread);
        RunFor(200 * Sim::kMillisecond);
        units_[0]->stopped = true;
        // The next host finds the unit that stays and registers its master on it.
        ASSERT_EQ(host.Create("TALO-STATION"), 0);
        EXPECT_EQ(host.Init(), 1);
        Sim::AsioHost::Report report;
        EXPECT_EQ(host.Query(&report), kAsioOk);
        EXPECT_EQ(report.inputs, 6);
        EXPECT_EQ(host.Release(), 0u);
        Shutdown();
    }
}

} // namespace
} // namespace AsioTest
