// Seeded random sequences of plugging, unplugging, removal, files opened and closed, sleep and
// wake over up to five units: each ends with every unit gone, the driver unloaded and nothing
// left, and a seed replays the same requests.
#include "Tests/Pnp/PnpBench.h"

#include <random>

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

namespace PnpTest {
namespace {

constexpr size_t kMaxUnits = 5;
constexpr int kSteps = 40;

struct Slot
{
    Sim::Pnp::Unit* unit;
    std::vector<PFILE_OBJECT> files;
};

class PnpSequence : public PnpBench
{
public:
    // Runs the sequence of `seed` on a fresh machine; answers the driver's log.
    Events Run(uint64_t seed)
    {
        Shutdown();
        Boot(Sim::MachineOptions{});
        std::map<std::string, ULONG> baseline = PoolCounts();
        std::mt19937_64 random(seed);
        std::vector<Slot> slots;
        Events log;
        auto pick = [&random](size_t count) { return size_t(random() % count); };

        for (int step = 0; step < kSteps; ++step) {
            switch (random() % 6) {
            case 0:
                if (slots.size() < kMaxUnits) {
                    slots.push_back({&Plug(), {}});
                }
                break;
            case 1:
                if (!slots.empty()) {
                    Slot& slot = slots[pick(slots.size())];
                    manager->Unplug(*slot.unit);
                }
                break;
            case 2:
                if (!slots.empty()) {
                    Slot& slot = slots[pick(slots.size())];
                    NTSTATUS status = manager->Remove(*slot.unit);
                    // Refused exactly when the unit is in use (or not there to remove).
                    if (PnpManager::State(*slot.unit) == UnitState::Started) {
                        EXPECT_TRUE(status == STATUS_DEVICE_BUSY || status == STATUS_INVALID_DEVICE_STATE);
                    }
                }
                break;
            case 3:
                if (!slots.empty()) {
                    Slot& slot = slots[pick(slots.size())];
                    if (PnpManager::State(*slot.unit) == UnitState::Started &&
                        manager->SystemState() == PowerSystemWorking) {
                        PFILE_OBJECT file = Open(NumberOf(PnpManager::Pdo(*slot.unit)));
                        EXPECT_NE(file, nullptr);
                        if (file != nullptr) {
                            slot.files.push_back(file);
                        }
                    }
                }
                break;
            case 4:
                for (Slot& slot : slots) {
                    if (!slot.files.empty()) {
                        ObDereferenceObject(slot.files.back());
                        slot.files.pop_back();
                        break;
                    }
                }
                break;
            default:
                if (manager->SystemState() == PowerSystemWorking) {
                    EXPECT_EQ(manager->Sleep(), STATUS_SUCCESS);
                } else {
                    EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
                }
                break;
            }
            for (std::string& event : Log().Take()) {
                log.push_back(std::move(event));
            }
        }

        // The end: awake, every file closed, every unit pulled out.
        if (manager->SystemState() != PowerSystemWorking) {
            EXPECT_EQ(manager->Wake(), STATUS_SUCCESS);
        }
        for (Slot& slot : slots) {
            for (PFILE_OBJECT file : slot.files) {
                ObDereferenceObject(file);
            }
            manager->Unplug(*slot.unit);
            EXPECT_EQ(PnpManager::State(*slot.unit), UnitState::Removed);
            EXPECT_EQ(PnpManager::Pdo(*slot.unit), nullptr);
        }
        for (std::string& event : Log().Take()) {
            log.push_back(std::move(event));
        }
        EXPECT_EQ(manager->LoadedDriver(kService), nullptr);
        EXPECT_TRUE(Log().wrongIrql.empty());
        EXPECT_EQ(PoolCounts(), baseline);
        EXPECT_TRUE(LiveThreads().empty());
        return log;
    }
};

TEST_F(PnpSequence, RandomSequencesEndCleanAndReplayFromTheirSeed)
{
    std::set<std::string> kinds;
    for (uint64_t seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE("sequence seed " + std::to_string(seed));
        Events first = Run(seed);
        for (const std::string& event : first) {
            kinds.insert(event.substr(event.find(':') + 1));
        }
        if (!first.empty()) {
            // Whenever a driver was loaded, it was unloaded last.
            EXPECT_EQ(first.back(), "Unload");
        }
        Events again = Run(seed);
        EXPECT_EQ(first, again);
        if (HasFailure()) {
            break;
        }
    }
    // The sequences went down every path: refused and granted removal, surprise removal, sleep
    // and wake, files opened and closed.
    for (const char* kind : {"CANCEL_REMOVE_DEVICE", "REMOVE_DEVICE", "SURPRISE_REMOVAL", "SET_POWER D3",
                             "SET_POWER D0", "CREATE", "CLOSE", "Unload"}) {
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
    }
}

} // namespace
} // namespace PnpTest
