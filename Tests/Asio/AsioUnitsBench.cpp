// The whole machine behind AsioUnitsBench.h, over the driver bench.
#include "Tests/Asio/AsioUnitsBench.h"

#include "Shared/ControlCodes.h"
#include "Tests/Support/DriverBench.h"

#include <gtest/gtest.h>

#include <vector>

namespace AsioDriverTest {

// The driver bench, plus the units Start made, kept in start order so that StopUnit's index picks
// the same unit.
struct AsioUnitsBench::Bench : SysTest::DriverBench
{
    std::vector<SysTest::TestUnit*> units;
};

AsioUnitsBench::AsioUnitsBench() : machine_(std::make_unique<Bench>()) {}

AsioUnitsBench::~AsioUnitsBench() = default;

void AsioUnitsBench::Start(unsigned units)
{
    machine_->Start();
    // A unit that fails to start ends Start through the fatal assertion: no null is stored and no
    // later unit starts.
    for (unsigned i = 0; i < units; ++i) {
        SysTest::TestUnit* unit = machine_->StartUnit();
        ASSERT_NE(unit, nullptr);
        machine_->units.push_back(unit);
    }
}

void AsioUnitsBench::Finish()
{
    machine_->Finish();
}

Sim::Process& AsioUnitsBench::Process64()
{
    return machine_->Process64();
}

Sim::Process& AsioUnitsBench::Process32()
{
    return machine_->Process32();
}

void AsioUnitsBench::RunFor(uint64_t duration100ns)
{
    machine_->Machine().RunFor(duration100ns);
}

bool AsioUnitsBench::Request(ULONG number, ULONG code, void* record, ULONG bytes)
{
    // The same record carries the request and the reply, both of the given size, sent from the
    // 64-bit process.
    return SysTest::DriverBench::UserIoctl(Process64(), number, code, record, bytes, bytes).ok != FALSE;
}

void AsioUnitsBench::ChangeSettings(const std::function<void(UnitSettingsBlock&)>& change)
{
    // Each unit's settings are read, edited by change, and written back; any refused request stops
    // the loop.
    for (SysTest::TestUnit* unit : machine_->units) {
        SettingsRequest request{};
        ASSERT_TRUE(Request(unit->number, IOCTL_SETTINGS_GET, &request, sizeof(request)));
        change(request.settings);
        ASSERT_TRUE(Request(unit->number, IOCTL_SETTINGS_SET, &request, sizeof(request)));
    }
    RunFor(200 * Sim::kMillisecond);
}

void AsioUnitsBench::StopUnit(unsigned index)
{
    // at() throws std::out_of_range for an index past the units started.
    machine_->StopUnit(machine_->units.at(index));
}

} // namespace AsioDriverTest
