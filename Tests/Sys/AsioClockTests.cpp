// The ASIO session's clock on a mapped shared buffer, called as its clock node calls it: the
// first period after periodFrames - inputLead frames, then one every period, the index wrapping
// at 64 whatever the transfer size; the client's stop acknowledged at the next clock sync, with
// the period event set on every advance; the rings restarted once both sides stopped; a joining
// unit's catch-up; and the published stamp that waits until every running unit completed the
// same period.
#include "Tests/Sys/AsioFixture.h"

namespace SysTest {
namespace {

class AsioClockTest : public AsioFixture
{
protected:
    // A mapped session in state 4 with its clock started.
    AsioSession* Running(ULONG periodFrames)
    {
        MapRings(Process64(), periodFrames);
        AsioSession* session = Session();
        InterlockedExchange(&session->state, kAsioRunning);
        SessionStart(session);
        return session;
    }
    static ULONG DriverPeriod(AsioSession* session)
    {
        return HeaderField(session, offsetof(SharedBufferHeader, driverPeriod));
    }
    bool Signalled(HANDLE event)
    {
        Sim::ProcessScope scope(Process64());
        return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    }
};

// Whatever the frames per transfer, period k completes at the first advance that brings the
// frames to k x 256 - inputLead, through three passes of the 16384-frame ring; a transfer of
// several periods completes each of them.
TEST_F(AsioClockTest, PeriodsCompleteEveryPeriodAfterTheInputLeadAndWrapAt64)
{
    SetActive(5, 0);
    for (ULONG step : {1u, 4u, 132u, 133u, 256u, 300u, 1000u}) {
        AsioSession* session = Running(256);
        ULONG lead = session->inputLead;
        ASSERT_GT(lead, 0u);
        ASSERT_LT(lead, 256u);
        EXPECT_EQ(lead * 4, HeaderField(session, offsetof(SharedBufferHeader, inputRing.writeOffset)));
        ULONG64 total = 0;
        ULONG wraps = 0;
        ULONG last = 0;
        while (total < 3 * 16384) {
            session->SessionAdvance(step);
            total += step;
            ULONG expected = (ULONG)(((total + lead) / 256) % 64);
            ASSERT_EQ(expected, DriverPeriod(session)) << "step " << step << " after " << total;
            wraps += expected < last ? 1 : 0;
            last = expected;
        }
        EXPECT_GE(wraps, 2u) << step;
        EXPECT_EQ((ULONG)(total % 16384), HeaderField(session, offsetof(SharedBufferHeader, driverFrame)));
        EXPECT_EQ(DriverPeriod(session), session->stamp.index);
    }
}

TEST_F(AsioClockTest, TheFirstPeriodTakesPeriodFramesLessTheInputLead)
{
    SetActive(5, 0);
    AsioSession* session = Running(256);
    ULONG lead = session->inputLead;
    session->SessionAdvance(256 - lead - 1);
    EXPECT_EQ(0u, DriverPeriod(session));
    session->SessionAdvance(1);
    EXPECT_EQ(1u, DriverPeriod(session));
    session->SessionAdvance(255);
    EXPECT_EQ(1u, DriverPeriod(session));
    session->SessionAdvance(1);
    EXPECT_EQ(2u, DriverPeriod(session));
    // Outside low-latency mode the driver reads the output ring as it goes.
    EXPECT_EQ(2 * 256 - lead, HeaderField(session, offsetof(SharedBufferHeader, outputRing.readOffset)) / 4);
}

TEST_F(AsioClockTest, NothingAdvancesOutsideTheRunningState)
{
    SetActive(5, 0);
    AsioSession* session = Running(256);
    InterlockedExchange(&session->state, kAsioWaiting);
    session->SessionAdvance(5000);
    EXPECT_EQ(0u, DriverPeriod(session));
    EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, driverFrame)));
}

TEST_F(AsioClockTest, TheClientsStopIsAnsweredAtTheNextClockSyncAndBothStopsRestartTheRings)
{
    SetActive(5, 0);
    HANDLE periodEvent = NewEvent(Process64());
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), periodEvent));
    AsioSession* session = Running(256);
    session->SessionAdvance(1000);
    EXPECT_TRUE(Signalled(periodEvent));
    ULONG frame = HeaderField(session, offsetof(SharedBufferHeader, driverFrame));

    SetHeaderField(session, offsetof(SharedBufferHeader, clientStopped), 1);
    EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, driverStopped)));
    session->SessionClockSync(100);
    EXPECT_EQ(1u, HeaderField(session, offsetof(SharedBufferHeader, driverStopped)));
    EXPECT_EQ(kAsioRunning, session->state);
    // While stopped nothing moves, but every advance sets the period event.
    for (int i = 0; i < 3; ++i) {
        session->SessionAdvance(10);
        EXPECT_TRUE(Signalled(periodEvent));
        EXPECT_EQ(frame, HeaderField(session, offsetof(SharedBufferHeader, driverFrame)));
    }
    // Both stopped: the next sync resets the rings and runs again from the start.
    session->SessionClockSync(101);
    EXPECT_EQ(kAsioRunning, session->state);
    EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, driverStopped)));
    EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, clientStopped)));
    EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, driverFrame)));
    EXPECT_EQ(0u, DriverPeriod(session));
    EXPECT_EQ(105u, session->targetFrame);
    session->SessionAdvance(256 - session->inputLead);
    EXPECT_EQ(1u, DriverPeriod(session));
    Stop(1);
}

// A unit that joins running units catches up by the frames of the milliseconds since they
// started: the driver's sides of both rings move with its frame, the client's sides stay where
// the other units' are (in low-latency mode too), the period index is the one the other units
// have, and the next period completes at the next boundary, also when the frames bring the
// counter to or past the ring's end.
TEST_F(AsioClockTest, ACatchUpMovesTheDriversSidesAndKeepsCountingPeriods)
{
    struct Case
    {
        const char* name;
        bool lowLatency;
        ULONG frames; // added to the ring less the input lead when above it ("lead + n")
        bool fromRingEnd;
    };
    const Case cases[] = {
        {"a transfer", false, 441, false},
        {"a transfer in low-latency mode", true, 441, false},
        {"several rings and a transfer", false, 3 * 16384 + 441, false},
        {"to the ring's end", false, 0, true},
        {"past the ring's end", false, 10, true},
        {"past the ring's end in low-latency mode", true, 300, true},
    };
    constexpr ULONG kRingBytes = 16384 * 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetActive(5, c.lowLatency ? 1 : 0);
        AsioSession* session = Running(256);
        session->nodeBank = c.lowLatency ? 1 : 0;
        ULONG lead = session->inputLead;
        ULONG frames = c.fromRingEnd ? 16384 - lead + c.frames : c.frames;
        // The client's own sides, as its first period left them, and the ring sizes it fills in.
        SetHeaderField(session, offsetof(SharedBufferHeader, inputRing.ringBytes), kRingBytes);
        SetHeaderField(session, offsetof(SharedBufferHeader, outputRing.ringBytes), kRingBytes);
        SetHeaderField(session, offsetof(SharedBufferHeader, outputRing.writeOffset), 1000 * 4);
        SetHeaderField(session, offsetof(SharedBufferHeader, inputRing.readOffset), 256 * 4);
        SessionCatchUp(session, frames);

        ULONG frame = frames % 16384;
        ULONG counter = (lead + frame) % 16384;
        EXPECT_EQ(frame, HeaderField(session, offsetof(SharedBufferHeader, driverFrame)));
        EXPECT_EQ(counter / 256, DriverPeriod(session));
        EXPECT_EQ(counter / 256, session->stamp.index);
        EXPECT_EQ(0u, HeaderField(session, offsetof(SharedBufferHeader, clientPeriod)));
        EXPECT_EQ(frame * 4, HeaderField(session, offsetof(SharedBufferHeader, outputRing.readOffset)));
        EXPECT_EQ((lead + frame) * 4 % kRingBytes,
                  HeaderField(session, offsetof(SharedBufferHeader, inputRing.writeOffset)));
        EXPECT_EQ(1000u * 4, HeaderField(session, offsetof(SharedBufferHeader, outputRing.writeOffset)));
        EXPECT_EQ(256u * 4, HeaderField(session, offsetof(SharedBufferHeader, inputRing.readOffset)));

        ULONG toBoundary = 256 - counter % 256;
        if (toBoundary > 1) {
            session->SessionAdvance(toBoundary - 1);
            EXPECT_EQ(counter / 256, DriverPeriod(session));
        }
        session->SessionAdvance(1);
        EXPECT_EQ((counter / 256 + 1) % 64, DriverPeriod(session));
        session->SessionAdvance(256);
        EXPECT_EQ((counter / 256 + 2) % 64, DriverPeriod(session));
    }
}

// The published stamp changes only when every running unit reports the same index; the period
// event is set by each unit's period.
TEST_F(AsioClockTest, ThePublishedStampWaitsForEveryRunningUnit)
{
    struct Fake
    {
        PeriodStamp stamp;
        KSPIN_LOCK stampLock;
        volatile ULONG frame;
        volatile ULONG time;
        volatile LONG state;
        ClientTableEntry entry;
    };
    Fake units[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        units[i].state = i < 2 ? kAsioRunning : kAsioAttached;
        KeInitializeSpinLock(&units[i].stampLock);
        units[i].entry = {RingPositionService, Session(),       &units[i].stamp,
                          &units[i].stampLock, &units[i].frame, &units[i].time,
                          &units[i].state,     &units[i].frame, &units[i].time};
    }
    KIRQL oldIrql = AcquireAsioClients();
    for (ULONG i = 0; i < 3; ++i) {
        ClientStateService(&g_AsioClients, CLIENTS_SET_ACCESSOR, 4 + i, (ULONG_PTR)ClientAccessor, nullptr,
                           (ULONG_PTR)&units[i].entry);
    }
    ReleaseAsioClients(oldIrql);
    auto publish = [&](ULONG unit, ULONG index) {
        units[unit].stamp = {index, 1000 + index};
        KIRQL irql = AcquireAsioClients();
        ClientStateService(&g_AsioClients, CLIENTS_PUBLISH_STAMP, 0, (ULONG_PTR)&units[unit].stamp, nullptr,
                           0);
        ReleaseAsioClients(irql);
    };
    EXPECT_EQ(0u, Position().periodIndex);
    publish(0, 1);
    EXPECT_EQ(0u, Position().periodIndex);
    // The unit that is not running does not hold it back.
    publish(1, 1);
    EXPECT_EQ(1u, Position().periodIndex);
    publish(1, 2);
    EXPECT_EQ(1u, Position().periodIndex);
    publish(0, 2);
    PositionBlock position = Position(50000);
    EXPECT_EQ(2u, position.periodIndex);
    // The boundary time comes back in the client's clock.
    EXPECT_EQ(1002u + 50000u - (ULONG)(KeQueryInterruptTime() / 10000), position.periodTimeMs);
    oldIrql = AcquireAsioClients();
    for (ULONG i = 0; i < 3; ++i) {
        ClientStateService(&g_AsioClients, CLIENTS_SET_ACCESSOR, 4 + i, 0, nullptr, 0);
    }
    ReleaseAsioClients(oldIrql);
}

} // namespace
} // namespace SysTest
