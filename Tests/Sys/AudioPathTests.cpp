// The audio paths end to end on the simulated unit: the device's counting pattern arriving at
// attached capture nodes sample for sample at every rate with the device clock off by
// +-100 ppm, a playback node's output reaching the device in order and bit-exact, a dropout's
// halt and the restart about 100 ticks later, and a second unit joining the first one's
// millisecond grid.
#include "Sim/Usb/HostController.h"
#include "Tests/Sys/EngineFixture.h"
#include "Tests/Sys/PathTestNodes.h"

#include <map>

namespace SysTest {
namespace {

class AudioPath : public EngineFixture
{
protected:
    // Attaches `set` as a client at `rate`.
    ULONG AttachSet(NodeSet* set, ULONG rate, TestUnit* unit = nullptr)
    {
        StreamEngine* engine = Engine(unit);
        engine->AcquireNodeSet();
        ULONG attached = EngineAttach(engine, set, rate);
        engine->ReleaseNodeSet();
        return attached;
    }
};

struct DriftCase
{
    ULONG rate;
    double ppm;
};

class CapturePattern : public AudioPath, public ::testing::WithParamInterface<DriftCase>
{
};

// Ten virtual minutes (one in the deterministic rerun): every capture channel's node sees the
// device's count without a frame lost, repeated or out of order, and as many frames as the
// device's clock made.
TEST_P(CapturePattern, ArrivesSampleForSample)
{
    DriftCase c = GetParam();
    Station().SetClockPpm(c.ppm);
    ULONG channels = c.rate == 192000 ? 2 : 6;
    std::vector<std::unique_ptr<CountingCheckNode>> nodes;
    NodeSet set;
    ClearNodeSet(&set);
    for (ULONG ch = 0; ch < channels; ++ch) {
        nodes.push_back(std::make_unique<CountingCheckNode>(channels));
        set.slots[0][kPlaybackLists + ch] = nodes.back().get();
    }
    ASSERT_EQ(1u, AttachSet(&set, c.rate));
    StreamEngine* engine = Engine();
    RunMs(200);
    ASSERT_EQ(6u, StreamState(engine));
    KIRQL oldIrql = engine->AcquirePackets();
    uint64_t startFrames = nodes[0]->Frames();
    engine->ReleasePackets(oldIrql);
    uint64_t startCaptured = Station().CapturedFrames();
    uint64_t seconds = Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 60 : 600;
    Machine().RunFor(seconds * Sim::kSecond);
    oldIrql = engine->AcquirePackets();
    uint64_t frames = nodes[0]->Frames() - startFrames;
    engine->ReleasePackets(oldIrql);
    uint64_t captured = Station().CapturedFrames() - startCaptured;
    EXPECT_EQ(0, Read(&engine->restarts));
    for (ULONG ch = 0; ch < channels; ++ch) {
        EXPECT_EQ(0u, nodes[ch]->errors) << "channel " << ch << " first at " << nodes[ch]->firstError;
    }
    // The node lags the device by at most the transfers in flight.
    EXPECT_NEAR((double)captured, (double)frames, 4.0 * engine->periodMs * c.rate / 1000);
    double expected = (double)c.rate * (double)seconds * (1 + c.ppm / 1e6);
    EXPECT_NEAR(expected, (double)frames, (double)c.rate / 50);
    EngineDetachLocked(engine, &set);
}

std::vector<DriftCase> DriftCases()
{
    std::vector<DriftCase> cases;
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        cases.push_back({rate, 100.0});
        cases.push_back({rate, -100.0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, CapturePattern, ::testing::ValuesIn(DriftCases()),
                         [](const ::testing::TestParamInfo<DriftCase>& info) {
                             return std::to_string(info.param.rate) +
                                    (info.param.ppm > 0 ? "_fast" : "_slow");
                         });

// What a playback node writes reaches the device's output in order and bit-exact: channel c of
// consecutive frames carries the node's count (sample << 8), across every packet and transfer.
TEST_F(AudioPath, PlaybackReachesTheDeviceBitExact)
{
    for (ULONG rate : {48000u, 192000u}) {
        SCOPED_TRACE(rate);
        ULONG channels = rate == 192000 ? 2 : 4;
        std::vector<std::unique_ptr<CountingPlaybackNode>> nodes;
        NodeSet set;
        ClearNodeSet(&set);
        for (ULONG ch = 0; ch < channels; ++ch) {
            nodes.push_back(std::make_unique<CountingPlaybackNode>(0x7FFF00 + ch * 0x1000));
            set.slots[0][ch] = nodes.back().get();
        }
        ASSERT_EQ(1u, AttachSet(&set, rate));
        RunMs(100);
        // Collect the packets the device took over 400 ms (it keeps the last 64).
        std::map<uint64_t, std::vector<UCHAR>> packets;
        uint64_t from = Machine().Now() / (Sim::kMillisecond / 8);
        for (int i = 0; i < 100; ++i) {
            RunMs(4);
            uint64_t to = Machine().Now() / (Sim::kMillisecond / 8);
            for (uint64_t at = from; at < to; ++at) {
                std::vector<UCHAR> packet = Station().PlaybackPacket(at);
                packets[at] = packet;
            }
            from = to;
        }
        EngineDetachLocked(Engine(), &set);
        ULONG stride = channels * 4;
        std::vector<ULONG> previous(channels, 0);
        uint64_t frames = 0;
        uint64_t missing = 0;
        uint64_t errors = 0;
        for (const auto& [interval, packet] : packets) {
            if (packet.empty()) {
                ++missing;
                continue;
            }
            ASSERT_EQ(0u, packet.size() % stride) << interval;
            for (size_t at = 0; at < packet.size(); at += stride, ++frames) {
                for (ULONG ch = 0; ch < channels; ++ch) {
                    ULONG container;
                    std::memcpy(&container, &packet[at + ch * 4], 4);
                    ULONG sample = container >> 8;
                    if ((container & 0xFF) != 0 ||
                        (frames != 0 && sample != ((previous[ch] + 1) & 0xFFFFFF))) {
                        ++errors;
                    }
                    previous[ch] = sample;
                }
            }
        }
        EXPECT_EQ(0u, missing);
        EXPECT_EQ(0u, errors);
        EXPECT_NEAR((double)rate * 0.4, (double)frames, rate / 500.0);
    }
}

// A capture transfer of short packets becomes silence of the nominal length; the first good
// packet after it halts the stream, which restarts about 100 ticks later.
TEST_F(AudioPath, ADropoutHaltsAndTheStreamRestartsAHundredTicksLater)
{
    RecordingNode recorder;
    NodeSet set;
    ClearNodeSet(&set);
    set.slots[0][kPlaybackLists] = &recorder;
    ASSERT_EQ(1u, AttachSet(&set, 48000));
    StreamEngine* engine = Engine();
    RunMs(50);
    ASSERT_EQ(6u, StreamState(engine));
    KIRQL oldIrql = engine->AcquirePackets();
    size_t before = recorder.values.size();
    engine->ReleasePackets(oldIrql);
    // One transfer whose packets carry one frame each.
    Controller().InjectFault(Port(), Sim::kTaloCaptureEndpoint, {Sim::Usb::FaultKind::ShortPacket, 1, 24});
    uint64_t halted = 0;
    for (int i = 0; i < 100 && halted == 0; ++i) {
        RunMs(1);
        halted = Read(&engine->halted) != 0 ? Machine().Now() : 0;
    }
    ASSERT_NE(0u, halted);
    uint64_t restarted = 0;
    for (int i = 0; i < 300 && restarted == 0; ++i) {
        RunMs(1);
        restarted = Read(&engine->restarts) != 0 ? Machine().Now() : 0;
    }
    ASSERT_NE(0u, restarted);
    uint64_t silent = (restarted - halted) / Sim::kMillisecond;
    EXPECT_GE(silent, 99u);
    EXPECT_LE(silent, 110u);
    RunMs(50);
    EXPECT_EQ(0, Read(&engine->halted));
    EXPECT_EQ(6u, StreamState(engine));
    oldIrql = engine->AcquirePackets();
    std::vector<ULONG> values = recorder.values;
    engine->ReleasePackets(oldIrql);
    EngineDetachLocked(engine, &set);
    // One run of silence: the short transfer's packets, 5 or 6 frames each (nominal 6 at
    // 48000 Hz), as many as the transfer had packets.
    size_t firstZero = before;
    while (firstZero < values.size() && values[firstZero] != 0) {
        ++firstZero;
    }
    size_t end = firstZero;
    while (end < values.size() && values[end] == 0) {
        ++end;
    }
    ULONG packets = engine->periodMs * 8;
    ASSERT_LT(firstZero, values.size());
    EXPECT_GE(end - firstZero, packets * 5);
    EXPECT_LE(end - firstZero, packets * 6);
    for (size_t i = end; i < values.size(); ++i) {
        ASSERT_NE(0u, values[i]) << i;
    }
}

// A second unit that starts while the first runs lands its capture transfers on the first
// unit's millisecond grid, whatever the phase it started at; a short capture transfer is
// submitted exactly when the phase differed.
TEST_F(AudioPath, ASecondUnitJoinsTheFirstUnitsGrid)
{
    TestUnit* second = StartUnit();
    ASSERT_NE(nullptr, second);
    StreamEngine* first = Engine();
    StreamEngine* other = Engine(second);
    TestClient a;
    ASSERT_EQ(1u, Attach(a, 48000));
    RunMs(50);
    ULONG period = first->periodMs;
    ASSERT_GT(period, 1u) << "the join needs a period above 1 ms";
    bool sawShort = false;
    bool sawAligned = false;
    for (ULONG delay = 0; delay < 3 * period; ++delay) {
        SCOPED_TRACE(delay);
        // Each round starts the second unit at another phase of the first one's grid.
        Machine().RunFor(Sim::kMillisecond * (delay + 1) + Sim::kMillisecond / 3);
        TestClient b;
        ASSERT_EQ(1u, Attach(b, 48000, second));
        RunMs(30);
        ASSERT_EQ(6u, StreamState(other));
        KIRQL oldIrql = first->AcquirePackets();
        ULONG lastA = SettingsCommand(first, SETTINGS_GET_CAPTURE_LAST_FRAME, first->unitIndex);
        ULONG lastB = SettingsCommand(first, SETTINGS_GET_CAPTURE_LAST_FRAME, other->unitIndex);
        first->ReleasePackets(oldIrql);
        EXPECT_EQ(0, FrameDistance(lastA, lastB) % (LONG)period) << lastA << " " << lastB;
        (other->joinOffset != 0 ? sawShort : sawAligned) = true;
        if (other->joinOffset != 0) {
            EXPECT_EQ(0u, other->joinOffset % 8);
            EXPECT_LT(other->joinOffset, period * 8);
        }
        Detach(b, second);
    }
    EXPECT_TRUE(sawShort);
    EXPECT_TRUE(sawAligned);
    Detach(a);
}

} // namespace
} // namespace SysTest
