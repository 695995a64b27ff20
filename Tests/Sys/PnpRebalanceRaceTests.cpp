// A handle opened on the first of four units while Plug and Play rebalances it. Opened before the
// query-stop, it refuses the stop (every other number is taken); opened between the query and
// the stop, it is refused; opened after the new start, it takes the new object. Whichever comes
// first, the unit is never left inert.
#include "Tests/Sys/RaceFixture.h"

#include <vector>

namespace SysTest {
namespace {

class PnpRebalanceRace : public RaceFixture
{
protected:
    struct Opener
    {
        int yields = 0;
        bool opened = false;
    };

    // Opens unit 1 after `yields` scheduling points and keeps the handle past the rebalance's
    // stop and start, as a client would.
    static DWORD WINAPI Open(LPVOID context)
    {
        auto* opener = static_cast<Opener*>(context);
        Yield(opener->yields);
        HANDLE handle = DriverBench::OpenUnit(1);
        opener->opened = handle != INVALID_HANDLE_VALUE;
        Yield(kHeld);
        if (opener->opened) {
            CloseHandle(handle);
        }
        return 0;
    }

    void StartFour()
    {
        units_.clear();
        for (int i = 0; i < 4; ++i) {
            units_.push_back(&StartUnit());
            ASSERT_NE(Adapter(*units_.back()), nullptr);
        }
        Machine().RunFor(20 * kMs);
    }

    static constexpr int kHeld = 200;
    std::vector<Sim::PnpDriverUnit*> units_;

    // One round: the open after `yields` scheduling points against the rebalance.
    void Round(int yields)
    {
        Opener opener;
        opener.yields = yields;
        NTSTATUS status = STATUS_PENDING;
        OnTwoThreads(Open, &opener, [&] { status = Manager().Rebalance(*units_[0]->unit); });
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY) << std::hex << status;
        AdapterObject* adapter = Adapter(*units_[0]);
        ASSERT_NE(adapter, nullptr) << "the rebalance left the unit inert";
        EXPECT_EQ(adapter->unitIndex, 0u);
        EXPECT_TRUE(adapter->controlLinkCreated);
        ++(status == STATUS_SUCCESS ? rebalanced_ : refused_);
    }

    int rebalanced_ = 0;
    int refused_ = 0;
};

// The open lands a little later in each round, so that the rounds sweep the query-stop, the
// stop and the start.
TEST_F(PnpRebalanceRace, AHandleOpenedDuringTheRebalanceNeverLeavesTheUnitInert)
{
    uint64_t firstSeed = FirstRaceSeed();
    for (uint64_t seed = firstSeed; seed < firstSeed + 2; ++seed) {
        Boot(Sim::Schedule::Deterministic, seed);
        StartFour();
        for (int yields = 0; yields < 40; yields += 2) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", yields " << yields);
            Round(yields);
            if (HasFatalFailure()) {
                return;
            }
        }
        Shutdown();
    }
    // Both outcomes came up: the rounds met the stop on either side of the open.
    EXPECT_GT(rebalanced_, 0);
    EXPECT_GT(refused_, 0);
}

using PnpRebalanceConcurrency = PnpRebalanceRace;

TEST_F(PnpRebalanceConcurrency, AHandleOpenedDuringTheRebalanceNeverLeavesTheUnitInert)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    StartFour();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Round(round * 4);
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace SysTest
