// Clients that break the rules of the ASIO session: requests out of order, handles that name
// nothing, the wrong kind of object or another process's object, a shared buffer freed while the
// driver streams into it, a streaming thread that dies without unregistering and a process killed
// mid-stream. Each is refused or cleaned up with a clear status, and the unit is then free for a
// well-behaved client; no verifier report, no pool left behind (the fixture checks both).
#include "Tests/Asio/AsioFixture.h"

#include "Shared/ControlCodes.h"

namespace AsioTest {
namespace {

using Sim::AsioTestClient;

class AsioHostileClient : public AsioFixture
{
protected:
    void SetUp() override
    {
        AsioFixture::SetUp();
        StartUnits(1);
        SetAsioSettings(false);
    }

    // A well-behaved client streams on unit 1 from a fresh process: the unit is free.
    void ExpectUnitFree(const char* process)
    {
        Sim::Process& fresh = Machine().CreateProcess(process, false);
        AsioTestClient& client = NewClient(fresh);
        ASSERT_EQ(client.StartSession(nullptr), ERROR_SUCCESS);
        EXPECT_TRUE(client.WaitForPeriods(20, 2000));
        EXPECT_EQ(client.EndSession(), ERROR_SUCCESS);
    }
};

// Requests in the wrong order: each answers (refused or harmless) and leaves the unit usable.
TEST_F(AsioHostileClient, RequestsInTheWrongOrderLeaveTheUnitUsable)
{
    struct Case
    {
        const char* what;
        std::function<void(AsioTestClient&)> steps;
    };
    StartRequest attach{};
    StartRequest arm{};
    arm.armPeriodEvent = 1;
    StopRequest detach{};
    StopRequest stopPeriods{0, 1, 0};
    const Case cases[] = {
        {"start before map",
         [&](AsioTestClient& c) {
             ASSERT_EQ(c.Register(), ERROR_SUCCESS);
             StartRequest request = attach;
             c.Request(0, IOCTL_ASIO_START, &request, sizeof(request), sizeof(request));
             RunFor(50 * Sim::kMillisecond); // no node may touch a ring that is not mapped
             StopRequest stop = detach;
             EXPECT_EQ(c.Request(0, IOCTL_ASIO_STOP, &stop, sizeof(stop), sizeof(stop)), ERROR_SUCCESS);
             EXPECT_EQ(c.Unregister(), ERROR_SUCCESS);
         }},
        {"arm the period event before anything",
         [&](AsioTestClient& c) {
             StartRequest request = arm;
             request.periodEvent = reinterpret_cast<uintptr_t>(c.PeriodEvent());
             c.Request(0, IOCTL_ASIO_START, &request, sizeof(request), sizeof(request));
             StopRequest stop = stopPeriods;
             EXPECT_EQ(c.Request(0, IOCTL_ASIO_STOP, &stop, sizeof(stop), sizeof(stop)), ERROR_SUCCESS);
         }},
        {"stop twice, unmap and unregister without a session",
         [&](AsioTestClient& c) {
             for (int i = 0; i < 2; ++i) {
                 StopRequest stop = detach;
                 EXPECT_EQ(c.Request(0, IOCTL_ASIO_STOP, &stop, sizeof(stop), sizeof(stop)), ERROR_SUCCESS);
                 stop = stopPeriods;
                 EXPECT_EQ(c.Request(0, IOCTL_ASIO_STOP, &stop, sizeof(stop), sizeof(stop)), ERROR_SUCCESS);
             }
             EXPECT_EQ(c.Unmap(), ERROR_SUCCESS);
             EXPECT_EQ(c.Unregister(), ERROR_SUCCESS);
         }},
        {"a whole session stopped twice and unregistered twice",
         [&](AsioTestClient& c) {
             ASSERT_EQ(c.Register(), ERROR_SUCCESS);
             ASSERT_EQ(c.QuerySession(), ERROR_SUCCESS);
             ASSERT_EQ(c.MapBuffers(), ERROR_SUCCESS);
             ASSERT_EQ(c.Start(nullptr), ERROR_SUCCESS);
             EXPECT_TRUE(c.WaitForPeriods(5, 1000));
             EXPECT_EQ(c.Stop(), ERROR_SUCCESS);
             EXPECT_EQ(c.Stop(), ERROR_SUCCESS);
             EXPECT_EQ(c.Unmap(), ERROR_SUCCESS);
             RegisterBlock again = c.Registration(0);
             EXPECT_EQ(c.Unregister(), ERROR_SUCCESS);
             EXPECT_EQ(c.Request(0, IOCTL_ASIO_UNREGISTER, &again, sizeof(again), sizeof(again)),
                       ERROR_SUCCESS);
         }},
        {"unregister while streaming, without stop or unmap",
         [&](AsioTestClient& c) {
             ASSERT_EQ(c.Register(), ERROR_SUCCESS);
             ASSERT_EQ(c.QuerySession(), ERROR_SUCCESS);
             ASSERT_EQ(c.MapBuffers(), ERROR_SUCCESS);
             ASSERT_EQ(c.Start(nullptr), ERROR_SUCCESS);
             EXPECT_TRUE(c.WaitForPeriods(5, 1000));
             EXPECT_EQ(c.Unregister(), ERROR_SUCCESS);
             EXPECT_EQ(c.Stop(), ERROR_SUCCESS);
             EXPECT_EQ(c.Unmap(), ERROR_SUCCESS);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::Process& process = Machine().CreateProcess("order" + std::to_string(index++) + ".exe", false);
        AsioTestClient& client = NewClient(process);
        ASSERT_EQ(client.Open(), ERROR_SUCCESS);
        c.steps(client);
        client.Close();
        ExpectUnitFree(("after" + std::to_string(index) + ".exe").c_str());
    }
}

// Registration handles that cannot be referenced as events are refused with an invalid parameter.
TEST_F(AsioHostileClient, RegistrationWithBadEventHandlesIsRefused)
{
    Sim::Process& other = Machine().CreateProcess("other.exe", false);
    AsioTestClient& stranger = NewClient(other);
    ASSERT_EQ(stranger.Open(), ERROR_SUCCESS);
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        SCOPED_TRACE(process->Name());
        AsioTestClient& client = NewClient(*process);
        ASSERT_EQ(client.Open(), ERROR_SUCCESS);
        auto field = [&](HANDLE h) {
            auto value = reinterpret_cast<uintptr_t>(h);
            return process->Is32Bit() ? uint64_t(int64_t(int32_t(uint32_t(value)))) : uint64_t(value);
        };
        struct Case
        {
            const char* what;
            uint64_t statusEvent;
            uint64_t unitEvent;
        };
        const Case cases[] = {
            {"no status event", 0, field(client.StatusEvent())},
            {"a made-up status event", 0x7FF00004, field(client.StatusEvent())},
            {"a thread as the status event", field(client.StreamingThread()), field(client.StatusEvent())},
            {"the unit's file as the unit event", field(client.StatusEvent()), field(client.UnitHandle(0))},
            {"another process's event", field(stranger.StatusEvent()), field(client.PeriodEvent())},
            {"a kernel handle's form", 0xFFFFFFFF80000004ULL, field(client.StatusEvent())},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            RegisterBlock block{};
            block.isMaster = 1;
            block.statusEvent = c.statusEvent;
            block.unitEvent = c.unitEvent;
            block.clientThread = field(client.StreamingThread());
            EXPECT_EQ(client.Request(0, IOCTL_ASIO_REGISTER, &block, sizeof(block), sizeof(block)),
                      ERROR_INVALID_PARAMETER);
            // What an earlier step registered stays until the unregister, which forgets it.
            EXPECT_EQ(client.Request(0, IOCTL_ASIO_UNREGISTER, &block, sizeof(block), sizeof(block)),
                      ERROR_SUCCESS);
        }
        client.Close();
    }
    stranger.Close();
    ExpectUnitFree("after.exe");
}

// One host at a time drives the units: a second master is refused while the first holds them.
TEST_F(AsioHostileClient, ASecondHostRegisteringAsMasterIsRefused)
{
    AsioTestClient& first = NewClient(Process64());
    ASSERT_EQ(first.Open(), ERROR_SUCCESS);
    ASSERT_EQ(first.Register(), ERROR_SUCCESS);
    AsioTestClient& second = NewClient(Process32());
    ASSERT_EQ(second.Open(), ERROR_SUCCESS);
    EXPECT_EQ(second.Register(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(second.Unregister(), ERROR_SUCCESS); // tokens it never got: ignored
    second.Close();
    EXPECT_EQ(first.Unregister(), ERROR_SUCCESS);
    first.Close();
    ExpectUnitFree("after.exe");
}

// A client frees its shared buffer while the driver streams: the driver keeps the pages locked and
// goes on through its own mapping until the client unmaps.
TEST_F(AsioHostileClient, ASharedBufferFreedWhileStreamingIsReleasedAtTheUnmap)
{
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        SCOPED_TRACE(process->Name());
        AsioTestClient& client = NewClient(*process);
        ASSERT_EQ(client.StartSession(nullptr), ERROR_SUCCESS);
        EXPECT_TRUE(client.WaitForPeriods(5, 1000));
        // Freed behind the driver's back while the unit still streams into it (the client's own
        // thread no longer touches it).
        client.IgnorePeriods();
        process->FreeUserMemory(client.Header(0));
        RunFor(100 * Sim::kMillisecond);
        StopRequest detach{};
        EXPECT_EQ(client.Request(0, IOCTL_ASIO_STOP, &detach, sizeof(detach), sizeof(detach)), ERROR_SUCCESS);
        StopRequest periods{0, 1, 0};
        EXPECT_EQ(client.Request(0, IOCTL_ASIO_STOP, &periods, sizeof(periods), sizeof(periods)),
                  ERROR_SUCCESS);
        EXPECT_EQ(client.Unmap(), ERROR_SUCCESS);
        EXPECT_EQ(client.Unregister(), ERROR_SUCCESS);
    }
    ExpectUnitFree("after.exe");
}

// The streaming thread ends without unregistering: the driver's watcher detaches, unmaps and
// forgets the events, and the unit is free for the next client.
TEST_F(AsioHostileClient, AStreamingThreadThatDiesLeavesTheUnitFree)
{
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        SCOPED_TRACE(process->Name());
        AsioTestClient& client = NewClient(*process);
        ASSERT_EQ(client.StartSession(nullptr), ERROR_SUCCESS);
        EXPECT_TRUE(client.WaitForPeriods(5, 1000));
        {
            Sim::ProcessScope scope(*process);
            ASSERT_TRUE(TerminateThread(client.StreamingThread(), 1));
            ASSERT_EQ(WaitForSingleObject(client.StreamingThread(), 1000), WAIT_OBJECT_0);
        }
        RunFor(20 * Sim::kMillisecond);
        ExpectUnitFree(process->Is32Bit() ? "next32.exe" : "next64.exe");
        client.Close(); // its handles, buffers and events (the driver let go of them)
    }
}

// Thread handles are the process's own: another process that sends the first host's
// streaming-thread handle value with an unregister (as a refused host sends its own block) names
// no thread of the first host, whose watcher stays. When the first host's thread then dies, the
// watcher frees the unit for the next host.
TEST_F(AsioHostileClient, AnotherProcessCannotEndTheWatchOfTheHostsThread)
{
    AsioTestClient& first = NewClient(Process64());
    ASSERT_EQ(first.StartSession(nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(first.WaitForPeriods(5, 1000));
    for (Sim::Process* process : {&Process32(), &Machine().CreateProcess("other64.exe", false)}) {
        SCOPED_TRACE(process->Name());
        AsioTestClient& other = NewClient(*process);
        ASSERT_EQ(other.Open(), ERROR_SUCCESS);
        EXPECT_EQ(other.Register(), ERROR_INVALID_PARAMETER);
        RegisterBlock block = other.Registration(0);
        block.clientThread = first.Registration(0).clientThread;
        EXPECT_EQ(other.Request(0, IOCTL_ASIO_UNREGISTER, &block, sizeof(block), sizeof(block)),
                  ERROR_SUCCESS);
        other.Close();
    }
    {
        Sim::ProcessScope scope(Process64());
        ASSERT_TRUE(TerminateThread(first.StreamingThread(), 1));
        ASSERT_EQ(WaitForSingleObject(first.StreamingThread(), 1000), WAIT_OBJECT_0);
    }
    RunFor(20 * Sim::kMillisecond);
    ExpectUnitFree("next.exe");
    first.Close();
}

// A host process killed mid-stream: its rundown finds no page still locked, and the unit is free.
TEST_F(AsioHostileClient, AProcessKilledMidStreamLeavesNothingBehind)
{
    for (bool is32Bit : {false, true}) {
        SCOPED_TRACE(is32Bit ? "32-bit" : "64-bit");
        Sim::Process& host = Machine().CreateProcess(is32Bit ? "host32.exe" : "host64.exe", is32Bit);
        AsioTestClient& client = NewClient(host);
        ASSERT_EQ(client.StartSession(nullptr), ERROR_SUCCESS);
        EXPECT_TRUE(client.WaitForPeriods(10, 1000));
        host.Terminate(1);
        EXPECT_TRUE(host.HasEnded());
        ExpectUnitFree(is32Bit ? "next32.exe" : "next64.exe");
    }
}

} // namespace
} // namespace AsioTest
