// Sessions of two units on the running engines: started in slot order and armed on the master,
// both reach the running state, the later one caught up to the first one's ring position, and
// the published period moves on with both.
#include "Tests/Sys/AsioFixture.h"

#include <cstdlib>
#include <functional>

namespace SysTest {
namespace {

class AsioUnitsTest : public AsioFixture
{
protected:
    // Where a session's ring would be at frame time `time`, from its last clock sync.
    static LONG64 RingAt(AsioSession* session, ULONG time, ULONG rate)
    {
        LONG64 ms = (LONG)(time - session->syncFrameTime);
        return (LONG64)session->syncDriverFrame + ms * rate / 1000;
    }
    // Both sessions running, their rings where one clock puts them (within a transfer's
    // rounding).
    static void ExpectInStep(AsioSession* first, AsioSession* later)
    {
        ASSERT_EQ(kAsioRunning, first->state);
        ASSERT_EQ(kAsioRunning, later->state);
        ULONG time = first->syncFrameTime;
        LONG64 gap = (RingAt(first, time, 44100) - RingAt(later, time, 44100)) % 16384;
        gap = gap > 8192 ? gap - 16384 : gap < -8192 ? gap + 16384 : gap;
        EXPECT_LE(std::llabs(gap), 2)
            << "first " << first->syncDriverFrame << " at " << first->syncFrameTime << ", later "
            << later->syncDriverFrame << " at " << later->syncFrameTime;
    }
    // A session of this unit (the master) and a second one, started in slot order and armed;
    // the second unit.
    TestUnit* StartTwoUnitSession()
    {
        TestUnit* second = StartUnit();
        EXPECT_NE(nullptr, second);
        if (second != nullptr) {
            StartSession(second);
        }
        return second;
    }
    void StartSession(TestUnit* second)
    {
        // After the unit's start, which loads the settings.
        SetActive(5, 0);
        master_ = Registration(Process64(), true);
        ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &master_));
        other_ = Registration(Process64(), false);
        ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &other_, second));
        MapRings(Process64(), 256);
        MapRings(Process64(), 256, second);
        ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
        RunMs(7);
        ASSERT_EQ(STATUS_SUCCESS, StartUnit0(second));
        RunMs(5);
        HANDLE periodEvent = NewEvent(Process64());
        ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), periodEvent));
        RunMs(300);
    }
    void EndTwoUnitSession(TestUnit* second)
    {
        for (TestUnit* unit : {unit_, second}) {
            EXPECT_EQ(STATUS_SUCCESS, Stop(0, unit));
        }
        EXPECT_EQ(STATUS_SUCCESS, Stop(1));
        EXPECT_FALSE(IsStreaming(Engine()));
        EXPECT_FALSE(IsStreaming(Engine(second)));
        EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &other_, second));
        EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &master_));
    }

    RegisterBlock master_ = {};
    RegisterBlock other_ = {};
};

TEST_F(AsioUnitsTest, TwoUnitsStartedInSlotOrderRunInStep)
{
    TestUnit* second = StartTwoUnitSession();
    ASSERT_NE(nullptr, second);
    AsioSession* first = Session();
    AsioSession* later = Session(second);
    ExpectInStep(first, later);

    // The published period follows both units.
    ULONG before = Position().periodIndex;
    RunMs(40);
    ULONG after = Position().periodIndex;
    EXPECT_NE(before, after);
    ULONG lowest = std::min(first->stamp.index, later->stamp.index);
    ULONG highest = std::max(first->stamp.index, later->stamp.index);
    EXPECT_TRUE(after == lowest || after == highest) << after;
    EndTwoUnitSession(second);
}

// Whatever halts the second unit of a running session, its restart puts its rings back where
// the first unit's stand. Each halt is checked to have happened (the unit restarted), but for a
// sleep, whose wake starts both units again without a restart.
struct UnitHalt
{
    const char* name;
    std::function<void()> halt;
    bool restarts = true;
};

TEST_F(AsioUnitsTest, AUnitHaltedInATwoUnitSessionComesBackInStep)
{
    TestUnit* second = StartTwoUnitSession();
    ASSERT_NE(nullptr, second);
    ExpectInStep(Session(), Session(second));
    using Sim::Usb::FaultKind;
    auto fault = [this, second](UCHAR endpoint, FaultKind kind, ULONG value) {
        Controller().InjectFault(Port(second), endpoint, {kind, 1, value});
    };
    const UnitHalt halts[] = {
        {"a failed transfer", [&] { fault(Sim::kTaloCaptureEndpoint, FaultKind::TransferError, 0); }},
        {"a dropout", [&] { fault(Sim::kTaloCaptureEndpoint, FaultKind::ShortPacket, 24); }},
        {"a send the controller refuses", [&] { fault(Sim::kTaloPlaybackEndpoint, FaultKind::Refused, 0); }},
        {"the clock check", [&] { Station(second).ChangeRateByItself(48000); }},
        {"a sleep and wake",
         [&] {
             ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
             ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
         },
         false},
    };
    for (const UnitHalt& h : halts) {
        SCOPED_TRACE(h.name);
        LONG restarts = Read(&Engine(second)->restarts);
        h.halt();
        RunMs(1500);
        if (h.restarts) {
            EXPECT_GT(Read(&Engine(second)->restarts), restarts);
        }
        EXPECT_EQ(0, Read(&Engine(second)->halted));
        ExpectInStep(Session(), Session(second));
    }
    EndTwoUnitSession(second);
}

// The client frees its block while the session streams: the driver's pages stay locked, the
// session keeps counting periods into them, and the unmap releases them without a fault.
TEST_F(AsioUnitsTest, ABufferFreedWhileTheSessionRunsIsHarmless)
{
    SetActive(5, 0);
    ULONG bytes = SharedBytes(256, 4);
    UCHAR* block = SharedBlock(Process64(), bytes);
    ASSERT_EQ(STATUS_SUCCESS, Map(Process64(), block, bytes, 256, 16384));
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
    HANDLE periodEvent = NewEvent(Process64());
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), periodEvent));
    RunMs(50);
    ASSERT_EQ(kAsioRunning, Session()->state);
    FreeBlock(Process64(), block);
    ULONG before = Session()->stamp.index;
    RunMs(50);
    EXPECT_NE(before, Session()->stamp.index);
    EXPECT_EQ(STATUS_SUCCESS, Stop(0));
    EXPECT_EQ(STATUS_SUCCESS, Stop(1));
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    EXPECT_FALSE(IsStreaming(Engine()));
}

} // namespace
} // namespace SysTest
