// The ASIO requests that answer from the settings, the rates and the session: buffer sizes by
// rate and mode, sample size, latencies, usable and stored rates, the status flags, the
// low-latency switch and the output hand-over, and requests out of the client's order.
#include "Tests/Sys/AsioFixture.h"

namespace SysTest {
namespace {

class AsioRequestTest : public AsioFixture
{
protected:
    NTSTATUS SessionRate(ULONG rate, ULONG flag = 1)
    {
        RateRequest request = {0, rate, flag};
        return Kernel(IOCTL_ASIO_SET_SAMPLE_RATE, &request, sizeof(request));
    }
    ULONG Value(ULONG code)
    {
        ValueBlock block = {0, 0xAAAA};
        EXPECT_EQ(STATUS_SUCCESS, Kernel(code, &block, sizeof(block)));
        return block.value;
    }
};

struct BufferSizeCase
{
    ULONG rate;
    ULONG lowLatency;
    ULONG bufSize2;
    ULONG frames;
};

TEST_F(AsioRequestTest, BufferSizesFollowTheRateAndTheMode)
{
    const BufferSizeCase cases[] = {
        {44100, 0, 5, 256},
        {44100, 1, 5, 256},
        {88200, 0, 5, 512},
        {88200, 1, 5, 512},
        {32000, 1, 5, 112},
        {32000, 0, 5, 256},
        {32000, 1, 0, 112},
        {48000, 1, 0, 32},
        {96000, 0, 9, 4096},
        {192000, 1, 2, 256},
        {400000, 0, 5, 1360},
        {384000, 0, 9, 16384},
        // Rates a client may store whose scaled value wraps the signed 32-bit arithmetic, before
        // and at its rounding step.
        {126322567, 0, 5, 0},
        {63161283, 0, 5, 4294752576u},
    };
    for (const BufferSizeCase& c : cases) {
        SetActive(c.bufSize2, c.lowLatency);
        ASSERT_EQ(STATUS_SUCCESS, SessionRate(c.rate));
        BufferSizeBlock block = {1, 2, 3, 4};
        ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_BUFFER_SIZE, &block, sizeof(block)));
        EXPECT_EQ(c.frames, block.minFrames) << c.rate << " ll " << c.lowLatency << " idx " << c.bufSize2;
        EXPECT_EQ(c.frames, block.maxFrames);
        EXPECT_EQ(c.frames, block.preferredFrames);
        EXPECT_EQ(0u, block.granularity);
    }
}

TEST_F(AsioRequestTest, SampleSizeLatenciesAndTheLowLatencySwitchFollowTheSettings)
{
    SetActive(5, 0, 0);
    EXPECT_EQ(2u, Value(IOCTL_ASIO_GET_SAMPLE_SIZE));
    ULONG lowLatency = 7;
    EXPECT_EQ(STATUS_WAIT_1, Kernel(IOCTL_ASIO_GET_LOW_LATENCY, &lowLatency, 4));
    EXPECT_EQ(0u, lowLatency);
    LatencyBlock normal = {};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_LATENCIES, &normal, sizeof(normal)));
    EXPECT_EQ(SettingsCommand(Engine(), SETTINGS_ROW_LATENCY, 44100), normal.inputLatency);
    EXPECT_EQ(SettingsCommand(Engine(), SETTINGS_QUEUE_LATENCY, 44100), normal.outputLatency);

    SetActive(5, 1, 1);
    EXPECT_EQ(4u, Value(IOCTL_ASIO_GET_SAMPLE_SIZE));
    EXPECT_EQ(STATUS_WAIT_1, Kernel(IOCTL_ASIO_GET_LOW_LATENCY, &lowLatency, 4));
    EXPECT_EQ(1u, lowLatency);
    LatencyBlock low = {};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_LATENCIES, &low, sizeof(low)));
    EXPECT_EQ(SettingsCommand(Engine(), SETTINGS_ROW_LATENCY_HALF, 44100), low.inputLatency);
    EXPECT_EQ(SettingsCommand(Engine(), SETTINGS_HALF_OFFSET, 44100), low.outputLatency);
}

TEST_F(AsioRequestTest, ARateOtherThanTheRunningWdmRateIsNotUsable)
{
    ASSERT_EQ(STATUS_SUCCESS, SetRate(48000));
    WaveSetDouble waveSet;
    waveSet.holds = 1;
    Link(&waveSet, Session());
    RateRequest request = {0, 96000, 0};
    EXPECT_EQ(STATUS_WAIT_1, Kernel(IOCTL_ASIO_CAN_SAMPLE_RATE, &request, sizeof(request)));
    EXPECT_EQ(48000u, request.rate);
    request = {0, 48000, 0};
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_CAN_SAMPLE_RATE, &request, sizeof(request)));
    // Setting the device rate for the session is refused likewise, and leaves the device alone.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, SessionRate(96000, 0));
    EXPECT_EQ(48000u, Station().DeviceRate());
    waveSet.holds = 0;
    request = {0, 96000, 0};
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_CAN_SAMPLE_RATE, &request, sizeof(request)));
    EXPECT_EQ(STATUS_SUCCESS, SessionRate(96000, 0));
    EXPECT_EQ(96000u, Station().DeviceRate());
    Link(nullptr, Session());
}

TEST_F(AsioRequestTest, StoringTheSessionRateRaisesTheRateBitOnlyWhenItChanges)
{
    EXPECT_EQ(44100u, Value(IOCTL_ASIO_GET_SAMPLE_RATE));
    EXPECT_EQ(0u, Value(IOCTL_ASIO_GET_STATUS));
    ASSERT_EQ(STATUS_SUCCESS, SessionRate(44100));
    EXPECT_EQ(0u, Value(IOCTL_ASIO_GET_STATUS));
    ASSERT_EQ(STATUS_SUCCESS, SessionRate(48000));
    EXPECT_EQ(48000u, Value(IOCTL_ASIO_GET_SAMPLE_RATE));
    EXPECT_EQ(kAsioStatusRateChanged, Value(IOCTL_ASIO_GET_STATUS));
    // Read and cleared.
    EXPECT_EQ(0u, Value(IOCTL_ASIO_GET_STATUS));
    ASSERT_EQ(STATUS_SUCCESS, SessionRate(48000));
    EXPECT_EQ(0u, Value(IOCTL_ASIO_GET_STATUS));
    // A settings change on the unit raises bit 0.
    AsioSettingsChanged(&unit_->adapter->usbDevice);
    EXPECT_EQ(kAsioStatusSettingsChanged, Value(IOCTL_ASIO_GET_STATUS));
}

TEST_F(AsioRequestTest, SessionInfoKeepsTheClientsCountAndRateAndTheMappedPeriod)
{
    SessionInfoBlock info = {9, 2, 96000, 77, {1, 2, 3, 4}};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_SET_SESSION_INFO, &info, sizeof(info)));
    SessionInfoBlock read = {};
    ASSERT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_GET_SESSION_INFO, &read, sizeof(read)));
    EXPECT_EQ(2u, read.unitCount);
    EXPECT_EQ(96000u, read.sampleRate);
    EXPECT_EQ(0u, read.periodFrames);
    EXPECT_EQ(0u, read.sizes.minFrames);
}

TEST_F(AsioRequestTest, OutputReadyOutsideLowLatencyModeDoesNothingAndSucceeds)
{
    SetActive(5, 0);
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_OUTPUT_READY, nullptr, 0));
    // In low-latency mode, before the output started, it succeeds too; a halted engine answers 1.
    SetActive(5, 1);
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_OUTPUT_READY, nullptr, 0));
    InterlockedExchange(&Engine()->halted, 1);
    EXPECT_EQ(STATUS_WAIT_1, Kernel(IOCTL_ASIO_OUTPUT_READY, nullptr, 0));
    InterlockedExchange(&Engine()->halted, 0);
}

// Requests out of the client's order are answered without harm: a start without a mapping is
// refused so that no node can touch a ring that is not there.
TEST_F(AsioRequestTest, RequestsInTheWrongOrderAreSafe)
{
    EXPECT_EQ(STATUS_INVALID_PARAMETER, StartUnit0());
    EXPECT_FALSE(Session()->Attached());
    EXPECT_FALSE(IsStreaming(Engine()));
    EXPECT_EQ(STATUS_SUCCESS, Stop(0));
    EXPECT_EQ(STATUS_SUCCESS, Stop(0));
    EXPECT_EQ(STATUS_SUCCESS, Stop(1));
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    RegisterBlock block = {};
    block.isMaster = 1;
    block.statusToken = 5;
    block.unitToken = 6;
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNREGISTER, &block, sizeof(block)));
    EXPECT_EQ(0u, block.statusToken);
    EXPECT_EQ(0u, block.unitToken);
    for (ULONG code : {IOCTL_ASIO_RESERVED_84B, IOCTL_ASIO_RESERVED_84D}) {
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Kernel(code, nullptr, 0));
    }

    // Mapped: the start attaches once; a second start 0 is refused, the stop detaches.
    MapRings(Process64(), 64);
    EXPECT_EQ(STATUS_SUCCESS, StartUnit0());
    EXPECT_TRUE(Session()->Attached());
    EXPECT_EQ(1u, Flag(IOCTL_CLOCK_GET_ASIO_ACTIVE));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, StartUnit0());
    RunMs(30);
    // Unmapping a running session stops it first.
    EXPECT_EQ(STATUS_SUCCESS, Kernel(IOCTL_ASIO_UNMAP_BUFFER, nullptr, 0));
    EXPECT_FALSE(Session()->Attached());
    EXPECT_EQ(kAsioDetached, Session()->state);
    EXPECT_FALSE(IsStreaming(Engine()));
    EXPECT_EQ(STATUS_SUCCESS, Stop(0));
}

} // namespace
} // namespace SysTest
