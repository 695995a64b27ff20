// Plug and Play operations from several threads at once while the machine sleeps and wakes:
// the manager takes them one at a time, and everything ends removed, unloaded and freed.
#include "Tests/Pnp/PnpBench.h"

#include <atomic>

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

namespace PnpTest {
namespace {

constexpr int kWorkers = 3;
constexpr int kRounds = 6;

class PnpConcurrency : public PnpBench
{
};

TEST_F(PnpConcurrency, WorkersPlugOpenCloseAndUnplugWhileTheMachineSleepsAndWakes)
{
    std::map<std::string, ULONG> baseline = PoolCounts();
    // All 18 stations (3 workers × 6 rounds) are made before any worker starts, so workers only
    // index into `stations` and never grow it while other threads read it. Worker w in round r
    // takes station w * kRounds + r; for example, worker 2 in round 5 takes station 17, the last
    // one.
    for (int i = 0; i < kWorkers * kRounds; ++i) {
        stations.push_back(std::make_unique<Sim::TaloStation>(Sim::TaloStationOptions{}));
    }
    // Counts the workers still running; each one decrements it as it finishes. The main thread
    // keeps cycling sleep and wake until it reaches zero.
    std::atomic<int> running{kWorkers};
    std::atomic<int> failures{0};
    std::vector<PKTHREAD> threads;
    Sim::Kernel& kernel = machine->GetKernel();
    for (int worker = 0; worker < kWorkers; ++worker) {
        // `worker` is captured by value because the loop variable changes; everything else is
        // shared by reference.
        threads.push_back(kernel.StartThread(machine->SystemProcess(), true, "PnpWorker", [&, worker] {
            for (int round = 0; round < kRounds; ++round) {
                Sim::Pnp::Unit& unit = manager->Plug(*stations[worker * kRounds + round]);
                PFILE_OBJECT file = nullptr;
                // A unit plugged while the machine sleeps only awaits its start, so a file is
                // opened only on a started unit.
                if (PnpManager::State(unit) == UnitState::Started) {
                    int number = NumberOf(PnpManager::Pdo(unit));
                    file = Open(number);
                }
                // Even rounds unplug while the file may still be open, so removal waits for the
                // close, and the later Unplug finds nothing left to do. Odd rounds close first, so
                // that Unplug removes at once.
                if (round % 2 == 0) {
                    manager->Unplug(unit);
                }
                if (file != nullptr) {
                    ObDereferenceObject(file);
                }
                manager->Unplug(unit);
                // Whichever path ran, the unit must end removed with its PDO deleted; a miss is
                // counted for the main thread to check.
                if (PnpManager::State(unit) != UnitState::Removed || PnpManager::Pdo(unit) != nullptr) {
                    failures++;
                }
            }
            running--;
            return STATUS_SUCCESS;
        }));
    }
    while (running != 0) {
        // Wake is expected only after a sleep that succeeded.
        if (manager->Sleep() == STATUS_SUCCESS) {
            EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
        }
    }
    for (PKTHREAD thread : threads) {
        ASSERT_NE(thread, nullptr);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(manager->LoadedDriver(kService), nullptr);
    EXPECT_TRUE(Log().wrongIrql.empty());
    // Every allocation made by the workers must have been freed, leaving the pool as it was before
    // any unit existed.
    EXPECT_EQ(PoolCounts(), baseline);
    EXPECT_TRUE(LiveThreads().empty());
}

} // namespace
} // namespace PnpTest
