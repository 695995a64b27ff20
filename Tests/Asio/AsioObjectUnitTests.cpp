// The driver object over real units of the simulated machine: channels and their names across
// slots, rates and their tolerance, the clock source, buffer sizes and latencies as the kernel
// driver reports them, input monitoring through future, reset requests to the host, the control
// panel launch, and a host that calls in the wrong order or with bad values.
#include "Tests/Asio/AsioDriverSupport.h"
#include "Tests/Asio/AsioUnitsBench.h"

#include "Platform/Win32/WinUserHost.h"
#include "Shared/ControlCodes.h"

#include <cmath>
#include <string.h>
#include <vector>

namespace AsioDriverTest {
namespace {

// What the host's callbacks saw.
struct HostSeen
{
    std::vector<std::pair<LONG, LONG>> messages; // selector, value
    LONG acceptReset = 1;
    int switches = 0;
};
HostSeen seen;

void OnBufferSwitch(LONG, ASIOBool)
{
    ++seen.switches;
}
void OnRateChange(ASIOSampleRate) {}
LONG OnMessage(LONG selector, LONG value, void*, double*)
{
    seen.messages.push_back({selector, value});
    if (selector == kAsioSelectorSupported) {
        return value == kAsioResetRequest ? seen.acceptReset : 0;
    }
    return 1;
}
ASIOTime* OnTimeInfo(ASIOTime* params, LONG, ASIOBool)
{
    return params;
}
ASIOCallbacks hostCallbacks = {OnBufferSwitch, OnRateChange, OnMessage, OnTimeInfo};

class ObjectWithUnits : public ::testing::Test
{
protected:
    void SetUp() override { seen = HostSeen{}; }
    void TearDown() override
    {
        Release();
        bench.Finish();
    }

    // Boots with `units` units; low-latency mode off lets further units join the master.
    void Boot(unsigned units, bool lowLatency = true, ULONG bufSize2 = 5, bool monitor = false)
    {
        bench.Start(units);
        bench.ChangeSettings([&](UnitSettingsBlock& s) {
            s.asioLL2 = lowLatency ? 1 : 0;
            s.bufSize2 = bufSize2;
            s.asioMonitor = monitor ? 1 : 0;
        });
        CreateDriver();
    }
    void CreateDriver()
    {
        Sim::ProcessScope scope(bench.Process64());
        ASSERT_EQ(CreateThroughFactory(CLSID_TaloStation, reinterpret_cast<void**>(&driver)), S_OK);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    }
    void Release()
    {
        if (driver != nullptr) {
            Sim::ProcessScope scope(bench.Process64());
            EXPECT_EQ(driver->Release(), 0u);
            driver = nullptr;
        }
    }
    AsioOurs& Object() { return *static_cast<AsioOurs*>(driver); }
    std::string Name(bool input, LONG channel, ASIOError* result = nullptr)
    {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        strcpy(info.name, "untouched");
        ASIOError r = driver->getChannelInfo(&info);
        if (result != nullptr) {
            *result = r;
        }
        return info.name;
    }
    LONG Preferred()
    {
        LONG sizes[4] = {};
        EXPECT_EQ(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
        return sizes[2];
    }
    ASIOError CreateBuffers(LONG frames, LONG inputs = 2, LONG outputs = 2)
    {
        buffers.clear();
        for (LONG i = 0; i < inputs; ++i) {
            buffers.push_back({ASIOTrue, i, {nullptr, nullptr}});
        }
        for (LONG o = 0; o < outputs; ++o) {
            buffers.push_back({ASIOFalse, o, {nullptr, nullptr}});
        }
        return driver->createBuffers(buffers.data(), static_cast<LONG>(buffers.size()), frames,
                                     &hostCallbacks);
    }

    AsioUnitsBench bench;
    IASIO* driver = nullptr;
    std::vector<ASIOBufferInfo> buffers;
};

TEST_F(ObjectWithUnits, OneUnitsChannelsAndNames)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    char message[124] = "x";
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "");
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 4);
    const char* inputNames[] = {"1-2", "1-2(2)", "3-4", "3-4(4)", "MAIN", "MAIN(R)"};
    for (LONG i = 0; i < 6; ++i) {
        EXPECT_EQ(Name(true, i), inputNames[i]);
    }
    const char* outputNames[] = {"1-2", "1-2(2)", "3-4", "3-4(4)"};
    for (LONG o = 0; o < 4; ++o) {
        EXPECT_EQ(Name(false, o), outputNames[o]);
    }
    const struct
    {
        bool input;
        LONG channel;
    } outside[] = {{true, 6}, {false, 4}, {true, -1}, {false, -1}, {true, 0x7FFFFFFF}};
    for (const auto& c : outside) {
        ASIOError result = ASE_OK;
        EXPECT_EQ(Name(c.input, c.channel, &result), "untouched");
        EXPECT_EQ(result, ASE_InvalidParameter) << c.channel;
        EXPECT_EQ(Object().lastResult, ASE_InvalidParameter);
    }
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);
}

TEST_F(ObjectWithUnits, ChannelInfoTypeAndActiveFlags)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    ASIOChannelInfo info = {};
    info.isInput = ASIOTrue;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt32LSB) << "4 bytes per sample";
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_EQ(info.isActive, ASIOFalse);

    ASSERT_EQ(CreateBuffers(Preferred(), 1, 1), ASE_OK);
    const struct
    {
        bool input;
        LONG channel;
        ASIOBool active;
    } cases[] = {{true, 0, ASIOTrue}, {true, 1, ASIOFalse}, {false, 0, ASIOTrue}, {false, 3, ASIOFalse}};
    for (const auto& c : cases) {
        ASIOChannelInfo one = {};
        one.channel = c.channel;
        one.isInput = c.input ? ASIOTrue : ASIOFalse;
        ASSERT_EQ(driver->getChannelInfo(&one), ASE_OK);
        EXPECT_EQ(one.isActive, c.active) << c.input << " " << c.channel;
    }
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);

    // "32-bit samples" off in the driver settings: the 16-bit type, without a new object.
    bench.ChangeSettings([](UnitSettingsBlock& s) { s.asio32BitSamples = 0; });
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt16LSB);
}

// "32-bit samples" switched in the driver settings (as the panel writes them) after the host read
// the channels' type, before or after its createBuffers: the buffers are made with the size the
// kernel driver lays its rings out with, and the host, which holds the other type, is asked for a
// reset; its start is refused until it made the driver anew.
TEST_F(ObjectWithUnits, ASampleSizeSwitchedAfterTheHostReadTheTypeAsksForAReset)
{
    const struct
    {
        const char* name;
        ULONG from;
        ULONG to;
        bool afterBuffers;
        ASIOSampleType buffersType; // what getChannelInfo answers once the buffers exist
    } cases[] = {
        {"32 to 16 before createBuffers", 1, 0, false, ASIOSTInt16LSB},
        {"16 to 32 before createBuffers", 0, 1, false, ASIOSTInt32LSB},
        {"32 to 16 after createBuffers", 1, 0, true, ASIOSTInt32LSB},
        {"16 to 32 after createBuffers", 0, 1, true, ASIOSTInt16LSB},
    };
    bench.Start(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen = HostSeen{};
        bench.ChangeSettings([&](UnitSettingsBlock& s) {
            s.asioLL2 = 0;
            s.asio32BitSamples = c.from;
        });
        CreateDriver();
        Sim::ProcessScope scope(bench.Process64());
        ASIOChannelInfo info = {};
        info.isInput = ASIOTrue;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.type, c.from != 0 ? ASIOSTInt32LSB : ASIOSTInt16LSB);
        auto change = [&] { bench.ChangeSettings([&](UnitSettingsBlock& s) { s.asio32BitSamples = c.to; }); };
        if (!c.afterBuffers) {
            change();
        }
        ASSERT_EQ(CreateBuffers(Preferred()), ASE_OK);
        if (c.afterBuffers) {
            change();
        }
        ASSERT_EQ(seen.messages.size(), 2u);
        EXPECT_EQ(seen.messages[1].first, kAsioResetRequest);
        EXPECT_EQ(driver->start(), ASE_InvalidMode);
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.type, c.buffersType);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        Release();
    }
}

TEST_F(ObjectWithUnits, TwoUnitsNumberTheSecondUnitsChannels)
{
    Boot(2, false);
    Sim::ProcessScope scope(bench.Process64());
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_EQ(inputs, 12) << "the second unit joined";
    EXPECT_EQ(outputs, 8);
    EXPECT_EQ(Name(true, 6), "(2) 1-2");
    EXPECT_EQ(Name(true, 11), "(2) MAIN(R)");
    EXPECT_EQ(Name(false, 3), "3-4(4)");
    EXPECT_EQ(Name(false, 4), "(2) 1-2");
    // Two units cannot run at 192 kHz together; they are not even asked.
    EXPECT_EQ(driver->canSampleRate(192000.0), ASE_NoClock);
    EXPECT_EQ(driver->canSampleRate(96000.0), ASE_OK);
}

TEST_F(ObjectWithUnits, OnlyTheSecondSlotsUnitKeepsItsPrefix)
{
    bench.Start(2);
    bench.StopUnit(0); // unit 1 is unplugged before the host comes
    bench.RunFor(200 * Sim::kMillisecond);
    CreateDriver();
    Sim::ProcessScope scope(bench.Process64());
    ASSERT_EQ(Object().unitSet.openFlag[0], 0u) << "unit 1 is absent";
    ASSERT_EQ(Object().unitSet.openFlag[1], 1u);
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 4);
    EXPECT_EQ(Name(true, 0), "(2) 1-2");
    EXPECT_EQ(Name(true, 5), "(2) MAIN(R)");
    EXPECT_EQ(Name(false, 3), "(2) 3-4(4)");
}

TEST_F(ObjectWithUnits, SampleRatesAndTheirTolerance)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(driver->getSampleRate(nullptr), ASE_InvalidParameter);
    const struct
    {
        double rate;
        ASIOError expected;
    } cases[] = {
        {48000.0, ASE_OK},      {48000.05, ASE_OK},     {47999.95, ASE_OK}, {48000.2, ASE_NoClock},
        {47999.8, ASE_NoClock}, {12345.0, ASE_NoClock}, {0.0, ASE_NoClock}, {-48000.0, ASE_NoClock},
        {NAN, ASE_NoClock},     {1e30, ASE_NoClock},    {44100.0, ASE_OK},  {192000.0, ASE_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver->canSampleRate(c.rate), c.expected) << c.rate;
        EXPECT_EQ(Object().lastResult, c.expected);
    }
}

TEST_F(ObjectWithUnits, SetSampleRateChangesTheSession)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    // The rate already set: nothing to change, and no reset without buffers.
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(driver->setSampleRate(12345.0), ASE_NoClock);
    EXPECT_EQ(driver->setSampleRate(NAN), ASE_NoClock);
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0) << "a refused rate keeps the session's";
    EXPECT_TRUE(seen.messages.empty());
}

TEST_F(ObjectWithUnits, RateChangeUnderLiveBuffersAsksTheHostForAReset)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    ASSERT_EQ(CreateBuffers(Preferred()), ASE_OK);
    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
    EXPECT_TRUE(seen.messages.empty()) << "the same rate changes nothing";
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    // The status handler may ask again for the same change; every message is a reset request.
    ASSERT_GE(seen.messages.size(), 2u);
    for (size_t i = 0; i + 1 < seen.messages.size(); i += 2) {
        EXPECT_EQ(seen.messages[i].first, kAsioSelectorSupported);
        EXPECT_EQ(seen.messages[i + 1].first, kAsioResetRequest);
    }
    EXPECT_EQ(seen.messages[0], std::make_pair(LONG(kAsioSelectorSupported), LONG(kAsioResetRequest)));
    EXPECT_EQ(seen.messages[1], std::make_pair(LONG(kAsioResetRequest), LONG(0)));
    // The host's answer ends the object's useful life.
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(CreateBuffers(Preferred()), ASE_InvalidMode);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
}

// The kernel driver's rate-changed status: a reset is asked only while buffers exist and only
// when the master's reported rate left the session's (a change of the host's own has already
// brought the session there).
TEST_F(ObjectWithUnits, ReportedRateChangeAsksForAResetOnlyWhenTheUnitLeftTheSessionRate)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    EXPECT_EQ(Object().RateChangeReported(), 0); // no buffers
    ASSERT_EQ(CreateBuffers(Preferred()), ASE_OK);
    EXPECT_EQ(Object().RateChangeReported(), 0); // the unit reports the session's rate
    EXPECT_TRUE(seen.messages.empty());
    Object().unitSet.sessionRate = 48000; // the unit (at 44100) no longer runs the session's rate
    EXPECT_EQ(Object().RateChangeReported(), 1);
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[1], std::make_pair(LONG(kAsioResetRequest), LONG(0)));
    EXPECT_EQ(Object().resetPending, 1);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
}

TEST_F(ObjectWithUnits, ResetRequests)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    // Without buffers nothing is asked and nothing is pending.
    EXPECT_EQ(Object().RequestReset(), 0);
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_EQ(Object().resetPending, 0);

    // A host that does not support the request is asked once and nothing is pending.
    ASSERT_EQ(CreateBuffers(Preferred()), ASE_OK);
    seen.acceptReset = 0;
    EXPECT_EQ(Object().RequestReset(), 0);
    EXPECT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(Object().resetPending, 0);

    // A buffer size the driver does not offer: start asks for the reset and refuses.
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    seen = HostSeen{};
    ASSERT_EQ(CreateBuffers(Preferred() * 2), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[1].first, kAsioResetRequest);
    EXPECT_EQ(Object().resetPending, 1);
}

// A unit of two goes while the host has no buffers (it has read the channels of both): the driver
// has no callbacks to ask through then, so the host is asked for a reset once createBuffers gave
// them, and its start is refused until it made the driver anew.
class ObjectUnitLost : public ObjectWithUnits, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(ObjectUnitLost, BeforeTheBuffersItIsToldAtCreateBuffers)
{
    Boot(2, false);
    LONG inputs = 0;
    LONG outputs = 0;
    {
        Sim::ProcessScope scope(bench.Process64());
        ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 12);
    }
    bench.StopUnit(GetParam());
    bench.RunFor(200 * Sim::kMillisecond);
    Sim::ProcessScope scope(bench.Process64());
    EXPECT_TRUE(seen.messages.empty());
    ASSERT_EQ(CreateBuffers(Preferred()), ASE_OK);
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[1].first, kAsioResetRequest);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(Units, ObjectUnitLost, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::string(info.param == 0 ? "TheMaster" : "TheSecond");
                         });

TEST_F(ObjectWithUnits, ClockSourceAndBufferSizes)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    ASIOClockSource clocks[2] = {};
    LONG count = 2;
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Device");
    // An array of no records (or a count below it) gets nothing written, only the count.
    for (LONG given : {0, -1}) {
        ASIOClockSource untouched[1];
        memset(untouched, 0x5A, sizeof(untouched));
        count = given;
        ASSERT_EQ(driver->getClockSources(untouched, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(untouched[0].index, 0x5A5A5A5A) << given;
    }
    EXPECT_EQ(driver->getClockSources(nullptr, &count), ASE_InvalidParameter);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->setClockSource(1), ASE_InvalidParameter);
    EXPECT_EQ(driver->setClockSource(-1), ASE_InvalidParameter);

    LONG sizes[4] = {};
    ASSERT_EQ(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_OK);
    BufferSizeBlock kernel = {};
    ASSERT_TRUE(bench.Request(1, IOCTL_ASIO_GET_BUFFER_SIZE, &kernel, sizeof(kernel)));
    EXPECT_EQ(sizes[0], LONG(kernel.minFrames));
    EXPECT_EQ(sizes[1], LONG(kernel.maxFrames));
    EXPECT_EQ(sizes[2], LONG(kernel.preferredFrames));
    EXPECT_EQ(sizes[3], 0) << "the kernel driver offers one size";
    EXPECT_GT(sizes[2], 0);
    EXPECT_EQ(driver->getBufferSize(&sizes[0], nullptr, &sizes[2], &sizes[3]), ASE_InvalidParameter);
}

// The latencies in normal mode: the kernel driver's A and B plus N, and p + q of the formula, worked
// by hand from the period tables (c = R x PeriodMsTable[i] / 1000; f = R x 11 / 44100 where
// LatencyPadFlagTable[i] is set). N is the size the kernel driver offers until buffers exist, then
// the size created; `start` leads the output rings by q.
struct NormalModeCase
{
    ULONG rate, index;
    LONG offered, created;
    ULONG p, q;
};

class NormalModeLatencies : public ObjectWithUnits, public ::testing::WithParamInterface<NormalModeCase>
{
};

TEST_P(NormalModeLatencies, AddTheFormulasTerms)
{
    const NormalModeCase& c = GetParam();
    Boot(1, false, c.index);
    Sim::ProcessScope scope(bench.Process64());
    if (c.rate != 44100) {
        ASSERT_EQ(driver->setSampleRate(c.rate), ASE_OK);
    }
    ASSERT_EQ(Preferred(), c.offered);
    LatencyBlock kernel = {};
    ASSERT_TRUE(bench.Request(1, IOCTL_ASIO_GET_LATENCIES, &kernel, sizeof(kernel)));
    LONG in = 0, out = 0;
    if (c.created == c.offered) {
        ASSERT_EQ(driver->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, c.offered + LONG(kernel.inputLatency));
        EXPECT_EQ(out, LONG(kernel.outputLatency + c.p + c.q));
    }
    EXPECT_EQ(Object().OutputLeadFrames(), 0u) << "no buffers: no lead";
    ASSERT_EQ(CreateBuffers(c.created), ASE_OK);
    ASSERT_TRUE(bench.Request(1, IOCTL_ASIO_GET_LATENCIES, &kernel, sizeof(kernel)));
    ASSERT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, c.created + LONG(kernel.inputLatency));
    EXPECT_EQ(out, LONG(kernel.outputLatency + c.p + c.q));
    EXPECT_EQ(Object().OutputLeadFrames(), c.q);
    EXPECT_EQ(driver->getLatencies(nullptr, &out), ASE_InvalidParameter);
}

INSTANTIATE_TEST_SUITE_P(
    ByHand, NormalModeLatencies,
    ::testing::Values(
        // 44100 Hz, index 0: c = 44, f = 0. N = 48 > c: k = 2, t = 11 < N: p = t, q = 45k - N + 45.
        NormalModeCase{44100, 0, 48, 48, 11, 87},
        // Index 1: the same c, f = 11.
        NormalModeCase{44100, 1, 48, 48, 11, 98},
        // N = 85 > c with t = 86 >= N: h = 2, p = N - h = 83, q = 90 - 85 + 45 + h = 52.
        NormalModeCase{44100, 0, 48, 85, 83, 52},
        // N = 32 < c: p = 32 x 2 - 44 + 1 = 21, q = 90 - 32 x 1 = 58.
        NormalModeCase{44100, 0, 48, 32, 21, 58},
        // 48000 Hz, index 0: N = c = 48: a = 49 beats t = 3, d = 99 beats b = 50; p >= N folds
        // back: q = 99 + 2 = 101, p = 96 - 49 - 1 = 46.
        NormalModeCase{48000, 0, 48, 48, 46, 101},
        // 48000 Hz, index 5: c = 144, N = 256 > c: k = 2, t = 228 < N: q = 290 - 256 + 145 = 179.
        NormalModeCase{48000, 5, 256, 256, 228, 179},
        // 96000 Hz, index 1: N = c = 96, f = 23: a = 97, d = 195, folded: q = 195 + 23 + 2 = 220,
        // p = 192 - 97 - 1 = 94.
        NormalModeCase{96000, 1, 96, 96, 94, 220},
        // 96000 Hz, index 9: c = 960, N = 4096 > c: k = 5, t = 3398: q = 4805 - 4096 + 961 = 1670.
        NormalModeCase{96000, 9, 4096, 4096, 3398, 1670},
        // N = 512 < c: p = 512 x 2 - 960 + 1 = 65, q = 1922 - 512 x 1 = 1410.
        NormalModeCase{96000, 9, 4096, 512, 65, 1410}));

// The low-latency table's values by buffer-size index.
class Latencies : public ObjectWithUnits, public ::testing::WithParamInterface<ULONG>
{
};

TEST_P(Latencies, LowLatencyModeAddsTheTableValue)
{
    const ULONG index = GetParam();
    Boot(1, true, index);
    Sim::ProcessScope scope(bench.Process64());
    LatencyBlock kernel = {};
    ASSERT_TRUE(bench.Request(1, IOCTL_ASIO_GET_LATENCIES, &kernel, sizeof(kernel)));
    BufferSizeBlock sizes = {};
    ASSERT_TRUE(bench.Request(1, IOCTL_ASIO_GET_BUFFER_SIZE, &sizes, sizeof(sizes)));
    const ULONG table = ULONG(kDefaultRateTimingTables.LowLatencyOutputLatencyTable[0][index]);
    LONG in = 0, out = 0;
    ASSERT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, LONG(sizes.preferredFrames + kernel.inputLatency));
    EXPECT_EQ(out, LONG(kernel.outputLatency + table));
    EXPECT_EQ(Object().OutputLeadFrames(), table);
    // A session rate outside the table's eight adds nothing.
    Object().unitSet.sessionRate = 22050;
    ASSERT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(out, LONG(kernel.outputLatency));
    Object().unitSet.sessionRate = 44100;
}

INSTANTIATE_TEST_SUITE_P(BufferSizeIndex, Latencies, ::testing::Values(0u, 1u, 5u, 9u));

TEST_F(ObjectWithUnits, InputMonitorThroughFuture)
{
    Boot(1, true, 5, true);
    Sim::ProcessScope scope(bench.Process64());
    EXPECT_EQ(driver->future(kAsioCanInputMonitor, nullptr), ASE_SUCCESS);
    const struct
    {
        LONG input;
        ASIOBool state;
        ASIOError expected;
    } cases[] = {
        {-1, ASIOTrue, ASE_SUCCESS}, {-1, ASIOFalse, ASE_SUCCESS},  {0, ASIOTrue, ASE_SUCCESS},
        {5, ASIOFalse, ASE_SUCCESS}, {6, ASIOTrue, ASE_NotPresent},
    };
    for (const auto& c : cases) {
        ASIOInputMonitor monitor = {c.input, 0, 0x20000000, c.state, 0x3FFFFFFF};
        EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), c.expected) << c.input;
    }
    EXPECT_EQ(driver->future(kAsioSetInputMonitor, nullptr), ASE_InvalidParameter);
}

TEST_F(ObjectWithUnits, MonitoringNotAllowedBySettings)
{
    Boot(1, true, 5, false);
    Sim::ProcessScope scope(bench.Process64());
    ASIOInputMonitor monitor = {0, 0, 0x20000000, ASIOTrue, 0};
    EXPECT_EQ(driver->future(kAsioCanInputMonitor, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_NotPresent);
}

TEST_F(ObjectWithUnits, ControlPanelMissingShowsItsCommandLine)
{
    Boot(1);
    Platform::InstallLinkedModule(AsioDriverModule());
    Sim::ProcessScope scope(bench.Process64());
    // Loaded as COM loads it, the library knows its folder; the panel is not there.
    HMODULE library = LoadLibraryW(reinterpret_cast<LPCWSTR>(AsioDriverPath().c_str()));
    ASSERT_NE(library, nullptr);
    Platform::HostScriptAnswer("MessageBox", IDOK);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    std::vector<Platform::LaunchRecord> launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_FALSE(launches[0].started);
    EXPECT_EQ(launches[0].error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    std::vector<Platform::HostModalRecord> boxes = Platform::HostModalRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, "MessageBox");
    EXPECT_EQ(boxes[0].text, u"\"C:\\Windows\\System32\\Vxdp4420.exe\" DrvConfig 0");
    EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK));
    EXPECT_EQ(Object().lastResult, ASE_OK);
    EXPECT_TRUE(FreeLibrary(library));
}

TEST_F(ObjectWithUnits, BadHostCallsAreAnsweredWithErrors)
{
    Boot(1);
    Sim::ProcessScope scope(bench.Process64());
    const LONG preferred = Preferred();
    // Out of order.
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(driver->stop(), ASE_InvalidMode);
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode);
    // Bad sizes and channels; nothing stays made.
    EXPECT_EQ(CreateBuffers(0), ASE_NoMemory);
    EXPECT_EQ(CreateBuffers(-1), ASE_NoMemory);
    EXPECT_EQ(CreateBuffers(16385), ASE_NoMemory);
    EXPECT_EQ(CreateBuffers(preferred, 7, 0), ASE_InvalidParameter);
    EXPECT_EQ(CreateBuffers(preferred, 0, 5), ASE_InvalidParameter);
    EXPECT_EQ(Object().bufferSize, 0u);
    // Twice.
    ASSERT_EQ(CreateBuffers(preferred), ASE_OK);
    EXPECT_NE(buffers[0].buffers[0], nullptr);
    EXPECT_EQ(CreateBuffers(preferred), ASE_InvalidMode);
    EXPECT_EQ(buffers[0].buffers[0], nullptr) << "the refused call hands out nothing";
    EXPECT_NE(Object().bufferSize, 0u) << "the first buffers stay";
    // Started and released without stop or dispose: the object stops and closes everything.
    ASSERT_EQ(driver->start(), ASE_OK);
    bench.RunFor(50 * Sim::kMillisecond);
    EXPECT_GT(seen.switches, 0);
    Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

} // namespace
} // namespace AsioDriverTest
