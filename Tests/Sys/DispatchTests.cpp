// The dispatcher's own rules: unknown codes, buffer sizes, routing by code, the high-speed gate,
// the peak-stream bracket and the per-unit serialisation of requests.
#include "ParamTestSupport.h"

#include "Platform/Nt/RegistryHost.h"
#include "Shared/ControlCodeTable.h"
#include "Shared/ControlRecords.h"
#include "Shared/UnitSettings.h"
#include "Sys/sysw10/DriverGlobals.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <thread>

namespace SysTest {
namespace {

class DispatchTest : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        highSpeed_ = StartUnit();
        fullSpeed_ = StartUnit(FullSpeedOptions());
        for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
            unit->adapter->usbDevice.paramBlock.engine = &engine_;
        }
        peakHandle_ = [this] {
            Sim::ProcessScope scope(Process64());
            return CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }();
    }

    void TearDown() override
    {
        for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
            DropPeakEvent(unit);
            unit->adapter->usbDevice.paramBlock.engine = nullptr;
        }
        DriverFixture::TearDown();
    }

    // Gives the unit's block a referenced peak-stream event, as SET_PEAK_STREAM would.
    PRKEVENT HoldPeakEvent(TestUnit* unit)
    {
        Sim::ProcessScope scope(Process64());
        PVOID object = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(peakHandle_, SYNCHRONIZE, *ExEventObjectType,
                                                            KernelMode, &object, nullptr));
        unit->adapter->usbDevice.paramBlock.peakStreamEvent = (PRKEVENT)object;
        return (PRKEVENT)object;
    }
    void DropPeakEvent(TestUnit* unit)
    {
        PRKEVENT& event = unit->adapter->usbDevice.paramBlock.peakStreamEvent;
        if (event != nullptr) {
            ObDereferenceObject(event);
            event = nullptr;
        }
    }
    // The engine's peak stream on with the event, as the engine would hold it.
    void PeakStreamOn(PRKEVENT event)
    {
        engine_.count = 1;
        engine_.flag = TRUE;
        engine_.event = event;
        engine_.flagChanges = 0;
    }

    // A request buffer of the given size, filled with a pattern.
    static std::vector<UCHAR> Buffer(size_t size, UCHAR fill = 0x5A)
    {
        return std::vector<UCHAR>(size, fill);
    }

    // A request with a buffer too short for its code.
    struct ShortRequest
    {
        ULONG code;
        ULONG input;
        ULONG output;
        friend std::ostream& operator<<(std::ostream& out, const ShortRequest& r)
        {
            return out << std::hex << r.code << std::dec << " in " << r.input << " out " << r.output;
        }
    };

    // Every code with a record, sent with no buffers, with the input one byte short and with the
    // output one byte short, against the minimum of a 64-bit or of a 32-bit process.
    static std::vector<ShortRequest> ShortRequests(bool from32Bit)
    {
        std::vector<ShortRequest> requests;
        for (const ControlCodeInfo& info : kControlCodeTable) {
            ULONG input = from32Bit && info.minBytes32Bit != 0 ? info.minBytes32Bit : info.minInputBytes;
            ULONG output = from32Bit && info.minBytes32Bit != 0 ? info.minBytes32Bit : info.minOutputBytes;
            if ((input == 0 && output == 0) || info.handler == ControlHandler::None) {
                continue;
            }
            for (ShortRequest shape :
                 {ShortRequest{info.code, 0, 0}, ShortRequest{info.code, input ? input - 1 : 0, output},
                  ShortRequest{info.code, input, output ? output - 1 : 0}}) {
                if (shape.input < input || shape.output < output) {
                    requests.push_back(shape);
                }
            }
        }
        return requests;
    }

    // What a refused request must leave as it was.
    struct Effects
    {
        UnitSettingsBlock requested;
        UnitSettingsBlock active;
        ULONG peakSwitches;
        bool settingsSaved;
    };

    Effects EffectsOn(TestUnit*)
    {
        return {g_Driver.settings->requested, g_Driver.settings->active, (ULONG)engine_.flagChanges,
                Platform::GetRegistryDword(CommonKeyPath(), "BufSize2").has_value()};
    }

    void ExpectNoEffect(const Effects& before, TestUnit* unit, const ShortRequest& request)
    {
        Effects after = EffectsOn(unit);
        EXPECT_EQ(0, std::memcmp(&before.requested, &after.requested, sizeof(UnitSettingsBlock))) << request;
        EXPECT_EQ(0, std::memcmp(&before.active, &after.active, sizeof(UnitSettingsBlock))) << request;
        EXPECT_EQ(before.peakSwitches, after.peakSwitches) << request;
        EXPECT_EQ(before.settingsSaved, after.settingsSaved) << request;
    }

    TestUnit* highSpeed_ = nullptr;
    TestUnit* fullSpeed_ = nullptr;
    RecordingEngine engine_;
    HANDLE peakHandle_ = nullptr;
};

TEST_F(DispatchTest, UnknownCodesAndTheExpansionCodeAreInvalidOnEveryUnit)
{
    for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
        for (ULONG code : {IOCTL_EXPANSION_SET_VALUE, 0x222000u, 0x222037u, 0x223034u, 0x222164u}) {
            auto buffer = Buffer(64);
            RequestResult result = KernelIoctl(unit, code, buffer.data(), 64, 64);
            EXPECT_EQ(STATUS_INVALID_PARAMETER, result.status) << std::hex << code;
            EXPECT_EQ(64u, result.information) << std::hex << code;
        }
    }
    auto buffer = Buffer(4);
    UserResult user = UserIoctl(Process64(), 1, IOCTL_EXPANSION_SET_VALUE, buffer.data(), 4, 4);
    EXPECT_FALSE(user.ok);
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_PARAMETER), user.error);
}

TEST_F(DispatchTest, ShortBuffersAreRefusedWithoutInformationOrEffect)
{
    // With a peak-stream event held, a request that got through would switch the peak stream.
    PeakStreamOn(HoldPeakEvent(highSpeed_));
    EXPECT_FALSE(EffectsOn(highSpeed_).settingsSaved);

    for (const ShortRequest& request : ShortRequests(false)) {
        Effects before = EffectsOn(highSpeed_);
        auto buffer = Buffer(sizeof(HostNameBlock) + 8);
        RequestResult result =
            KernelIoctl(highSpeed_, request.code, buffer.data(), request.input, request.output);
        EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, result.status) << request;
        EXPECT_EQ(0u, result.information) << request;
        ExpectNoEffect(before, highSpeed_, request);
    }
    for (const ShortRequest& request : ShortRequests(true)) {
        Effects before = EffectsOn(highSpeed_);
        auto buffer = Buffer(sizeof(HostNameBlock) + 8);
        UserResult result = UserIoctl(Process32(), highSpeed_->number, request.code, buffer.data(),
                                      request.input, request.output);
        EXPECT_FALSE(result.ok) << request;
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), result.error) << request;
        EXPECT_EQ(0u, result.bytes) << request;
        ExpectNoEffect(before, highSpeed_, request);
    }
    DropPeakEvent(highSpeed_);

    // The same request at full size gets through.
    SettingsRequest request = {};
    request.settings = g_Driver.settings->requested;
    request.settings.bufSize2 = 2;
    auto shortResult = UserIoctl(Process64(), 1, IOCTL_SETTINGS_SET, &request, 343, 343);
    EXPECT_FALSE(shortResult.ok);
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), shortResult.error);
    EXPECT_EQ(5u, g_Driver.settings->requested.bufSize2);
    auto fullResult = UserIoctl(Process64(), 1, IOCTL_SETTINGS_SET, &request, 344, 344);
    EXPECT_TRUE(fullResult.ok);
    EXPECT_EQ(344u, fullResult.bytes);
    EXPECT_EQ(2u, g_Driver.settings->requested.bufSize2);
}

TEST_F(DispatchTest, ParamRequestSizeFollowsItsCommand)
{
    struct Case
    {
        ULONG command;
        ULONG bytes;
        NTSTATUS status;
    };
    const Case cases[] = {
        {kParamCommandReadState, 40, STATUS_BUFFER_TOO_SMALL},
        {kParamCommandReadState, 183, STATUS_BUFFER_TOO_SMALL},
        {kParamCommandReadState, 184, STATUS_SUCCESS},
        {kParamCommandReadLevels, 79, STATUS_BUFFER_TOO_SMALL},
        {kParamCommandReadLevels, 80, STATUS_SUCCESS},
        {4, 39, STATUS_BUFFER_TOO_SMALL},
        {4, 40, STATUS_SUCCESS},
        {6, 40, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        auto buffer = Buffer(256, 0);
        std::memcpy(buffer.data() + kParamRequestCommandOffset, &c.command, 4);
        RequestResult result = KernelIoctl(highSpeed_, IOCTL_PARAM_REQUEST, buffer.data(), c.bytes, c.bytes);
        EXPECT_EQ(c.status, result.status) << c.command << " with " << c.bytes;
        EXPECT_EQ(c.status == STATUS_BUFFER_TOO_SMALL ? 0u : c.bytes, result.information);
    }
}

TEST_F(DispatchTest, MapRequestIsShorterFromAThirtyTwoBitProcess)
{
    auto buffer = Buffer(32, 0);
    UserResult from64 = UserIoctl(Process64(), 1, IOCTL_ASIO_MAP_BUFFER, buffer.data(), 20, 20);
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), from64.error);
    UserResult from32 = UserIoctl(Process32(), 1, IOCTL_ASIO_MAP_BUFFER, buffer.data(), 20, 20);
    EXPECT_NE(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), from32.error);
    UserResult short32 = UserIoctl(Process32(), 1, IOCTL_ASIO_MAP_BUFFER, buffer.data(), 19, 19);
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), short32.error);
    UserResult full64 = UserIoctl(Process64(), 1, IOCTL_ASIO_MAP_BUFFER, buffer.data(), 32, 32);
    EXPECT_NE(RtlNtStatusToDosError(STATUS_BUFFER_TOO_SMALL), full64.error);
}

TEST_F(DispatchTest, AsioCodesNeedHighSpeedExceptTheInputMonitor)
{
    auto buffer = Buffer(64, 0);
    RequestResult reserved = KernelIoctl(highSpeed_, IOCTL_ASIO_RESERVED_84D, nullptr, 0, 0);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, reserved.status);
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, KernelIoctl(fullSpeed_, IOCTL_ASIO_RESERVED_84D, nullptr, 0, 0).status);
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED,
              KernelIoctl(fullSpeed_, IOCTL_ASIO_GET_SAMPLE_RATE, buffer.data(), 8, 8).status);
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, KernelIoctl(fullSpeed_, IOCTL_ASIO_OUTPUT_READY, nullptr, 0, 0).status);

    for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
        RequestResult monitor = KernelIoctl(unit, IOCTL_ASIO_SET_INPUT_MONITOR, buffer.data(), 28, 28);
        EXPECT_EQ(STATUS_SUCCESS, monitor.status);
        EXPECT_EQ(28u, monitor.information);
    }
}

TEST_F(DispatchTest, PeakStreamIsPausedAroundTheAsioStopWhileAnEventIsHeld)
{
    for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
        auto stop = Buffer(12, 0);

        // Without an event the peak stream is not touched.
        PeakStreamOn(nullptr);
        KernelIoctl(unit, IOCTL_ASIO_STOP, stop.data(), 12, 12);
        EXPECT_EQ(0, engine_.flagChanges);

        PRKEVENT peakEvent = HoldPeakEvent(unit);
        for (ULONG code : {IOCTL_ASIO_STOP, IOCTL_ASIO_RESERVED_84B}) {
            PeakStreamOn(peakEvent);
            // The stop succeeds at high speed (the reserved code and full speed fail), and the
            // peak stream is on again afterwards with the held event.
            RequestResult result = KernelIoctl(unit, code, stop.data(), code == IOCTL_ASIO_STOP ? 12 : 0,
                                               code == IOCTL_ASIO_STOP ? 12 : 0);
            EXPECT_EQ(unit == highSpeed_ && code == IOCTL_ASIO_STOP, NT_SUCCESS(result.status));
            EXPECT_EQ(2, engine_.flagChanges);
            EXPECT_EQ(1u, engine_.count);
            EXPECT_EQ(peakEvent, engine_.event);
        }
        DropPeakEvent(unit);
    }
}

TEST_F(DispatchTest, SetStreamSwitchesThePeakStreamOnlyWhileAnEventIsHeld)
{
    ValueBlock value = {0xEEEE, 1};
    RequestResult result = KernelIoctl(highSpeed_, IOCTL_PARAM_SET_STREAM, &value, 8, 8);
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    EXPECT_EQ(0, engine_.flagChanges);

    PRKEVENT peakEvent = HoldPeakEvent(highSpeed_);
    struct Case
    {
        ULONG value;
        ULONG count;
        PRKEVENT event;
    };
    for (Case c : {Case{1, 1, peakEvent}, Case{0, 0, nullptr}, Case{1, 1, peakEvent}, Case{7, 0, nullptr}}) {
        value.value = c.value;
        UserResult user = UserIoctl(Process64(), 1, IOCTL_PARAM_SET_STREAM, &value, 8, 8);
        EXPECT_TRUE(user.ok);
        EXPECT_EQ(c.count, engine_.count) << c.value;
        EXPECT_EQ(c.event, engine_.event) << c.value;
        EXPECT_EQ(peakEvent, highSpeed_->adapter->usbDevice.paramBlock.peakStreamEvent);
        EXPECT_EQ(0xEEEEu, value.reserved);
    }
}

// What a request answers, and what it does to a peak stream that is on.
struct Route
{
    NTSTATUS status;
    int peakSwitches = 0; // of a peak stream that is on with a held event
};

constexpr Route kDeviceInfo = {STATUS_SUCCESS};
constexpr Route kInfPathWithoutKey = {STATUS_INVALID_HANDLE}; // DeviceInfoIoctl's own answer
constexpr Route kRefused = {STATUS_INVALID_PARAMETER};
constexpr Route kNoHighSpeed = {STATUS_NOT_IMPLEMENTED};
constexpr Route kPausedNoHighSpeed = {STATUS_NOT_IMPLEMENTED, 2};
// The clock answers at high speed; a unit at full speed has no engine and so no clock.
constexpr Route kClock = {STATUS_SUCCESS};
constexpr Route kNoClock = {STATUS_NOT_IMPLEMENTED};
// A zeroed ValueBlock asks for 0 Hz, which no unit takes.
constexpr Route kClockSetZero = {STATUS_INVALID_HANDLE};
// The ASIO session answers at high speed; a zeroed record names no mapping, event or rate.
constexpr Route kAsio = {STATUS_SUCCESS};
constexpr Route kAsioRefused = {STATUS_INVALID_PARAMETER};
constexpr Route kAsioWait1 = {STATUS_WAIT_1};
constexpr Route kAsioPaused = {STATUS_SUCCESS, 2};
constexpr Route kAsioReservedPaused = {STATUS_INVALID_PARAMETER, 2};
constexpr Route kInputMonitor = {STATUS_SUCCESS};
// A zeroed request is REGISTER_EVENT of no handle: answered with result 0.
constexpr Route kParamRequest = {STATUS_SUCCESS};
// A zeroed ValueBlock switches the peak stream off.
constexpr Route kPeakStream = {STATUS_SUCCESS, 1};

struct RouteCase
{
    ULONG code;
    Route highSpeed;
    Route fullSpeed;
};

const RouteCase kRouteCases[] = {
    {0x222034, kInfPathWithoutKey, kInfPathWithoutKey},  // IOCTL_DEVICE_GET_INF_PATH
    {0x222038, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_IN_USE
    {0x22203C, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_HOST_NAME
    {0x222040, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_CHANNELS
    {0x222044, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_HIGH_SPEED
    {0x222048, kRefused, kRefused},                      // IOCTL_EXPANSION_SET_VALUE
    {0x22204C, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_RESERVED
    {0x222050, kClock, kNoClock},                        // IOCTL_DEVICE_GET_RATE
    {0x22211C, kAsioRefused, kNoHighSpeed},              // IOCTL_ASIO_START
    {0x222120, kAsioPaused, kPausedNoHighSpeed},         // IOCTL_ASIO_STOP
    {0x222124, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_UNMAP_BUFFER
    {0x222128, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_LATENCIES
    {0x22212C, kAsioReservedPaused, kPausedNoHighSpeed}, // IOCTL_ASIO_RESERVED_84B
    {0x222130, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_BUFFER_SIZE
    {0x222134, kAsioRefused, kNoHighSpeed},              // IOCTL_ASIO_RESERVED_84D
    {0x222138, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_SAMPLE_SIZE
    {0x22213C, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_POSITION
    {0x222140, kAsioRefused, kNoHighSpeed},              // IOCTL_ASIO_MAP_BUFFER
    {0x222144, kInputMonitor, kInputMonitor},            // IOCTL_ASIO_SET_INPUT_MONITOR
    {0x222150, kAsioRefused, kNoHighSpeed},              // IOCTL_ASIO_REGISTER
    {0x222154, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_UNREGISTER
    {0x222158, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_SET_BUS_TIME
    {0x22215C, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_SET_SESSION_INFO
    {0x222160, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_SESSION_INFO
    {0x222167, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_OUTPUT_READY
    {0x2221E8, kDeviceInfo, kDeviceInfo},                // IOCTL_SETTINGS_GET
    {0x2221EC, kDeviceInfo, kDeviceInfo},                // IOCTL_SETTINGS_SET
    {0x2221F8, kDeviceInfo, kDeviceInfo},                // IOCTL_SETTINGS_GET_PENDING
    {0x22225C, kParamRequest, kParamRequest},            // IOCTL_PARAM_REQUEST
    {0x222260, kPeakStream, kPeakStream},                // IOCTL_PARAM_SET_STREAM
    {0x222320, kClock, kNoClock},                        // IOCTL_CLOCK_GET_RATE
    {0x222324, kClock, kNoClock},                        // IOCTL_CLOCK_GET_REPORTED_RATE
    {0x222328, kClockSetZero, kNoClock},                 // IOCTL_CLOCK_SET_RATE
    {0x22232C, kClock, kNoClock},                        // IOCTL_CLOCK_CAN_RATE
    {0x222340, kClock, kNoClock},                        // IOCTL_CLOCK_GET_STATUS
    {0x222344, kClock, kNoClock},                        // IOCTL_CLOCK_GET_ASIO_ACTIVE
    {0x222348, kClock, kNoClock},                        // IOCTL_CLOCK_GET_WDM_ACTIVE
    {0x2223E8, kAsioRefused, kNoHighSpeed},              // IOCTL_ASIO_SET_SAMPLE_RATE
    {0x2223EC, kAsioWait1, kNoHighSpeed},                // IOCTL_ASIO_CAN_SAMPLE_RATE
    {0x2223F0, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_STATUS
    {0x2223F4, kAsio, kNoHighSpeed},                     // IOCTL_ASIO_GET_SAMPLE_RATE
    {0x222640, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_BCD
    {0x222644, kAsioWait1, kNoHighSpeed},                // IOCTL_ASIO_GET_LOW_LATENCY
    {0x222648, kDeviceInfo, kDeviceInfo},                // IOCTL_DEVICE_GET_VERSION
    // Codes outside the table.
    {0x222000, kRefused, kRefused},
    {0x222037, kRefused, kRefused},
    {0x222164, kRefused, kRefused},
    {0x223034, kRefused, kRefused},
};

TEST_F(DispatchTest, EachCodeReachesItsHandler)
{
    for (const ControlCodeInfo& info : kControlCodeTable) {
        EXPECT_TRUE(std::any_of(std::begin(kRouteCases), std::end(kRouteCases),
                                [&](const RouteCase& c) { return c.code == info.code; }))
            << std::hex << info.code;
    }

    // Held, so that IOCTL_PARAM_SET_STREAM and the peak-stream pause reach the peak stream.
    for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
        HoldPeakEvent(unit);
    }
    for (const RouteCase& c : kRouteCases) {
        for (TestUnit* unit : {highSpeed_, fullSpeed_}) {
            const Route& route = unit == highSpeed_ ? c.highSpeed : c.fullSpeed;
            const char* speed = unit == highSpeed_ ? " at high speed" : " at full speed";
            PeakStreamOn(unit->adapter->usbDevice.paramBlock.peakStreamEvent);
            auto buffer = Buffer(sizeof(HostNameBlock), 0);
            bool neither = ControlCode::MethodOf(c.code) == ControlCode::kMethodNeither;
            ULONG length = neither ? 0 : sizeof(HostNameBlock);
            RequestResult result =
                KernelIoctl(unit, c.code, neither ? nullptr : buffer.data(), length, length);
            EXPECT_EQ(route.status, result.status) << std::hex << c.code << speed;
            EXPECT_EQ(length, result.information) << std::hex << c.code << speed;
            EXPECT_EQ(route.peakSwitches, engine_.flagChanges) << std::hex << c.code << speed;
        }
    }
}

TEST_F(DispatchTest, OutputBeyondTheInputComesBackZeroed)
{
    auto buffer = Buffer(64, 0xC9);
    RequestResult result = KernelIoctl(highSpeed_, IOCTL_DEVICE_GET_HIGH_SPEED, buffer.data(), 4, 64);
    EXPECT_EQ(STATUS_SUCCESS, result.status);
    EXPECT_EQ(64u, result.information);
    ULONG value;
    std::memcpy(&value, buffer.data(), 4);
    EXPECT_EQ(1u, value);
    for (size_t i = 4; i < 64; ++i) {
        EXPECT_EQ(0, buffer[i]) << i;
    }
}

// Requests of one unit run one at a time in the driver; requests of two units run in parallel.
class DispatchConcurrencyTest : public DriverFixture
{
protected:
    // Two user threads each send one slow host-name request; answers the virtual time taken.
    uint64_t TwoRequests(ULONG firstUnit, ULONG secondUnit)
    {
        ResetHostNameConcurrency();
        uint64_t start = Machine().Now();
        struct Job
        {
            DispatchConcurrencyTest* test;
            ULONG unit;
            UserResult result;
        };
        Job jobs[2] = {{this, firstUnit, {}}, {this, secondUnit, {}}};
        Sim::ProcessScope scope(Process64());
        HANDLE threads[2];
        for (Job& job : jobs) {
            threads[&job - jobs] = CreateThread(
                nullptr, 0,
                [](LPVOID context) -> DWORD {
                    auto* job = static_cast<Job*>(context);
                    HostNameBlock block = {};
                    job->result =
                        job->test->UserIoctl(job->test->Process64(), job->unit, IOCTL_DEVICE_GET_HOST_NAME,
                                             &block, sizeof(block), sizeof(block));
                    return 0;
                },
                &job, 0, nullptr);
        }
        WaitForMultipleObjects(2, threads, TRUE, INFINITE);
        for (HANDLE thread : threads) {
            CloseHandle(thread);
        }
        for (Job& job : jobs) {
            EXPECT_TRUE(job.result.ok);
        }
        return Machine().Now() - start;
    }
};

TEST_F(DispatchConcurrencyTest, RequestsOfOneUnitAreSerialisedAndTwoUnitsRunInParallel)
{
    UnitOptions slow;
    slow.hostName.reportedBytes = 8;
    slow.hostName.nameBytes = Utf16Bytes(u"HCD0");
    slow.hostName.delayMs = 20;
    TestUnit* first = StartUnit(slow);
    TestUnit* second = StartUnit(slow);

    uint64_t oneUnit = TwoRequests(1, 1);
    EXPECT_EQ(1, HostNameConcurrency(first).unitMax);
    EXPECT_EQ(1, HostNameConcurrency(first).allMax);
    EXPECT_GE(oneUnit, 40 * Sim::kMillisecond);

    uint64_t twoUnits = TwoRequests(1, 2);
    EXPECT_EQ(1, HostNameConcurrency(second).unitMax);
    EXPECT_EQ(2, HostNameConcurrency(second).allMax);
    EXPECT_LT(twoUnits, 40 * Sim::kMillisecond);
}

} // namespace
} // namespace SysTest
