// The whole machine soaked: seeded random sequences of units plugged, pulled out and removed,
// the machine put to sleep and woken, the units' control devices opened from a 64-bit and a
// 32-bit process, asked and closed. Each sequence ends with every unit gone, the driver unloaded
// and no pool, thread or timer of it left. A failing sequence prints its seed; SOAK_SEED=<n>
// runs that one alone.
#include "Shared/ControlCodes.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <cstdlib>
#include <cstring>
#include <random>

namespace SysTest {
namespace {

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

constexpr size_t kMaxUnits = 5;
constexpr int kSteps = 14;
constexpr ULONG kCodes[] = {IOCTL_DEVICE_GET_HIGH_SPEED, IOCTL_DEVICE_GET_VERSION, IOCTL_DEVICE_GET_BCD,
                            IOCTL_DEVICE_GET_IN_USE};

struct OpenHandle
{
    Sim::Process* process;
    HANDLE handle;
    size_t slot;
};

// How often the sequences went down each path.
struct Paths
{
    int plugs = 0, unplugs = 0, removals = 0, sleeps = 0, opens = 0, answers = 0, closes = 0;
};

class PnpSoak : public ::testing::Test, public PnpDriverBench
{
protected:
    Paths paths;

    // A request on an open handle from its process.
    static BOOL Ask(const OpenHandle& open, ULONG code)
    {
        Sim::ProcessScope scope(*open.process);
        void* user = open.process->AllocateUserMemory(4);
        std::memset(user, 0, 4);
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(open.handle, code, user, 4, user, 4, &bytes, nullptr);
        open.process->FreeUserMemory(user);
        return ok;
    }

    // Whether the unit has a started object with a control device a process can open.
    bool Reachable(const Sim::PnpDriverUnit& unit)
    {
        AdapterObject* adapter = Adapter(unit);
        return PnpManager::State(*unit.unit) == UnitState::Started && adapter != nullptr &&
               adapter->controlLinkCreated && ReadUnitState(&adapter->usbDevice) == UnitStarted &&
               Manager().SystemState() == PowerSystemWorking;
    }

    void RunSequence(uint64_t seed)
    {
        Start();
        std::map<std::string, ULONG> baseline = PoolCounts();
        std::mt19937_64 random(seed);
        auto pick = [&random](size_t count) { return size_t(random() % count); };
        std::vector<Sim::PnpDriverUnit*> units;
        std::vector<OpenHandle> handles;

        for (int step = 0; step < kSteps; ++step) {
            switch (random() % 8) {
            case 0:
            case 1:
                if (units.size() < kMaxUnits) {
                    Sim::PnpDriverUnit& unit = StartUnit();
                    // Plugged while asleep, the unit starts at wake.
                    if (Manager().SystemState() == PowerSystemWorking) {
                        EXPECT_EQ(PnpManager::StartStatus(*unit.unit), STATUS_SUCCESS);
                    }
                    units.push_back(&unit);
                    ++paths.plugs;
                }
                break;
            case 2:
                if (!units.empty()) {
                    UnplugUnit(*units[pick(units.size())]);
                    ++paths.unplugs;
                }
                break;
            case 3:
                if (!units.empty()) {
                    Sim::PnpDriverUnit& unit = *units[pick(units.size())];
                    bool started = PnpManager::State(*unit.unit) == UnitState::Started;
                    NTSTATUS status = StopUnit(unit);
                    if (started && Manager().SystemState() == PowerSystemWorking) {
                        EXPECT_EQ(status, STATUS_SUCCESS);
                        ++paths.removals;
                    }
                }
                break;
            case 4:
                if (Manager().SystemState() == PowerSystemWorking) {
                    EXPECT_EQ(Manager().Sleep(), STATUS_SUCCESS);
                    ++paths.sleeps;
                } else {
                    EXPECT_EQ(Manager().Wake(), STATUS_SUCCESS);
                }
                break;
            case 5:
                if (!units.empty()) {
                    size_t slot = pick(units.size());
                    AdapterObject* adapter = Adapter(*units[slot]);
                    if (adapter != nullptr && Reachable(*units[slot])) {
                        Sim::Process* process = (random() & 1) != 0 ? &Process64() : &Process32();
                        HANDLE handle = OpenUnit(*process, adapter->unitIndex + 1);
                        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
                        if (handle != INVALID_HANDLE_VALUE) {
                            handles.push_back({process, handle, slot});
                            ++paths.opens;
                        }
                    }
                }
                break;
            case 6:
                if (!handles.empty()) {
                    const OpenHandle& open = handles[pick(handles.size())];
                    BOOL ok = Ask(open, kCodes[pick(std::size(kCodes))]);
                    // A unit started and awake answers; one gone or asleep may refuse.
                    if (Reachable(*units[open.slot])) {
                        EXPECT_TRUE(ok);
                    }
                    paths.answers += ok ? 1 : 0;
                }
                break;
            default:
                if (!handles.empty()) {
                    size_t index = pick(handles.size());
                    CloseUnit(*handles[index].process, handles[index].handle);
                    handles.erase(handles.begin() + std::ptrdiff_t(index));
                    ++paths.closes;
                }
                break;
            }
        }

        // The end: awake, every unit pulled out, then every handle closed.
        if (Manager().SystemState() != PowerSystemWorking) {
            EXPECT_EQ(Manager().Wake(), STATUS_SUCCESS);
        }
        for (Sim::PnpDriverUnit* unit : units) {
            UnplugUnit(*unit);
        }
        for (const OpenHandle& open : handles) {
            CloseUnit(*open.process, open.handle);
        }
        for (Sim::PnpDriverUnit* unit : units) {
            EXPECT_EQ(PnpManager::State(*unit->unit), UnitState::Removed);
        }
        EXPECT_FALSE(DriverLoaded());
        EXPECT_EQ(PoolCounts(), baseline);
        EXPECT_TRUE(LiveThreads().empty());
        // The machine checks at shutdown that no pool, thread or timer is left.
        Finish();
    }

    void Soak(uint64_t firstSeed, uint64_t count)
    {
        uint64_t only = 0;
        if (const char* text = std::getenv("SOAK_SEED")) {
            only = std::strtoull(text, nullptr, 0);
        }
        for (uint64_t seed = firstSeed; seed < firstSeed + count; ++seed) {
            if (only != 0 && seed != only) {
                continue;
            }
            SCOPED_TRACE("sequence seed " + std::to_string(seed) +
                         " (rerun with SOAK_SEED=" + std::to_string(seed) + ")");
            RunSequence(seed);
            if (HasFailure()) {
                return;
            }
        }
    }
};

TEST_F(PnpSoak, RandomSequencesEndWithNothingLeft)
{
    Soak(1, 200);
    if (std::getenv("SOAK_SEED") == nullptr) {
        // The sequences went down every path, not only the quiet ones.
        for (int count : {paths.plugs, paths.unplugs, paths.removals, paths.sleeps, paths.opens,
                          paths.answers, paths.closes}) {
            EXPECT_GT(count, 0);
        }
    }
}

using PnpSoakConcurrency = PnpSoak;

// Fewer sequences in the parallel schedule (DPCs and timers on their own processors).
TEST_F(PnpSoakConcurrency, RandomSequencesEndWithNothingLeft)
{
    Soak(1001, 20);
}

} // namespace
} // namespace SysTest
