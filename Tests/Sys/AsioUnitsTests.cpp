// Sessions of two units on the running engines: started in slot order and armed on the master,
// both reach the running state, the later one caught up to the first one's ring position, and
// the published period moves on with both.
#include "Tests/Sys/AsioFixture.h"

#include <cstdlib>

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
};

TEST_F(AsioUnitsTest, TwoUnitsStartedInSlotOrderRunInStep)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    // After the unit's start, which loads the settings.
    SetActive(5, 0);
    RegisterBlock master = Registration(Process64(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &master));
    RegisterBlock other = Registration(Process64(), false);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &other, second));
    MapRings(Process64(), 256);
    MapRings(Process64(), 256, second);
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
    RunMs(7);
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0(second));
    RunMs(5);
    HANDLE periodEvent = NewEvent(Process64());
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), periodEvent));
    RunMs(300);

    AsioSession* first = Session();
    AsioSession* later = Session(second);
    ASSERT_EQ(kAsioRunning, first->state);
    ASSERT_EQ(kAsioRunning, later->state);
    // Both rings are where one clock puts them (within a transfer's rounding).
    ULONG time = first->syncFrameTime;
    LONG64 gap = (RingAt(first, time, 44100) - RingAt(later, time, 44100)) % 16384;
    gap = gap > 8192 ? gap - 16384 : gap < -8192 ? gap + 16384 : gap;
    EXPECT_LE(std::llabs(gap), 2) << "first " << first->syncDriverFrame << " at " << first->syncFrameTime
                                  << ", later " << later->syncDriverFrame << " at " << later->syncFrameTime;

    // The published period follows both units.
    ULONG before = Position().periodIndex;
    RunMs(40);
    ULONG after = Position().periodIndex;
    EXPECT_NE(before, after);
    ULONG lowest = std::min(first->stamp.index, later->stamp.index);
    ULONG highest = std::max(first->stamp.index, later->stamp.index);
    EXPECT_TRUE(after == lowest || after == highest) << after;

    for (TestUnit* unit : {unit_, second}) {
        EXPECT_EQ(STATUS_SUCCESS, Stop(0, unit));
    }
    EXPECT_EQ(STATUS_SUCCESS, Stop(1));
    EXPECT_FALSE(IsStreaming(Engine()));
    EXPECT_FALSE(IsStreaming(Engine(second)));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &other, second));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &master));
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
