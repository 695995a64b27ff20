// The adapter-common object's pool, as the platform's pool accounting sees it: allocated with
// port class's tag for its objects ("PcCr") while the unit runs, and gone with the unit.
#include "Platform/Nt/ExHost.h"
#include "Tests/Sys/PnpDriverFixture.h"

namespace SysTest {
namespace {

// "PcCr" as a pool dump shows it: the first character in the low byte.
constexpr ULONG kPortClassTag = ULONG('P') | ULONG('c') << 8 | ULONG('C') << 16 | ULONG('r') << 24;

class AdapterCommonPoolTest : public PnpDriverFixture
{
};

TEST_F(AdapterCommonPoolTest, TheAdapterCommonIsPortClassPoolWhileTheUnitRuns)
{
    // At full speed no filter is registered, so no miniport shares the tag.
    Sim::PnpDriverUnit& unit = StartUnit({Sim::TaloStationOptions::FullSpeed(), {}});
    ASSERT_NE(Adapter(unit), nullptr);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kPortClassTag).allocations, 1u);
    EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
    EXPECT_EQ(Platform::PoolOutstandingForTag(kPortClassTag).allocations, 0u);
}

} // namespace
} // namespace SysTest
