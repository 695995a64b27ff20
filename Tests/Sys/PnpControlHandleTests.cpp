// A control-device handle kept past its unit's stop or removal, through Plug and Play: from then
// on the unit's requests are refused as a removed device's are (STATUS_DELETE_PENDING), so that
// none reaches the device object, its descriptors or its configuration after the unit let them
// go; a request under way when the unit goes ends before the unit lets its device go.
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Shared/UnitSettings.h"
#include "Sys/sysw10/PoolTags.h"
#include "Tests/Support/UserBuffer.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <cstring>

namespace SysTest {
namespace {

using Sim::Pnp::PnpManager;
using Sim::Pnp::UnitState;

constexpr USHORT kBcdDevice = 0x0105; // the simulated unit's firmware

struct Request
{
    const char* name;
    ULONG code;
    ULONG bytes;
};

// Requests that reach the device object (the bus's controller name, the device's driver key),
// the device descriptor, the settings and the engine.
const Request kRequests[] = {
    {"host name", IOCTL_DEVICE_GET_HOST_NAME, sizeof(HostNameBlock)},
    {"INF path", IOCTL_DEVICE_GET_INF_PATH, 260},
    {"bcdDevice", IOCTL_DEVICE_GET_BCD, 4},
    {"version", IOCTL_DEVICE_GET_VERSION, 4},
    {"settings", IOCTL_SETTINGS_GET, sizeof(SettingsRequest)},
    {"rate", IOCTL_CLOCK_GET_RATE, sizeof(ValueBlock)},
};

const DWORD kRefused = ERROR_ACCESS_DENIED; // STATUS_DELETE_PENDING as user mode sees it

struct Answer
{
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG firstValue; // the output's first 32-bit value
};

// One request on an open handle, from the calling thread in the handle's process.
Answer Ask(Sim::Process& process, HANDLE handle, const Request& request)
{
    TestSupport::UserBuffer<UCHAR> buffer(process, request.bytes);
    std::memset(buffer.get(), 0xAA, request.bytes);
    Answer answer = {};
    answer.ok = DeviceIoControl(handle, request.code, buffer.get(), request.bytes, buffer.get(),
                                request.bytes, &answer.bytes, nullptr);
    answer.error = answer.ok ? ERROR_SUCCESS : GetLastError();
    std::memcpy(&answer.firstValue, buffer.get(), sizeof(answer.firstValue));
    return answer;
}

class PnpControlHandleTest : public PnpDriverFixture
{
protected:
    void ExpectNothingLeft()
    {
        EXPECT_FALSE(DriverLoaded());
        EXPECT_EQ(DriverPoolCounts(), (std::map<std::string, ULONG>{}));
        EXPECT_TRUE(LiveThreads().empty());
    }
};

TEST_F(PnpControlHandleTest, AHandleKeptPastTheUnitsEndHasEveryRequestRefused)
{
    enum class End
    {
        PulledOut,
        Removed,
        Rebalanced,
    };
    struct Case
    {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"pulled out", End::PulledOut}, {"removed", End::Removed}, {"rebalanced", End::Rebalanced}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::PnpDriverUnit& unit = StartUnit();
        ASSERT_NE(Adapter(unit), nullptr);
        Sim::ProcessScope scope(Process64());
        HANDLE handle = OpenUnit(Process64(), Adapter(unit)->unitIndex + 1);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        Answer before = Ask(Process64(), handle, kRequests[2]);
        EXPECT_TRUE(before.ok);
        EXPECT_EQ(before.firstValue, kBcdDevice);

        switch (c.end) {
        case End::PulledOut:
            // The bus deletes the device object once the stack is removed.
            UnplugUnit(unit);
            EXPECT_EQ(PnpManager::Pdo(*unit.unit), nullptr);
            break;
        case End::Removed:
            EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
            break;
        case End::Rebalanced:
            EXPECT_EQ(Manager().Rebalance(*unit.unit), STATUS_SUCCESS);
            break;
        }
        for (const Request& request : kRequests) {
            SCOPED_TRACE(request.name);
            Answer after = Ask(Process64(), handle, request);
            EXPECT_FALSE(after.ok);
            EXPECT_EQ(after.error, kRefused);
            EXPECT_EQ(after.bytes, 0u);
        }
        if (c.end == End::Rebalanced) {
            // The new start serves its own handles meanwhile.
            ULONG value = 0;
            UserResult result =
                ReadValue(Process64(), Adapter(unit)->unitIndex + 1, IOCTL_DEVICE_GET_BCD, &value);
            EXPECT_TRUE(result.ok) << result.error;
            EXPECT_EQ(value, kBcdDevice);
        }
        CloseUnit(Process64(), handle);
        if (c.end == End::Rebalanced) {
            EXPECT_EQ(StopUnit(unit), STATUS_SUCCESS);
        }
        ExpectNothingLeft();
    }
}

// Requests on a kept handle while the unit is pulled out, replayed over seeds of the
// deterministic schedule: each request either answers from the device as it was (the whole
// host name, the real bcdDevice) or is refused; none reads the device object, the descriptor or
// the configuration while, or after, the unit lets them go.
class PnpControlHandleRaceTest : public PnpControlHandleTest
{
protected:
    // Each seed boots a machine of its own.
    void SetUp() override {}
    void TearDown() override {}

    struct Asker
    {
        PnpControlHandleRaceTest* test;
        HANDLE handle;
        HANDLE gone; // set once the unit was pulled out and removed
        int answered;
        int refused;
        int unexpected;
    };

    static void Classify(Asker* asker, const Request& request, const Answer& answer)
    {
        if (!answer.ok) {
            ++(answer.error == kRefused && answer.bytes == 0 ? asker->refused : asker->unexpected);
            return;
        }
        // An answer comes from the device as it was: a bcdDevice of 0 or a missing controller
        // name would mean the request read the unit after it let its device go.
        bool whole =
            request.code == IOCTL_DEVICE_GET_BCD ? answer.firstValue == kBcdDevice : answer.bytes != 0;
        ++(whole ? asker->answered : asker->unexpected);
    }

    static DWORD WINAPI Run(LPVOID context)
    {
        auto* asker = static_cast<Asker*>(context);
        Sim::Process& process = asker->test->Process64();
        bool last = false;
        while (!last) {
            last = WaitForSingleObject(asker->gone, 0) == WAIT_OBJECT_0;
            for (const Request* request : {&kRequests[0], &kRequests[2]}) {
                Classify(asker, *request, Ask(process, asker->handle, *request));
            }
            // Virtual time moves while the removal waits for the device.
            Sleep(1);
        }
        return 0;
    }
};

TEST_F(PnpControlHandleRaceTest, ARequestUnderWayWhenTheUnitGoesEndsFirst)
{
    int answered = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Sim::PnpMachineOptions machine;
        machine.schedule = Sim::Schedule::Deterministic;
        machine.seed = seed;
        Start(machine);
        Sim::PnpDriverUnit& unit = StartUnit();
        ASSERT_NE(Adapter(unit), nullptr);
        {
            Sim::ProcessScope scope(Process64());
            Asker asker = {this, OpenUnit(Process64(), 1), CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, 0,
                           0};
            ASSERT_NE(asker.handle, INVALID_HANDLE_VALUE);
            HANDLE thread = CreateThread(nullptr, 0, Run, &asker, 0, nullptr);
            UnplugUnit(unit);
            SetEvent(asker.gone);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            CloseHandle(asker.gone);
            EXPECT_EQ(asker.unexpected, 0);
            // The round after the removal is refused.
            EXPECT_GE(asker.refused, 2);
            answered += asker.answered;
            CloseUnit(Process64(), asker.handle);
        }
        EXPECT_EQ(PnpManager::State(*unit.unit), UnitState::Removed);
        ExpectNothingLeft();
        Finish();
    }
    // Some seeds let requests in before the removal.
    EXPECT_GT(answered, 0);
}

} // namespace
} // namespace SysTest
