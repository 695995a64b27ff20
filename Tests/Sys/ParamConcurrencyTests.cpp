// The device-parameter block against what Windows does not serialise with a control request: a
// power change that sends messages of its own, and a Plug and Play stop. A user process sends its
// requests on a thread of its own while the machine wakes or the unit is removed; each race runs
// over seeds of the deterministic schedule and, in the concurrency suites, in the parallel
// schedule and under ThreadSanitizer.
#include "Platform/Nt/KeTimerHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/DeviceParams.h"
#include "Tests/Sys/ParamTestSupport.h"
#include "Tests/Sys/RaceFixture.h"

namespace SysTest {
namespace {

// One parameter request of the process, on the caller's thread.
UserResult Request(Sim::Process& process, ULONG command, ULONG p1 = 0, ULONG64 object = 0)
{
    DeviceParamStateReply reply = {};
    reply.request.command = command;
    reply.request.param1 = p1;
    reply.request.object = object;
    return PnpDriverBench::UserIoctl(process, 1, IOCTL_PARAM_REQUEST, &reply, kParamRequestBytes,
                                     kParamRequestBytes);
}

// ---- Messages of two senders ----

// A panel sends whole-block writes and dump requests while the machine wakes, and the unit's D0
// sends its own dump request and metering switch at the same moment: every message reaches the
// unit whole.
class ParamWakeRace : public RaceFixture
{
protected:
    static DWORD WINAPI Panel(LPVOID context)
    {
        auto* test = static_cast<ParamWakeRace*>(context);
        for (int i = 0; i < 12; ++i) {
            Request(test->Process64(), i % 2 == 0 ? PARAM_WRITE_ALL : PARAM_REQUEST_DUMP);
        }
        return 0;
    }

    // Sleeps, then wakes while the panel sends; answers what the unit rejected (messages, and
    // bytes outside any message) in the meantime.
    uint64_t WakeWhilePanelSends()
    {
        EXPECT_EQ(Manager().Sleep(), STATUS_SUCCESS);
        Machine().RunFor(50 * kMs);
        Sim::ParamCounters before = unit_->memory->Counters();
        OnTwoThreads(Panel, this, [this] { EXPECT_EQ(Manager().Wake(), STATUS_SUCCESS); });
        Machine().RunFor(100 * kMs);
        Sim::ParamCounters after = unit_->memory->Counters();
        EXPECT_GT(after.answered, before.answered); // the wake's dump request at least
        return after.RejectedTotal() - before.RejectedTotal() + after.strayBytes - before.strayBytes;
    }
};

TEST_F(ParamWakeRace, MessagesOfTheWakeAndOfARequestLeaveWhole)
{
    Sweep(2, 0, 1, [this](int) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(WakeWhilePanelSends(), 0u) << "round " << round << ": a message reached the unit torn";
        }
    });
}

using ParamWakeConcurrency = ParamWakeRace;

TEST_F(ParamWakeConcurrency, MessagesOfTheWakeAndOfARequestLeaveWhole)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    Plug();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(WakeWhilePanelSends(), 0u) << "round " << round;
    }
}

// ---- The peak stream against the unit's stop ----

// A client switches the peak stream on while Plug and Play removes the unit, with a handle on the
// control device kept open (so the unit's objects outlive the removal), and sends one more
// message. Whichever comes first, after the removal the engine runs no peak stream and keeps no
// event, the unit holds no 1 ms timer resolution, and the client's event is referenced by nobody.
class ParamStopRace : public RaceFixture
{
protected:
    struct Client
    {
        ParamStopRace* test = nullptr;
        int yields = 0;
        HANDLE event = nullptr;
    };

    static DWORD WINAPI SwitchOn(LPVOID context)
    {
        auto* client = static_cast<Client*>(context);
        Yield(client->yields);
        Request(client->test->Process64(), PARAM_SET_PEAK_STREAM, 1, (ULONG64)(ULONG_PTR)client->event);
        Request(client->test->Process64(), PARAM_REQUEST_DUMP);
        return 0;
    }

    void SwitchOnWhileRemoved(int yields)
    {
        Client client;
        client.test = this;
        client.yields = yields;
        HANDLE kept = OpenUnit(Process64(), 1);
        {
            Sim::ProcessScope scope(Process64());
            client.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }
        LONG_PTR baseline = EventReferences(Process64(), client.event);
        NTSTATUS removal = STATUS_PENDING;
        OnTwoThreads(SwitchOn, &client, [&] { removal = StopUnit(*unit_); });
        if (removal == STATUS_DEVICE_BUSY) {
            // The peak stream ran before the query and keeps the unit in use: off, and removed.
            EXPECT_TRUE(Request(Process64(), PARAM_SET_PEAK_STREAM, 0).ok);
            removal = StopUnit(*unit_);
        }
        EXPECT_EQ(removal, STATUS_SUCCESS);
        Machine().RunFor(20 * kMs);
        StreamEngine* engine = &adapter_->usbDevice.engine;
        EXPECT_EQ(engine->mixer.peakStreamCount, 0u) << "the peak stream stayed on after the stop";
        EXPECT_EQ(engine->mixer.peakEvent, nullptr);
        EXPECT_EQ(Platform::TimerResolutionRequests(), 0u);
        EXPECT_EQ(adapter_->usbDevice.paramBlock.peakStreamEvent, nullptr);
        EXPECT_EQ(EventReferences(Process64(), client.event), baseline)
            << "the stopped unit still references the event";
        CloseUnit(Process64(), kept);
        Sim::ProcessScope scope(Process64());
        CloseHandle(client.event);
    }
};

// The request lands a little later in each round, so that the rounds sweep the stop's few
// scheduling points between its switch-off and its clearing of the block's links.
TEST_F(ParamStopRace, APeakStreamSwitchedOnDuringTheStopEndsWithIt)
{
    Sweep(2, 25, 39, [this](int yields) { SwitchOnWhileRemoved(yields); });
}

using ParamStopConcurrency = ParamStopRace;

TEST_F(ParamStopConcurrency, APeakStreamSwitchedOnDuringTheStopEndsWithIt)
{
    Boot(Sim::DefaultSchedule(), Sim::DefaultSeed());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Plug();
        SwitchOnWhileRemoved(0);
    }
}

} // namespace
} // namespace SysTest
