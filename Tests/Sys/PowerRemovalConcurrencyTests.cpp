// A unit's power-up racing its removal, over seeds of the deterministic schedule. The device
// power request to D0 (what the power policy owner sends at a wake, which the system's wake does
// not wait for) runs on one thread, Plug and Play's removal of the unit on another. Whichever
// comes first, the unit's tick and workers end with it and nothing of it is left.
#include "Platform/Nt/Po.h"
#include "Sys/sysw10/PoolTags.h"
#include "Tests/Support/DriverBenchPnp.h"
#include "Tests/Support/SystemThreads.h"

#include <gtest/gtest.h>

#include <functional>

namespace SysTest {
namespace {

using Sim::Pnp::PnpManager;

class PowerRemovalConcurrencyTest : public ::testing::Test, public PnpDriverBench
{
protected:
    void TearDown() override
    {
        if (booted_) {
            Finish();
            booted_ = false;
        }
    }

    struct Side
    {
        std::function<void()> run;
    };
    static void Run(PVOID context)
    {
        static_cast<Side*>(context)->run();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    // A head start of `ms` (virtual) for the other side.
    static void Wait(uint64_t ms)
    {
        LARGE_INTEGER delay;
        delay.QuadPart = -LONGLONG(ms) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }

    static void PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    // A device set-power request to the unit's stack, as its power policy owner makes it; waits
    // for its completion.
    static void RequestPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        POWER_STATE power;
        power.DeviceState = state;
        ASSERT_EQ(STATUS_PENDING, PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, PowerDone, &done, nullptr));
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }

    bool booted_ = false;
};

struct Removal
{
    const char* name;
    std::function<void(PnpDriverBench&, Sim::PnpDriverUnit&)> remove;
};

TEST_F(PowerRemovalConcurrencyTest, APowerUpRacingTheRemovalLeavesNothingRunning)
{
    const Removal removals[] = {
        {"the removal", [](PnpDriverBench& bench,
                           Sim::PnpDriverUnit& unit) { EXPECT_EQ(STATUS_SUCCESS, bench.StopUnit(unit)); }},
    };
    for (const Removal& removal : removals) {
        for (uint64_t seed = 1; seed <= 9; ++seed) {
            SCOPED_TRACE(testing::Message() << removal.name << ", seed " << seed);
            Sim::PnpMachineOptions options;
            options.schedule = Sim::Schedule::Deterministic;
            options.seed = seed;
            Start(options);
            booted_ = true;
            Sim::PnpDriverUnit& unit = StartUnit();
            ASSERT_NE(nullptr, Adapter(unit));
            PDEVICE_OBJECT pdo = PnpManager::Pdo(*unit.unit);
            RequestPower(pdo, PowerDeviceD3);
            // Seed by seed: no head start, the removal's, the power-up's.
            uint64_t headStart = seed % 3;
            Side sides[] = {{[&] {
                                if (headStart == 1) {
                                    Wait(1);
                                }
                                RequestPower(pdo, PowerDeviceD0);
                            }},
                            {[&] {
                                if (headStart == 2) {
                                    Wait(1);
                                }
                                removal.remove(*this, unit);
                            }}};
            HANDLE threads[] = {TestSupport::StartSystemThread(Run, &sides[0]),
                                TestSupport::StartSystemThread(Run, &sides[1])};
            for (HANDLE thread : threads) {
                TestSupport::JoinSystemThread(thread);
            }
            // A tick left armed would fire into the freed unit; a worker left would still run.
            Machine().RunFor(20 * Sim::kMillisecond);
            EXPECT_EQ(0u, PoolCounts().count("VxAd"));
            EXPECT_TRUE(LiveThreads().empty());
            Finish();
            booted_ = false;
        }
    }
}

} // namespace
} // namespace SysTest
