// End to end on the simulated machine: a long mixed MIDI stream played into the render pin
// goes out through the USB-MIDI OUT pipe on cable 0, comes back from the device through the
// USB-MIDI IN pipe, and reaches the capture pin complete and in order.
#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/MidiClient.h"
#include "Sim/Pnp/PnpManager.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <memory>
#include <random>

namespace SysTest {
namespace {

constexpr uint64_t kMs = 10000;
using Bytes = std::vector<UCHAR>;

// A seeded stream of messages: notes, controllers and program changes with running status,
// pitch bends, song position, tune requests, exclusive messages of several KB, and real-time
// bytes anywhere, also inside an exclusive message. `expected` is what comes back apart from
// the real-time bytes: every message with its status (USB-MIDI carries no running status);
// `realTime` the real-time bytes in order.
struct MixedStream
{
    Bytes sent;
    Bytes expected;
    Bytes realTime;
};

MixedStream MakeMixedStream(uint32_t seed, int messages, int exclusiveBytes)
{
    std::mt19937 random(seed);
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    MixedStream stream;
    UCHAR running = 0;
    auto maybeRealTime = [&]() {
        if (pick(12) == 0) {
            static const UCHAR kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE};
            UCHAR byte = kRealTime[pick(5)];
            stream.sent.push_back(byte);
            stream.realTime.push_back(byte);
        }
    };
    auto data = [&](UCHAR byte) {
        maybeRealTime();
        stream.sent.push_back(byte);
        stream.expected.push_back(byte);
    };
    for (int i = 0; i < messages; ++i) {
        int kind = pick(10);
        if (kind < 7) {
            static const UCHAR kChannel[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
            UCHAR status = UCHAR(kChannel[pick(7)] | pick(16));
            // Often the same status again, sent with running status.
            if (running != 0 && pick(2) == 0) {
                status = running;
            }
            int length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            maybeRealTime();
            if (status != running) {
                stream.sent.push_back(status);
            }
            stream.expected.push_back(status);
            running = status;
            for (int j = 0; j < length; ++j) {
                data(UCHAR(pick(128)));
            }
        } else if (kind == 7) {
            running = 0;
            maybeRealTime();
            stream.sent.push_back(0xF2);
            stream.expected.push_back(0xF2);
            data(UCHAR(pick(128)));
            data(UCHAR(pick(128)));
        } else if (kind == 8) {
            running = 0;
            maybeRealTime();
            stream.sent.push_back(0xF6);
            stream.expected.push_back(0xF6);
        } else {
            running = 0;
            maybeRealTime();
            stream.sent.push_back(0xF0);
            stream.expected.push_back(0xF0);
            int length = exclusiveBytes / 2 + pick(exclusiveBytes);
            for (int j = 0; j < length; ++j) {
                data(UCHAR(pick(128)));
            }
            maybeRealTime();
            stream.sent.push_back(0xF7);
            stream.expected.push_back(0xF7);
        }
    }
    return stream;
}

// The bytes cut into write requests of events at random points, some events a few ms apart.
std::vector<std::vector<Sim::MidiEvent>> Requests(const Bytes& bytes, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<std::vector<Sim::MidiEvent>> requests(1);
    for (size_t at = 0; at < bytes.size();) {
        size_t length = std::min(bytes.size() - at, size_t(1 + random() % 200));
        Sim::MidiEvent event;
        event.time = random() % 8 == 0 ? random() % 3 : 0;
        event.bytes.assign(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
        if (requests.back().size() == 16) {
            requests.emplace_back();
        }
        requests.back().push_back(std::move(event));
    }
    return requests;
}

class MidiLoopbackTest : public PnpDriverFixture
{
protected:
    void SetUp() override
    {
        PnpDriverFixture::SetUp();
        unit = &StartUnit();
        ASSERT_NE(Adapter(*unit), nullptr);
        auto paths = Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*unit), KSCATEGORY_AUDIO);
        ASSERT_EQ(paths.size(), 1u);
        client = std::make_unique<Sim::MidiClient>(Process64(), paths[0]);
        ASSERT_EQ(client->Error(), DWORD(ERROR_SUCCESS));
    }
    void TearDown() override
    {
        client.reset();
        PnpDriverFixture::TearDown();
    }

    // The device's loopback of its cable 0: what the OUT endpoint took comes back on the IN
    // endpoint, at most `packetsPerMs` packets each millisecond.
    void LoopBack(size_t packetsPerMs)
    {
        Bytes received = unit->station->MidiReceived();
        Bytes back;
        for (; looped_ + 4 <= received.size() && back.size() < packetsPerMs * 4; looped_ += 4) {
            if ((received[looped_] >> 4) == 0) {
                back.insert(back.end(), received.begin() + looped_, received.begin() + looped_ + 4);
            }
        }
        if (!back.empty()) {
            unit->station->QueueMidiIn(back);
            Controller().Poke(Sim::Pnp::PnpManager::UsbPort(*unit->unit));
        }
        Machine().RunFor(kMs);
    }

    Sim::PnpDriverUnit* unit = nullptr;
    std::unique_ptr<Sim::MidiClient> client;
    size_t looped_ = 0;
};

TEST_F(MidiLoopbackTest, ALongMixedStreamComesBackCompleteAndInOrder)
{
    MixedStream stream = MakeMixedStream(2026, 1200, 3000);
    ASSERT_GT(stream.sent.size(), 8000u);
    HANDLE render = nullptr;
    HANDLE capture = nullptr;
    ASSERT_EQ(client->OpenPin(0, &render), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->OpenPin(2, &capture), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->StartRecording(capture), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->SetState(render, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->StartPlaying(render, Requests(stream.sent, 7)), DWORD(ERROR_SUCCESS));
    size_t total = stream.expected.size() + stream.realTime.size();
    for (int ms = 0; ms < 20000 && client->RecordedCount() < total; ++ms) {
        LoopBack(64);
    }
    EXPECT_EQ(client->WaitPlayed(), DWORD(ERROR_SUCCESS));
    client->StopRecording();
    Bytes back = client->RecordedBytes();
    Bytes messages;
    Bytes realTime;
    for (UCHAR byte : back) {
        (byte >= 0xF8 ? realTime : messages).push_back(byte);
    }
    EXPECT_EQ(back.size(), total);
    EXPECT_TRUE(messages == stream.expected) << "messages differ";
    EXPECT_EQ(realTime, stream.realTime);
    // Time stamps never go back.
    auto events = client->Recorded();
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_GE(events[i].time, events[i - 1].time) << i;
    }
    client->ClosePin(render);
    client->ClosePin(capture);
}

} // namespace
} // namespace SysTest
