// Sessions of two units on the running engines: started in slot order and armed on the master,
// both reach the running state, the later one caught up to the first one's ring position, and
// the published period moves on with both.
#include "Tests/Sys/AsioFixture.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace SysTest {
namespace {

class AsioUnitsTest : public AsioFixture
{
protected:
    // Both sessions running, their driver frames the same at a frame time where both had a clock
    // sync, within the frame by which two units' clocks may split a millisecond's frames
    // differently (once a rate change has moved one clock's phase).
    void ExpectInStep(AsioSession* first, AsioSession* later)
    {
        ASSERT_EQ(kAsioRunning, first->state);
        ASSERT_EQ(kAsioRunning, later->state);
        for (int ms = 0; ms < 20 && first->syncFrameTime != later->syncFrameTime; ++ms) {
            RunMs(1);
        }
        ASSERT_EQ(first->syncFrameTime, later->syncFrameTime);
        LONG ring = (LONG)first->ringFrames;
        LONG gap = ((LONG)later->syncDriverFrame - (LONG)first->syncDriverFrame + ring) % ring;
        gap = gap > ring / 2 ? gap - ring : gap;
        EXPECT_LE(std::abs(gap), 1) << "first " << first->syncDriverFrame << ", later "
                                    << later->syncDriverFrame << " at " << first->syncFrameTime;
    }
    // A session of this unit (the master) and a second one, started in slot order and armed;
    // the second unit.
    TestUnit* StartTwoUnitSession()
    {
        TestUnit* second = StartUnit();
        EXPECT_NE(nullptr, second);
        if (second != nullptr) {
            StartSession(second);
            RunMs(300);
        }
        return second;
    }
    void StartSession(TestUnit* second, ULONG armDelayMs = 5)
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
        RunMs(armDelayMs);
        HANDLE periodEvent = NewEvent(Process64());
        ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), periodEvent));
    }
    // Runs until the later session, out of the running state or lowered from it, enters it; it
    // must take the driver frame that the first session counted at that frame time.
    void ExpectEntryOnTheFirstsFrame(AsioSession* first, AsioSession* later)
    {
        std::map<ULONG, ULONG> frames; // the first session's driver frame at each clock sync
        bool left = Read(&later->state) != kAsioRunning;
        bool entered = false;
        ULONG at = 0;
        ULONG position = 0;
        for (int ms = 0; ms < 1500 && !(entered && frames.count(at) != 0); ++ms) {
            RunMs(1);
            frames[ULONG(first->syncFrameTime)] = first->syncDriverFrame;
            bool running = Read(&later->state) == kAsioRunning;
            if (!left) {
                left = !running;
            } else if (!entered && running) {
                entered = true;
                at = later->syncFrameTime;
                position = later->syncDriverFrame;
            }
        }
        ASSERT_TRUE(entered);
        ASSERT_EQ(1u, frames.count(at)) << "no clock sync of the first unit at " << at;
        EXPECT_EQ(frames[at], position) << "at frame time " << at;
    }
    // Runs until both sessions have entered the running state at the start; the one that entered
    // later must have caught up to the driver frame that the other counted at that frame time.
    // The later one's index (0 or 1), or -1 when both entered at the same frame time.
    int ExpectLaterStartOnTheFirstsFrame(AsioSession* a, AsioSession* b)
    {
        AsioSession* sessions[2] = {a, b};
        std::map<ULONG, ULONG> frames[2]; // each session's driver frame at its clock syncs
        bool entered[2] = {false, false};
        ULONG at[2] = {0, 0};
        ULONG position[2] = {0, 0};
        for (int ms = 0; ms < 1500; ++ms) {
            RunMs(1);
            for (int i = 0; i < 2; ++i) {
                if (Read(&sessions[i]->state) != kAsioRunning) {
                    continue;
                }
                frames[i][ULONG(sessions[i]->syncFrameTime)] = sessions[i]->syncDriverFrame;
                if (!entered[i]) {
                    entered[i] = true;
                    at[i] = sessions[i]->syncFrameTime;
                    position[i] = sessions[i]->syncDriverFrame;
                }
            }
            // Done once the one that entered first has a clock sync at the other's entry.
            if (entered[0] && entered[1] && frames[0].count(at[1]) + frames[1].count(at[0]) != 0) {
                break;
            }
        }
        EXPECT_TRUE(entered[0] && entered[1]);
        if (!entered[0] || !entered[1] || at[0] == at[1]) {
            return -1;
        }
        int later = (LONG)(at[1] - at[0]) > 0 ? 1 : 0;
        EXPECT_EQ(1u, frames[1 - later].count(at[later]))
            << "no clock sync of the first unit at " << at[later];
        EXPECT_EQ(frames[1 - later][at[later]], position[later])
            << "unit " << later << " entered " << (at[later] - at[1 - later]) << " ms after the start";
        return later;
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

// At every rate the later unit enters the running state on the first unit's driver frame at
// that frame time, to the frame: at the start (caught up) and after each halt (resynchronised).
// At 44100 and 88200 Hz a 3 ms transfer holds no whole number of frames per millisecond (132 or
// 133 at 44100 Hz): a resync counted on from the start of the running unit's last transfer,
// which that unit had already counted, came out a frame short.
class AsioUnitsRateTest : public AsioUnitsTest, public ::testing::WithParamInterface<ULONG>
{
};

TEST_P(AsioUnitsRateTest, AResynchronisedUnitTakesTheRunningUnitsFrame)
{
    RateRequest rate = {0, GetParam(), 1};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate)));
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    StartSession(second);
    AsioSession* first = Session();
    AsioSession* later = Session(second);
    {
        SCOPED_TRACE("the start");
        ExpectLaterStartOnTheFirstsFrame(first, later);
    }
    using Sim::Usb::FaultKind;
    struct Halt
    {
        const char* name;
        UCHAR endpoint;
        Sim::Usb::Fault fault;
    };
    const Halt halts[] = {
        {"a failed transfer", Sim::kTaloCaptureEndpoint, {FaultKind::TransferError, 1, 0}},
        {"a dropout", Sim::kTaloCaptureEndpoint, {FaultKind::ShortPacket, 1, 24}},
        {"a send the controller refuses", Sim::kTaloPlaybackEndpoint, {FaultKind::Refused, 1, 0}},
    };
    // Each halt twice, a millisecond later each round, so that the restarts meet a millisecond's
    // frames at several points of their pattern.
    for (int round = 0; round < 6; ++round) {
        const Halt& halt = halts[round % 3];
        SCOPED_TRACE(std::string(halt.name) + ", round " + std::to_string(round));
        RunMs(round);
        Controller().InjectFault(Port(second), halt.endpoint, halt.fault);
        ExpectEntryOnTheFirstsFrame(first, later);
        EXPECT_EQ(0, Read(&Engine(second)->halted));
    }
    EndTwoUnitSession(second);
}

// At the start the unit that enters the running state a transfer after the other catches up to
// the other's driver frame, to the frame, whichever unit that is. Counted from the milliseconds
// since the start, a 3 ms transfer's 132 frames at 44100 Hz fell a frame short where the first
// unit had counted 133. Started ten times, armed 3 ms later each time, so that the starts meet
// a millisecond's frames at several points of their pattern and either unit comes second.
TEST_P(AsioUnitsRateTest, ALaterUnitStartsOnTheFirstUnitsFrame)
{
    RateRequest rate = {0, GetParam(), 1};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate)));
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    int later[2] = {0, 0};
    for (ULONG delay = 20; delay < 50; delay += 3) {
        SCOPED_TRACE("armed " + std::to_string(delay) + " ms after the starts");
        StartSession(second, delay);
        int unit = ExpectLaterStartOnTheFirstsFrame(Session(), Session(second));
        if (unit >= 0) {
            later[unit] += 1;
        }
        EndTwoUnitSession(second);
    }
    EXPECT_GT(later[0], 0);
    EXPECT_GT(later[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, AsioUnitsRateTest, ::testing::Values(44100u, 48000u, 88200u, 96000u),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return std::to_string(info.param) + "Hz";
                         });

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
