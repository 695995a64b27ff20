// Fixture for the streaming engine and clock manager tests: a started unit, its engine, its
// simulated device, test node sets attached as a client would (with the node-set mutex held),
// and doubles for the wave subdevice set and the ASIO session.
#pragma once

#include "Platform/Nt/KeTimerHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/ControlRecords.h"
#include "Sys/sysw10/AdapterObject.h"
#include "Sys/sysw10/StreamEngine.h"
#include "Sys/sysw10/UnitHandlers.h"
#include "Tests/Sys/DriverFixture.h"

#include <memory>

namespace SysTest {

// A wave subdevice set whose streams hold the rate `holds` times; records the rate requests.
class WaveSetDouble final : public IWaveRateSet
{
public:
    LONG HoldCount() override { return holds; }
    void RequestRate(ULONG rate, ULONG mark) override
    {
        lastRate = rate;
        lastMark = mark;
        ++requests;
    }
    LONG holds = 0;
    ULONG lastRate = 0;
    ULONG lastMark = 0;
    int requests = 0;
};

// An ASIO session that is attached or not, at a rate.
class AsioDouble final : public IAsioClockSink
{
public:
    BOOLEAN Attached() override { return attached; }
    ULONG SessionRate() override { return rate; }
    void RaiseRateChanged() override { InterlockedIncrement(&rateChanges); }
    void LowerStateForError() override { InterlockedIncrement(&errors); }
    BOOLEAN attached = FALSE;
    ULONG rate = 0;
    volatile LONG rateChanges = 0;
    volatile LONG errors = 0;
};

// A client's node set with one node per playback and capture list of bank 0.
struct TestClient
{
    TestClient()
    {
        ClearNodeSet(&set);
        for (ULONG i = 0; i < kListsPerBank; ++i) {
            set.slots[0][i] = &nodes[i];
        }
    }
    NodeSet set;
    StreamNode nodes[kListsPerBank] = {};
};

class EngineFixture : public DriverFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        unit_ = StartUnit();
        ASSERT_NE(nullptr, unit_);
    }

    StreamEngine* Engine(TestUnit* unit = nullptr)
    {
        return &(unit != nullptr ? unit : unit_)->adapter->usbDevice.engine;
    }
    Sim::TaloStation& Station(TestUnit* unit = nullptr)
    {
        return *(unit != nullptr ? unit : unit_)->pnp->station;
    }
    Sim::Usb::Port& Port(TestUnit* unit = nullptr)
    {
        return Sim::Pnp::PnpManager::UsbPort(*(unit != nullptr ? unit : unit_)->pnp->unit);
    }

    // Gives the engine and its clock manager the doubles (nullptr: none).
    void Link(IWaveRateSet* waveSet, IAsioClockSink* asio)
    {
        StreamEngine* engine = Engine();
        engine->waveSet = waveSet;
        engine->asio = asio;
        engine->clock.waveSet = waveSet;
        engine->clock.asio = asio;
    }

    ULONG Attach(TestClient& client, ULONG rate, TestUnit* unit = nullptr)
    {
        StreamEngine* engine = Engine(unit);
        engine->AcquireNodeSet();
        ULONG attached = EngineAttach(engine, &client.set, rate);
        engine->ReleaseNodeSet();
        return attached;
    }
    void Detach(TestClient& client, TestUnit* unit = nullptr)
    {
        EngineDetachLocked(Engine(unit), &client.set);
    }

    // A ValueBlock request; its value comes back in *value.
    NTSTATUS Value(ULONG code, ULONG* value, TestUnit* unit = nullptr)
    {
        ValueBlock block = {0, *value};
        RequestResult result =
            KernelIoctl(unit != nullptr ? unit : unit_, code, &block, sizeof(block), sizeof(block));
        *value = block.value;
        return result.status;
    }
    NTSTATUS SetRate(ULONG rate)
    {
        ULONG value = rate;
        return Value(IOCTL_CLOCK_SET_RATE, &value);
    }
    ULONG Rate(ULONG code)
    {
        ULONG value = 0;
        EXPECT_EQ(STATUS_SUCCESS, Value(code, &value));
        return value;
    }
    // A request answering one 4-byte value.
    ULONG Flag(ULONG code)
    {
        ULONG value = 0xAAAAAAAA;
        EXPECT_EQ(STATUS_SUCCESS, KernelIoctl(unit_, code, &value, 4, 4).status);
        return value;
    }
    ULONG CanRate(ULONG rate)
    {
        RateRequest request = {0, rate, 0xAA};
        EXPECT_EQ(STATUS_SUCCESS, KernelIoctl(unit_, IOCTL_CLOCK_CAN_RATE, &request, 12, 12).status);
        return request.rateFlag;
    }

    void RunMs(uint64_t ms) { Machine().RunFor(ms * Sim::kMillisecond); }
    static LONG Read(volatile LONG* value) { return InterlockedCompareExchange(value, 0, 0); }
    static ULONG StreamState(StreamEngine* engine)
    {
        return SettingsCommand(engine, SETTINGS_GET_STREAM_STATE, engine->unitIndex);
    }

    TestUnit* unit_ = nullptr;
};

} // namespace SysTest
