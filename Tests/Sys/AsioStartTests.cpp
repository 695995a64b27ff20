// How a unit's ASIO session starts, in the kernel driver: a master that registers does not
// inherit status flags raised before it existed; the session holds the unit's 1 ms timer
// resolution from the map request on, so that the clock its periods are stamped with ticks finely
// by the start; the start places the input ring's write side one input lead ahead, once; and a
// period boundary is never stamped before the session's previous stamp.
#include "Sys/sysw10/UnitHandlers.h"
#include "Tests/Sys/AsioFixture.h"

namespace SysTest {
namespace {

class AsioStartTest : public AsioFixture
{
protected:
    ULONG Status()
    {
        ValueBlock block = {0, 0xAAAA};
        EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_STATUS, &block, sizeof(block)));
        return block.value;
    }
    NTSTATUS StoreSessionRate(ULONG rate)
    {
        RateRequest request = {0, rate, 1};
        return Kernel(IOCTL_ASIO_SET_SAMPLE_RATE, &request, sizeof(request));
    }
};

// A settings write (the panel applying its settings) and a stored session rate before any client
// registered leave nothing for the master that registers later; what is raised after its
// registration reaches it.
TEST_F(AsioStartTest, AMasterDoesNotInheritStatusRaisedBeforeItRegistered)
{
    AsioSettingsChanged(&unit_->adapter->usbDevice);
    ASSERT_EQ(STATUS_SUCCESS, StoreSessionRate(48000));
    RegisterBlock master = Registration(Process64(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &master));
    EXPECT_EQ(0u, Status());
    AsioSettingsChanged(&unit_->adapter->usbDevice);
    EXPECT_EQ(kAsioStatusSettingsChanged, Status());
    ASSERT_EQ(STATUS_SUCCESS, StoreSessionRate(44100));
    EXPECT_EQ(kAsioStatusRateChanged, Status());
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &master));
}

// The map request takes the 1 ms resolution (the unit's one system request, however often the
// client maps), the unmap gives it back; the engine's own use while nodes are attached comes on
// top of it, so the resolution stays through a stop.
TEST_F(AsioStartTest, AMappedBufferHoldsTheTimerResolution)
{
    SetActive(5, 0);
    ULONG before = Platform::TimerResolutionRequests();
    MapRings(Process64(), 256);
    EXPECT_EQ(before + 1, Platform::TimerResolutionRequests());
    MapRings(Process64(), 128); // a second map replaces the first
    EXPECT_EQ(before + 1, Platform::TimerResolutionRequests());
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
    EXPECT_EQ(before + 1, Platform::TimerResolutionRequests());
    ASSERT_EQ(STATUS_SUCCESS, Stop(0));
    EXPECT_EQ(before + 1, Platform::TimerResolutionRequests());
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    EXPECT_EQ(before, Platform::TimerResolutionRequests());
    // A refused map leaves no hold behind.
    UCHAR* block = SharedBlock(Process64(), 64);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Map(Process64(), block, 64, 256, 64 * 256));
    EXPECT_EQ(before, Platform::TimerResolutionRequests());
}

// After the attach the input ring's write side stands one input lead ahead of the client's read
// side (the first period completes periodFrames - inputLead frames later), in both modes; the
// session was set up once, not again after the engine started.
TEST_F(AsioStartTest, TheStartPlacesTheInputWriteSideOneLeadAhead)
{
    for (ULONG lowLatency : {0u, 1u}) {
        SCOPED_TRACE(lowLatency != 0 ? "low-latency mode" : "normal mode");
        SetActive(5, lowLatency);
        MapRings(Process64(), 256);
        ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
        AsioSession* session = Session();
        EXPECT_EQ(session->inputLead * 4,
                  HeaderField(session, offsetof(SharedBufferHeader, inputRing.writeOffset)));
        EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, inputRing.readOffset)));
        ASSERT_EQ(STATUS_SUCCESS, Stop(0));
        ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    }
}

// A transfer that carries many frames past the first boundary (a large input lead, or a large
// transfer) is no reason to stamp that boundary before the session started; later boundaries are
// never stamped before earlier ones either.
TEST_F(AsioStartTest, ABoundaryIsNeverStampedBeforeThePreviousStamp)
{
    SetActive(5, 0);
    MapRings(Process64(), 256);
    AsioSession* session = Session();
    InterlockedExchange(&session->state, kAsioRunning);
    Machine().RunFor(50 * Sim::kMillisecond);
    SessionStart(session);
    ULONG start = session->stamp.timeMs;
    // 40 ms of frames in one advance: the first boundary lies about 35 ms back.
    session->SessionAdvance(40 * 48);
    EXPECT_EQ(1u + (40 * 48 + session->inputLead - 256) / 256, session->stamp.index);
    EXPECT_EQ(start, session->stamp.timeMs);
    ULONG last = session->stamp.timeMs;
    for (int i = 0; i < 200; ++i) {
        Machine().RunFor(Sim::kMillisecond);
        session->SessionAdvance(i % 3 == 0 ? 300 : 40);
        EXPECT_GE((LONG)(session->stamp.timeMs - last), 0) << "advance " << i;
        last = session->stamp.timeMs;
    }
    InterlockedExchange(&session->state, kAsioDetached);
}

} // namespace
} // namespace SysTest
