// An ASIO host on the whole machine across a halt of the master's stream: a sleep, a failed
// transfer, a dropout, the clock check, a refused send or a late output, in normal and in
// low-latency mode, with one unit or two. Each streamed unit's outputs loop back to its inputs.
#include "Tests/Asio/AsioHostSession.h"
#include "Tests/Asio/AsioStreamCheck.h"

#include "Sys/sysw10/AdapterObject.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace AsioTest {
namespace {

constexpr LONG kAsioOk = 0;

// A session across a halt of the master's stream (a sleep, a failed transfer, a dropout, the clock
// check, a refused send, a late output), with one or two units, in normal mode (every unit
// streamed) and in low-latency mode (the master streamed): each unit's outputs loop back to its
// inputs, and an impulse every few switches comes back whole after the same round trip on every
// streamed unit, before the halt and from the restart on (within the frame by which each device's
// stream start may place its playing against its capture at 44100 Hz); after the restart the
// switches come at the rate's pace again, none missed, with no reset request or, after a late
// output, the one the driver asks for.
class ImpulseLoop
{
public:
    static constexpr int32_t kLevel = 0x400000;

    // Called at each switch with the sample position of its half: unit u's output 0 carries an
    // impulse now and then, its input 0 is watched for it.
    void Switch(const Sim::AsioHost::Switch& view, uint64_t position)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (unsigned u = 0; u < kUnits; ++u) {
            ULONG in = u * kAsioInputRings;
            ULONG out = u * Sim::kTaloOutputs;
            if (in >= view.inputs.size() || out >= view.outputs.size()) {
                return;
            }
            Pending& p = pending_[u];
            if (halting_) {
                p.sent = false; // in flight across the halt, or sent before the restart
                std::memset(view.outputs[out], 0, size_t(view.frames) * view.sampleBytes);
                continue;
            }
            for (LONG f = 0; f < view.frames && p.sent; ++f) {
                int32_t sample = RingSample(view.inputs[in], ULONG(f), view.sampleBytes);
                if (sample >= kLevel / 2) {
                    trips_[u].push_back({p.after, int64_t(position + ULONG(f) - p.at), sample});
                    p.sent = false;
                }
            }
            // One that never comes back (sent across the sleep) is given up after a few rings.
            if (p.sent && position - p.at > 4 * kAsioPeriodsPerRing * uint64_t(view.frames)) {
                p.sent = false;
            }
            std::memset(view.outputs[out], 0, size_t(view.frames) * view.sampleBytes);
            // Not in the first switch: of two units started together, the one caught up to the
            // other's ring position skips the head of the first buffer.
            if (!p.sent && view.ordinal % 16 == 8) {
                PutRingSample(view.outputs[out], 0, view.sampleBytes, kLevel);
                p = {true, position, after_};
            }
        }
    }

    // From the halt to the stream's restart no impulse is sent, and none in flight is counted.
    void SetHalting() { halting_ = true; }
    void SetRestarted()
    {
        after_ = true;
        halting_ = false;
    }

    struct Trip
    {
        bool afterHalt;
        int64_t frames;
        int32_t level; // the sample that came back
    };
    std::vector<Trip> Trips(unsigned u)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return trips_[u];
    }

private:
    static constexpr unsigned kUnits = 2;
    struct Pending
    {
        bool sent = false;
        uint64_t at = 0;
        bool after = false;
    };
    std::mutex lock_;
    std::atomic<bool> after_{false};
    std::atomic<bool> halting_{false};
    std::array<Pending, kUnits> pending_;
    std::array<std::vector<Trip>, kUnits> trips_;
};

// What halts the master's stream: a sleep and wake, a failed capture or playback transfer, a
// dropout, the clock check (the device changed its rate by itself), a send the host controller
// refuses at once, or a late output-ready (the host late in one switch, low-latency mode).
enum class Halt
{
    Sleep,
    FailedCapture,
    FailedPlayback,
    Dropout,
    ClockCheck,
    RefusedSend,
    LateOutput,
};

struct HaltCase
{
    const char* name;
    bool lowLatency;
    unsigned units;     // units plugged
    unsigned streaming; // units the host streams: low-latency mode takes the master alone
    Halt halt;
    bool reset; // the kernel driver marks the rings stopped and the host is asked for a reset
};

class AsioHostHalt : public AsioHostSession, public ::testing::WithParamInterface<HaltCase>
{
protected:
    LONG Restarts(unsigned unit) { return InterlockedCompareExchange(&Engine(unit)->restarts, 0, 0); }
    bool Halted(unsigned unit) { return InterlockedCompareExchange(&Engine(unit)->halted, 0, 0) != 0; }
    StreamEngine* Engine(unsigned unit) { return &units_[unit]->adapter->usbDevice.engine; }

    // Halts unit 1's stream as the case says, through the machine, the device or the host
    // controller; a late output through the host's next switch.
    void HaltTheMaster(Halt halt, std::atomic<bool>* late)
    {
        using Sim::Usb::FaultKind;
        auto fault = [this](UCHAR endpoint, FaultKind kind, ULONG value) {
            Controller().InjectFault(Sim::Pnp::PnpManager::UsbPort(*units_[0]->pnp->unit), endpoint,
                                     {kind, 1, value});
        };
        switch (halt) {
        case Halt::Sleep:
            ASSERT_EQ(STATUS_SUCCESS, Manager().Sleep());
            ASSERT_EQ(STATUS_SUCCESS, Manager().Wake());
            break;
        case Halt::FailedCapture:
            fault(Sim::kTaloCaptureEndpoint, FaultKind::TransferError, 0);
            break;
        case Halt::FailedPlayback:
            fault(Sim::kTaloPlaybackEndpoint, FaultKind::TransferError, 0);
            break;
        case Halt::Dropout:
            fault(Sim::kTaloCaptureEndpoint, FaultKind::ShortPacket, 24);
            break;
        case Halt::ClockCheck:
            units_[0]->pnp->station->ChangeRateByItself(48000);
            break;
        case Halt::RefusedSend:
            fault(Sim::kTaloPlaybackEndpoint, FaultKind::Refused, 0);
            break;
        case Halt::LateOutput:
            *late = true;
            break;
        }
    }
};

// Each halt but the sleep's restarts the master's stream (checked); the sleep's wake starts it
// again without a restart.
TEST_P(AsioHostHalt, StreamsComeBackInStepAfterAHalt)
{
    const HaltCase& param = GetParam();
    StartUnits(param.units);
    SetAsioSettings(param.lowLatency);
    for (unsigned u = 0; u < param.units; ++u) {
        Analog(u).SetAllGenerators(Sim::TaloGeneratorSettings::Silence());
        Analog(u).SetLoopback(0, 0);
    }
    Sim::AsioHost& host = ReadyHost(HostProcess());
    Sim::AsioHost::Report report;
    ASSERT_EQ(host.Query(&report), kAsioOk);
    ASSERT_EQ(report.inputs, LONG(6 * param.streaming));
    ImpulseLoop loop;
    std::atomic<bool> late{false};
    host.SetSwitchHook([&](const Sim::AsioHost::Switch& view) {
        loop.Switch(view, host.LastSamplePosition());
        if (late.exchange(false)) {
            Sleep(150);
        }
    });
    ASSERT_EQ(host.CreateBuffers(), kAsioOk);
    ASSERT_EQ(host.Start(), kAsioOk);
    RunFor(Sim::kSecond);
    ASSERT_EQ(host.ResetRequests(), 0u);
    LONG restarts = Restarts(0);
    loop.SetHalting();
    HaltTheMaster(param.halt, &late);
    if (param.halt != Halt::Sleep) {
        // Until the stream runs again: the clock check notices the device's rate within a
        // second, and the restart waits for the device to take the stream's rate back.
        for (int ms = 0; ms < 3000 && (Restarts(0) == restarts || Halted(0)); ms += 10) {
            RunFor(10 * Sim::kMillisecond);
        }
        ASSERT_GT(Restarts(0), restarts) << "the master's stream did not halt";
        ASSERT_FALSE(Halted(0));
    }
    loop.SetRestarted();
    RunFor(Sim::kSecond);
    uint64_t switches = host.Switches();
    uint64_t missed = host.MissedSwitches();
    RunFor(2 * Sim::kSecond);
    uint64_t expected = 2 * 44100 / uint64_t(report.preferredSize);
    EXPECT_GE(host.Switches() - switches + 2, expected);
    EXPECT_LE(host.Switches() - switches, expected + 2);
    EXPECT_EQ(host.MissedSwitches(), missed);
    EXPECT_EQ(host.Stop(), kAsioOk);
    EXPECT_EQ(host.ResetRequests(), param.reset ? 1u : 0u);
    std::vector<ImpulseLoop::Trip> first = loop.Trips(0);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(first.front().afterHalt);
    int64_t roundTrip = first.front().frames;
    for (unsigned u = 0; u < param.streaming; ++u) {
        std::vector<ImpulseLoop::Trip> trips = loop.Trips(u);
        size_t after = 0;
        for (const ImpulseLoop::Trip& trip : trips) {
            after += trip.afterHalt ? 1 : 0;
            // Each stream's start places the device's playing within a frame.
            EXPECT_LE(std::llabs(trip.frames - roundTrip), 1)
                << "unit " << u + 1 << (trip.afterHalt ? " after" : " before") << " the halt: " << trip.frames
                << " frames, unit 1's first " << roundTrip;
            EXPECT_EQ(trip.level, ImpulseLoop::kLevel) << "unit " << u + 1;
        }
        EXPECT_GT(after, 4u) << "unit " << u + 1;
    }
    EXPECT_EQ(host.DisposeBuffers(), kAsioOk);
    EXPECT_EQ(host.Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Halts, AsioHostHalt,
    ::testing::Values(HaltCase{"NormalSleep", false, 2, 2, Halt::Sleep, false},
                      HaltCase{"LowLatencySleep", true, 2, 1, Halt::Sleep, false},
                      HaltCase{"LowLatencyFailedCapture", true, 1, 1, Halt::FailedCapture, false},
                      HaltCase{"LowLatencyFailedPlayback", true, 1, 1, Halt::FailedPlayback, false},
                      HaltCase{"LowLatencyDropout", true, 1, 1, Halt::Dropout, false},
                      HaltCase{"LowLatencyClockCheck", true, 1, 1, Halt::ClockCheck, false},
                      HaltCase{"LowLatencyRefusedSend", true, 1, 1, Halt::RefusedSend, false},
                      HaltCase{"LowLatencyLateOutput", true, 1, 1, Halt::LateOutput, true},
                      HaltCase{"LowLatencyMasterOfTwoFailedCapture", true, 2, 1, Halt::FailedCapture, false},
                      HaltCase{"LowLatencyMasterOfTwoFailedPlayback", true, 2, 1, Halt::FailedPlayback,
                               false},
                      HaltCase{"LowLatencyMasterOfTwoDropout", true, 2, 1, Halt::Dropout, false},
                      HaltCase{"LowLatencyMasterOfTwoClockCheck", true, 2, 1, Halt::ClockCheck, false},
                      HaltCase{"LowLatencyMasterOfTwoRefusedSend", true, 2, 1, Halt::RefusedSend, false},
                      HaltCase{"LowLatencyMasterOfTwoLateOutput", true, 2, 1, Halt::LateOutput, true}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace AsioTest
