// What a process leaves on a unit's control device when it ends, and who may end a registration:
// a process that ends at any point of a host's life (mapped, registered, streaming; with and
// without a watched thread; while another request holds the unit) leaves no page locked and the
// unit free for the next host; a registration is ended only by its own file or process; an event
// the caller may only wait on is never one the driver sets.
#include "Tests/Sys/AsioFixture.h"

#include "Platform/Nt/ObHost.h"
#include "Shared/ControlRecords.h"
#include "Tests/Support/SystemThreads.h"
#include "Tests/Support/Verifier.h"

namespace SysTest {
namespace {

DWORD WINAPI WaitForEver(LPVOID context)
{
    WaitForSingleObject(static_cast<HANDLE>(context), INFINITE);
    return 0;
}

class ProcessEndTest : public AsioFixture
{
protected:
    HANDLE StreamingThread(Sim::Process& process)
    {
        Sim::ProcessScope scope(process);
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return CreateThread(nullptr, 0, WaitForEver, never, 0, nullptr);
    }

    // Kills the process (its threads first) and expects no verifier report from its rundown.
    void Kill(Sim::Process& process)
    {
        // Its rundown closes its handles.
        for (auto it = handles_.begin(); it != handles_.end();) {
            it = it->first.first == &process ? handles_.erase(it) : std::next(it);
        }
        Platform::VerifierThrowScope scope;
        try {
            process.Terminate(1);
        } catch (const Platform::VerifierFailure& failure) {
            ADD_FAILURE() << failure.what();
        }
        EXPECT_TRUE(scope.OtherThreadReports().empty());
        EXPECT_TRUE(process.HasEnded());
    }

    // The unit holds nothing of a client, and a host from a fresh process gets it.
    void ExpectUnitFree(const char* name)
    {
        AsioSession* session = Session();
        EXPECT_EQ(nullptr, session->mdl);
        EXPECT_EQ(nullptr, session->header);
        EXPECT_FALSE(session->Attached());
        EXPECT_EQ(nullptr, session->unitEvent);
        EXPECT_EQ(0, session->watcherRunning);
        EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
        EXPECT_EQ(nullptr, g_AsioClients.periodEvent);
        Sim::Process& next = Machine().CreateProcess(name, false);
        RegisterBlock block = Registration(next, true);
        EXPECT_EQ(STATUS_SUCCESS, Register(next, &block)) << "the next host registers as master";
        MapRings(next, 256);
        EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
        EXPECT_EQ(STATUS_SUCCESS, Unregister(next, &block));
    }

    // A notification registration of the unit's parameter block; the reply's result and object.
    DeviceParamRequest ParamRegistration(Sim::Process& process, ULONG command, ULONG64 object)
    {
        DeviceParamRequest request = {};
        request.command = command;
        request.object = object;
        Send(process, IOCTL_PARAM_REQUEST, &request, sizeof(request));
        return request;
    }
};

// The process ends at each point of a host's life. Its handle's cleanup releases the mapping, the
// registration and the session before the rundown looks for locked pages (before, it reported
// PROCESS_HAS_LOCKED_PAGES unless a watched thread had cleaned up first, and a master registered
// without a thread refused every later host).
TEST_F(ProcessEndTest, AProcessEndingAtEachPointOfAHostsLifeLeavesNothingBehind)
{
    SetActive(5, 0);
    struct Case
    {
        const char* what;
        bool registers;
        bool thread;
        bool maps;
        bool streams;
    };
    const Case cases[] = {
        {"mapped, never registered", false, false, true, false},
        {"registered as master without a thread", true, false, false, false},
        {"registered without a thread, mapped", true, false, true, false},
        {"registered without a thread, streaming", true, false, true, true},
        {"registered with a thread, mapped", true, true, true, false},
        {"registered with a thread, streaming", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::Process& host = Machine().CreateProcess("host.exe", false);
        if (c.registers) {
            RegisterBlock block = Registration(host, true, c.thread ? StreamingThread(host) : nullptr);
            ASSERT_EQ(STATUS_SUCCESS, Register(host, &block));
        }
        if (c.maps) {
            MapRings(host, 256);
        }
        if (c.streams) {
            StartRequest attach = {};
            ASSERT_EQ(STATUS_SUCCESS, Send(host, IOCTL_ASIO_START, &attach, sizeof(attach)));
            ASSERT_EQ(STATUS_SUCCESS, Arm(host, NewEvent(host)));
            RunMs(50);
            EXPECT_EQ(kAsioRunning, Session()->state);
        }
        Kill(host);
        ExpectUnitFree("next.exe");
    }
}

struct GateHold
{
    AdapterObject* adapter;
    LONG64 holdMs;
};

void HoldGate(PVOID context)
{
    auto* hold = static_cast<GateHold*>(context);
    KeWaitForSingleObject(&hold->adapter->requestGate, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER delay;
    delay.QuadPart = -hold->holdMs * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    KeSetEvent(&hold->adapter->requestGate, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// A host streaming with a watched thread is killed while another request holds the unit (a rate
// set against a busy device holds it for seconds): its watcher waits for the gate, and so does the
// cleanup of its handle, which the rundown waits for. Before, the rundown went on at once and
// reported PROCESS_HAS_LOCKED_PAGES.
TEST_F(ProcessEndTest, AHostKilledWhileAnotherRequestHoldsTheUnitLeavesNoPageLocked)
{
    SetActive(5, 0);
    Sim::Process& host = Machine().CreateProcess("host.exe", false);
    RegisterBlock block = Registration(host, true, StreamingThread(host));
    ASSERT_EQ(STATUS_SUCCESS, Register(host, &block));
    MapRings(host, 256);
    StartRequest attach = {};
    ASSERT_EQ(STATUS_SUCCESS, Send(host, IOCTL_ASIO_START, &attach, sizeof(attach)));
    RunMs(20);
    GateHold hold = {unit_->adapter, 2000};
    HANDLE holder = TestSupport::StartSystemThread(HoldGate, &hold);
    RunMs(1);
    Kill(host);
    TestSupport::JoinSystemThread(holder);
    ExpectUnitFree("next.exe");
}

// Registration values are ended only by their own: another process that names the host's values
// (they are easy to guess) is refused and changes nothing, and so is another handle of the host
// for its unit registration. The master's part may be ended from another handle of the host
// process, as the ASIO driver does when the master unit is lost. Before, the guess succeeded and
// dropped the host's events.
TEST_F(ProcessEndTest, ARegistrationIsEndedOnlyByItsOwner)
{
    RegisterBlock host = Registration(Process64(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &host));
    PRKEVENT unitEvent = Session()->unitEvent;
    PRKEVENT statusEvent = g_AsioClients.statusEvent;

    RegisterBlock guess = host;
    guess.statusEvent = 0;
    guess.unitEvent = 0;
    EXPECT_EQ(STATUS_ACCESS_DENIED, Unregister(Process32(), &guess));
    EXPECT_EQ(unitEvent, Session()->unitEvent);
    EXPECT_EQ(statusEvent, g_AsioClients.statusEvent);
    RegisterBlock other = Registration(Process32(), true);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process32(), &other)) << "the host is still master";

    // Another handle of the host's own process: the unit registration is its first handle's.
    HANDLE second = INVALID_HANDLE_VALUE;
    {
        Sim::ProcessScope scope(Process64());
        second = OpenUnit(unit_->number);
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    auto sendOn = [&](RegisterBlock* block) {
        Sim::ProcessScope scope(Process64());
        void* user = Process64().AllocateUserMemory(sizeof(*block));
        std::memcpy(user, block, sizeof(*block));
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(second, IOCTL_ASIO_UNREGISTER, user, sizeof(*block), user, sizeof(*block),
                                  &returned, nullptr);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        Process64().FreeUserMemory(user);
        return error;
    };
    RegisterBlock unitOnly = host;
    unitOnly.isMaster = 0;
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_ACCESS_DENIED), sendOn(&unitOnly));
    EXPECT_EQ(unitEvent, Session()->unitEvent);
    RegisterBlock masterOnly = host;
    masterOnly.unitToken = 0;
    EXPECT_EQ(ERROR_SUCCESS, sendOn(&masterOnly)) << "the master's part is the process's";
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    {
        Sim::ProcessScope scope(Process64());
        CloseHandle(second);
    }
    EXPECT_EQ(unitEvent, Session()->unitEvent) << "another handle's cleanup leaves it";
    RegisterBlock own = host;
    own.isMaster = 0;
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &own));
    EXPECT_EQ(nullptr, Session()->unitEvent);

    // The panel's notification registration: only its process ends it.
    DeviceParamRequest panel =
        ParamRegistration(Process64(), PARAM_REGISTER_EVENT, Wide(NewEvent(Process64())));
    ASSERT_EQ(1u, panel.result);
    DeviceParamBlock* params = &unit_->adapter->usbDevice.paramBlock;
    PRKEVENT notify = params->notifyEvent;
    ASSERT_NE(nullptr, notify);
    DeviceParamRequest stranger = {};
    stranger.command = PARAM_UNREGISTER_EVENT;
    stranger.object = panel.object;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Send(Process32(), IOCTL_PARAM_REQUEST, &stranger, sizeof(stranger)));
    EXPECT_EQ(notify, params->notifyEvent);
    EXPECT_EQ(0u, ParamRegistration(Process32(), PARAM_REGISTER_EVENT, Wide(NewEvent(Process32()))).result)
        << "the panel still holds the registration";
    ParamRegistration(Process64(), PARAM_UNREGISTER_EVENT, panel.object);
    EXPECT_EQ(nullptr, params->notifyEvent);
}

// A panel killed before it could unregister: the next panel's registration replaces the one whose
// process has ended (before, it was refused for as long as the unit ran).
TEST_F(ProcessEndTest, ANotificationRegistrationOfAnEndedProcessGivesWay)
{
    Sim::Process& killed = Machine().CreateProcess("panel.exe", false);
    ASSERT_EQ(1u, ParamRegistration(killed, PARAM_REGISTER_EVENT, Wide(NewEvent(killed))).result);
    Kill(killed);
    DeviceParamRequest next =
        ParamRegistration(Process64(), PARAM_REGISTER_EVENT, Wide(NewEvent(Process64())));
    EXPECT_EQ(1u, next.result);
    ParamRegistration(Process64(), PARAM_UNREGISTER_EVENT, next.object);
    EXPECT_EQ(nullptr, unit_->adapter->usbDevice.paramBlock.notifyEvent);
}

// The driver sets every event it takes: a handle that may only wait on its event (SYNCHRONIZE
// alone) is refused as a bad handle is. Before, each was accepted.
TEST_F(ProcessEndTest, AnEventTheCallerMayOnlyWaitOnIsRefused)
{
    HANDLE full = NewEvent(Process64());
    HANDLE waitOnly = nullptr;
    {
        Sim::ProcessScope scope(Process64());
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), full, GetCurrentProcess(), &waitOnly, SYNCHRONIZE,
                                    FALSE, 0));
    }
    RegisterBlock master = Registration(Process64(), true);
    master.statusEvent = Wide(waitOnly);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process64(), &master)) << "status event";
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    RegisterBlock client = Registration(Process64(), false);
    client.unitEvent = Wide(waitOnly);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process64(), &client)) << "unit event";
    EXPECT_EQ(nullptr, Session()->unitEvent);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Arm(Process64(), waitOnly)) << "period event";
    EXPECT_EQ(nullptr, g_AsioClients.periodEvent);
    EXPECT_EQ(0u, ParamRegistration(Process64(), PARAM_REGISTER_EVENT, Wide(waitOnly)).result)
        << "notification event";
    DeviceParamRequest peaks = {};
    peaks.command = PARAM_SET_PEAK_STREAM;
    peaks.param1 = 1;
    peaks.object = Wide(waitOnly);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Send(Process64(), IOCTL_PARAM_REQUEST, &peaks, sizeof(peaks)))
        << "peak-stream event";
    EXPECT_EQ(nullptr, unit_->adapter->usbDevice.paramBlock.peakStreamEvent);
    // The same events with the right to set them are taken.
    client.unitEvent = Wide(full);
    EXPECT_EQ(STATUS_SUCCESS, Register(Process64(), &client));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &client));
}

// A client that arms its period event twice with the same handle leaves one reference, which
// the stop releases (before, the second reference stayed with the event for ever).
TEST_F(ProcessEndTest, APeriodEventArmedTwiceIsHeldOnce)
{
    HANDLE event = NewEvent(Process64());
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), event));
    PRKEVENT object = g_AsioClients.periodEvent;
    ASSERT_NE(nullptr, object);
    LONG_PTR armed = Platform::ObjectReferenceCount(object);
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), event));
    EXPECT_EQ(armed, Platform::ObjectReferenceCount(object));
    EXPECT_EQ(STATUS_SUCCESS, Stop(1));
    EXPECT_EQ(nullptr, g_AsioClients.periodEvent);
    EXPECT_EQ(armed - 1, Platform::ObjectReferenceCount(object));
}

} // namespace
} // namespace SysTest
