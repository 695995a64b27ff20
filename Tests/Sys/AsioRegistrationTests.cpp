// Registration of an ASIO client: one host process drives the units (a second master is
// refused), one client per unit, event and thread handles that cannot be referenced, the
// registration values, and the watcher that leaves the unit free when the client's streaming
// thread ends without unregistering; the unit's stop tells the client through its unit event.
#include "Platform/Nt/AllocationFaultHost.h"
#include "Tests/Sys/AsioFixture.h"

namespace SysTest {
namespace {

DWORD WINAPI WaitThenEnd(LPVOID context)
{
    WaitForSingleObject(static_cast<HANDLE>(context), INFINITE);
    return 0;
}

class AsioRegistrationTest : public AsioFixture
{
protected:
    // A streaming thread of the process that ends when `*end` is set.
    HANDLE StreamingThread(Sim::Process& process, HANDLE* end)
    {
        Sim::ProcessScope scope(process);
        *end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return CreateThread(nullptr, 0, WaitThenEnd, *end, 0, nullptr);
    }
    void EndThread(Sim::Process& process, HANDLE end)
    {
        Sim::ProcessScope scope(process);
        SetEvent(end);
    }
    bool Signalled(Sim::Process& process, HANDLE event)
    {
        Sim::ProcessScope scope(process);
        return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    }
    static HANDLE Handle(uint64_t value) { return (HANDLE)(uintptr_t)value; }
};

TEST_F(AsioRegistrationTest, ASecondHostProcessRegisteringAsMasterIsRefused)
{
    RegisterBlock first = Registration(Process64(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &first));
    EXPECT_NE(0u, first.statusToken);
    EXPECT_NE(0u, first.unitToken);
    EXPECT_NE(first.statusToken, first.unitToken);
    EXPECT_NE(nullptr, g_AsioClients.statusEvent);

    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    RegisterBlock other = Registration(Process32(), true);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process32(), &other, second));
    EXPECT_EQ(nullptr, Session(second)->unitEvent);

    // A value that does not name the registration is ignored; the right one frees the master.
    RegisterBlock wrong = first;
    wrong.statusToken += 100;
    wrong.unitToken += 100;
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &wrong));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process32(), &other, second));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &first));
    EXPECT_EQ(0u, first.statusToken);
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    EXPECT_EQ(nullptr, Session()->unitEvent);
    other = Registration(Process32(), true);
    EXPECT_EQ(STATUS_SUCCESS, Register(Process32(), &other, second));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process32(), &other, second));
}

TEST_F(AsioRegistrationTest, HandlesThatAreNotTheClientsEventsAreRefused)
{
    HANDLE foreign = NewEvent(Process32());
    HANDLE end = nullptr;
    HANDLE thread = StreamingThread(Process64(), &end);
    struct Case
    {
        const char* name;
        uint64_t statusEvent;
        uint64_t unitEvent;
    };
    const Case cases[] = {
        {"bogus status event", 0x7FF0, Wide(NewEvent(Process64()))},
        {"status event of another process", Wide(foreign), Wide(NewEvent(Process64()))},
        {"thread as status event", Wide(thread), Wide(NewEvent(Process64()))},
        {"no status event", 0, Wide(NewEvent(Process64()))},
    };
    for (const Case& c : cases) {
        RegisterBlock block = {};
        block.isMaster = 1;
        block.statusEvent = c.statusEvent;
        block.unitEvent = c.unitEvent;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process64(), &block)) << c.name;
        EXPECT_EQ(nullptr, g_AsioClients.statusEvent) << c.name;
        EXPECT_EQ(nullptr, Session()->unitEvent) << c.name;
    }
    // A bad unit event after a good status event: the failed request returns no token, so the
    // master it registered is undone and the next host can register.
    RegisterBlock block = Registration(Process64(), true);
    block.unitEvent = Wide(foreign);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process64(), &block));
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    EXPECT_EQ(nullptr, Session()->unitEvent);
    RegisterBlock next = Registration(Process32(), true);
    EXPECT_EQ(STATUS_SUCCESS, Register(Process32(), &next));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process32(), &next));
    // One client per unit.
    RegisterBlock unitOnly = Registration(Process64(), false);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &unitOnly));
    RegisterBlock again = Registration(Process64(), false);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process64(), &again));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &unitOnly));
    // A period event that is no event is refused, and nothing is armed.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Arm(Process64(), thread));
    EXPECT_EQ(0u, g_AsioClients.periodArmed);
    EndThread(Process64(), end);
    RunMs(10);
}

TEST_F(AsioRegistrationTest, AClientWhoseThreadEndsWithoutUnregisteringLeavesTheUnitFree)
{
    SetActive(5, 0);
    HANDLE end = nullptr;
    HANDLE thread = StreamingThread(Process64(), &end);
    RegisterBlock block = Registration(Process64(), true, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &block));
    EXPECT_EQ(1, Session()->watcherRunning);
    MapRings(Process64(), 256);
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
    HANDLE periodEvent = NewEvent(Process64());
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process64(), periodEvent));
    RunMs(100);
    EXPECT_EQ(kAsioRunning, Session()->state);
    EXPECT_TRUE(Signalled(Process64(), periodEvent));

    EndThread(Process64(), end);
    RunMs(50);
    AsioSession* session = Session();
    EXPECT_EQ(0, session->watcherRunning);
    EXPECT_FALSE(session->Attached());
    EXPECT_EQ(kAsioDetached, session->state);
    EXPECT_EQ(nullptr, session->header);
    EXPECT_EQ(nullptr, session->mdl);
    EXPECT_EQ(nullptr, session->unitEvent);
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    EXPECT_EQ(nullptr, g_AsioClients.periodEvent);
    EXPECT_FALSE(IsStreaming(Engine()));

    // The next client, from another process, gets the unit.
    RegisterBlock next = Registration(Process32(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process32(), &next));
    MapRings(Process32(), 256);
    EXPECT_EQ(STATUS_SUCCESS, StartUnit0());
    EXPECT_EQ(STATUS_SUCCESS, Stop(0));
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process32(), &next));
}

TEST_F(AsioRegistrationTest, ARegistrationWhoseWatcherCannotBeCreatedFailsAndLeavesTheNextHostFree)
{
    HANDLE end = nullptr;
    HANDLE thread = StreamingThread(Process64(), &end);
    RegisterBlock block = Registration(Process64(), true, thread);
    Platform::AllocationFailNext(Platform::AllocationKind::Thread, 1, "Sys/sysw10/AsioRegistration.cpp");
    EXPECT_NE(STATUS_SUCCESS, Register(Process64(), &block));
    Platform::AllocationFailNext(Platform::AllocationKind::Thread, 0);
    EXPECT_EQ(0, Session()->watcherRunning);
    EXPECT_EQ(nullptr, Session()->clientThread);
    // The host's thread ends without an unregister: nothing of it holds the units.
    EndThread(Process64(), end);
    RunMs(50);
    EXPECT_EQ(nullptr, Session()->unitEvent);
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    RegisterBlock next = Registration(Process32(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process32(), &next));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process32(), &next));
}

TEST_F(AsioRegistrationTest, UnregisteringStopsTheWatcherOfTheNamedThread)
{
    HANDLE end = nullptr;
    HANDLE thread = StreamingThread(Process64(), &end);
    RegisterBlock block = Registration(Process64(), false, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &block));
    EXPECT_EQ(1, Session()->watcherRunning);
    RegisterBlock other = block;
    other.clientThread = block.clientThread + 4;
    other.unitToken = 0;
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &other));
    EXPECT_EQ(1, Session()->watcherRunning);
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &block));
    EXPECT_EQ(0, Session()->watcherRunning);
    EXPECT_EQ(nullptr, Session()->clientThread);
    EXPECT_EQ(nullptr, Session()->watcherThread);
    // The thread's end now changes nothing.
    EndThread(Process64(), end);
    RunMs(10);
}

// A client of two units whose streaming thread ends: each unit's watcher cleans up after it, the
// second one only once a request of its unit is done (the request gate is held here as that
// request holds it). Meanwhile the next host registers on the first unit and starts; the late
// watcher leaves that host's status event, session info and period event alone.
TEST_F(AsioRegistrationTest, ALateWatcherLeavesTheNextHostsEventsAlone)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    SetActive(5, 0);
    HANDLE end = nullptr;
    HANDLE thread = StreamingThread(Process64(), &end);
    RegisterBlock master = Registration(Process64(), true, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &master));
    RegisterBlock joined = Registration(Process64(), false, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &joined, second));
    PRKEVENT gate = &second->adapter->requestGate;
    KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, nullptr);
    EndThread(Process64(), end);
    RunMs(20);
    EXPECT_EQ(nullptr, Session()->unitEvent);
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
    EXPECT_NE(nullptr, Session(second)->unitEvent);

    RegisterBlock next = Registration(Process32(), true);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process32(), &next));
    SessionInfoBlock info = {0, 1, 44100, 0, {}};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info)));
    MapRings(Process32(), 256);
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0());
    HANDLE periodEvent = NewEvent(Process32());
    ASSERT_EQ(STATUS_SUCCESS, Arm(Process32(), periodEvent));
    KeSetEvent(gate, IO_NO_INCREMENT, FALSE);
    RunMs(50);
    EXPECT_EQ(nullptr, Session(second)->unitEvent);
    EXPECT_EQ(0, Session(second)->watcherRunning);

    EXPECT_EQ(next.statusToken, g_AsioClients.statusToken);
    EXPECT_NE(nullptr, g_AsioClients.statusEvent);
    RegisterBlock another = Registration(Process64(), true);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process64(), &another, second));
    info = {};
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_SESSION_INFO, &info, sizeof(info)));
    EXPECT_EQ(1u, info.unitCount);
    EXPECT_EQ(1u, g_AsioClients.periodArmed);
    Signalled(Process32(), periodEvent);
    RunMs(20);
    EXPECT_TRUE(Signalled(Process32(), periodEvent));

    EXPECT_EQ(STATUS_SUCCESS, Stop(0));
    EXPECT_EQ(STATUS_SUCCESS, Stop(1));
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    EXPECT_EQ(STATUS_SUCCESS, Unregister(Process32(), &next));
    EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
}

// The unit is pulled out while its session streams: the teardown releases the session and sets
// the unit event, so the client unmaps, unregisters and closes the unit.
TEST_F(AsioRegistrationTest, TheUnitsStopSetsTheUnitEventAndReleasesTheSession)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    AdapterObject* adapter = second->adapter;
    AdapterAddRef(adapter);
    HANDLE end = nullptr;
    HANDLE thread = StreamingThread(Process64(), &end);
    RegisterBlock block = Registration(Process64(), false, thread);
    ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &block, second));
    MapRings(Process64(), 64, second);
    ASSERT_EQ(STATUS_SUCCESS, StartUnit0(second));
    RunMs(20);
    UnplugUnit(*second->pnp);
    RunMs(200);
    AsioSession* session = &adapter->usbDevice.engine.asioSession;
    EXPECT_TRUE(Signalled(Process64(), Handle(block.unitEvent)));
    EXPECT_EQ(nullptr, g_AsioClients.slots[adapter->unitIndex].function);
    EXPECT_EQ(kAsioDetached, session->state);
    EXPECT_FALSE(session->Attached());
    EXPECT_EQ(nullptr, session->mdl);
    EXPECT_EQ(nullptr, session->unitEvent);
    EXPECT_EQ(0, session->watcherRunning);
    ReleaseAdapter(adapter);
    second->stopped = true;
    EndThread(Process64(), end);
    RunMs(10);
}

// A unit pulled out while its client holds it: the client's unregister can no longer reach it.
// When it was the client's last unit, the status event the client registered is forgotten, so
// the next host can register as master; while another unit holds the client, the status event
// stays until the client unregisters there: with the master's part handed to that unit, or
// with that unit's own block (a host that closes before it handled the loss), whose unregister
// takes the client's last unit.
TEST_F(AsioRegistrationTest, TheClientsLastUnitGoingForgetsItsStatusEvent)
{
    struct Case
    {
        const char* name;
        bool otherUnitJoined;
        bool handOver; // the master's part unregistered on the unit that stays
    };
    const Case cases[] = {{"the only unit", false, false},
                          {"one of two, the master's part handed over", true, true},
                          {"one of two, the other unit's own block", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestUnit* going = StartUnit();
        ASSERT_NE(nullptr, going);
        RegisterBlock master = Registration(Process64(), true);
        ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &master, going));
        RegisterBlock joined = Registration(Process64(), false);
        if (c.otherUnitJoined) {
            ASSERT_EQ(STATUS_SUCCESS, Register(Process64(), &joined));
        }
        MapRings(Process64(), 64, going);
        ASSERT_EQ(STATUS_SUCCESS, StartUnit0(going));
        RunMs(20);
        UnplugUnit(*going->pnp);
        RunMs(200);
        going->stopped = true;
        EXPECT_TRUE(Signalled(Process64(), Handle(master.unitEvent)));
        RegisterBlock next = Registration(Process32(), true);
        if (c.otherUnitJoined) {
            EXPECT_NE(nullptr, g_AsioClients.statusEvent);
            EXPECT_EQ(STATUS_INVALID_PARAMETER, Register(Process32(), &next));
            if (c.handOver) {
                joined.isMaster = 1;
                joined.statusToken = master.statusToken;
            }
            EXPECT_EQ(STATUS_SUCCESS, Unregister(Process64(), &joined));
            EXPECT_EQ(nullptr, Session()->unitEvent);
        }
        EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
        EXPECT_EQ(0u, g_AsioClients.statusToken);
        EXPECT_EQ(0, g_AsioClients.clientUnits);
        // The next host registers as master on the unit left, and its unregister frees it.
        ASSERT_EQ(STATUS_SUCCESS, Register(Process32(), &next));
        EXPECT_EQ(STATUS_SUCCESS, Unregister(Process32(), &next));
        EXPECT_EQ(nullptr, g_AsioClients.statusEvent);
        EXPECT_EQ(0, g_AsioClients.clientUnits);
    }
}

} // namespace
} // namespace SysTest
