// End to end on the simulated machine: a long mixed MIDI stream played into the render pin
// goes out through the USB-MIDI OUT pipe on cable 0, through the device's loopback cable from
// its MIDI OUT jack to its MIDI IN jack, back through the USB-MIDI IN pipe, and reaches the
// capture pin complete and in order, while the panel's exclusive traffic uses cable 1.
#include "Platform/PortCls/PortClsHost.h"
#include "Shared/ControlCodes.h"
#include "Shared/DeviceParams.h"
#include "Sim/Clients/MidiClient.h"
#include "Sim/Device/ParameterMemory.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <algorithm>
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

MixedStream MakeMixedStream(uint32_t seed, int messages, int exclusives, int exclusiveBytes)
{
    std::mt19937 random(seed);
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    MixedStream stream;
    UCHAR running = 0;
    auto maybeRealTime = [&]() {
        if (pick(12) == 0) {
            // Active sensing (FE) is the MIDI IN jack's own business on alternate 1: left out.
            static const UCHAR kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC};
            UCHAR byte = kRealTime[pick(4)];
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
        // The exclusive messages at even spacing, the rest picked at random.
        bool exclusive = exclusives > 0 && i % (messages / exclusives) == messages / exclusives / 2;
        int kind = exclusive ? 9 : pick(9);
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
        Sim::PnpUnitOptions options;
        options.parameterMemory = true;
        unit = &StartUnit(options);
        ASSERT_NE(Adapter(*unit), nullptr);
        Machine().RunFor(20 * kMs);
        unit->station->Midi().SetLoopback(true);
        auto paths = Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*unit), KSCATEGORY_AUDIO);
        // The MIDI filter; the wave filters show under the audio category too.
        paths.erase(
            std::remove_if(paths.begin(), paths.end(),
                           [](const std::u16string& path) { return path.find(u"\\Midi1-1") == path.npos; }),
            paths.end());
        ASSERT_EQ(paths.size(), 1u);
        client = std::make_unique<Sim::MidiClient>(Process64(), paths[0]);
        ASSERT_EQ(client->Error(), DWORD(ERROR_SUCCESS));
    }
    void TearDown() override
    {
        client.reset();
        PnpDriverFixture::TearDown();
    }

    // One parameter request of the panel through the control device.
    void Param(ULONG command, ULONG p1 = 0, ULONG p2 = 0)
    {
        DeviceParamStateReply reply = {};
        reply.request.command = command;
        reply.request.param1 = p1;
        reply.request.param2 = p2;
        ULONG bytes = command == PARAM_READ_STATE ? kParamRequestStateBytes : kParamRequestBytes;
        UserResult result = UserIoctl(Process64(), 1, IOCTL_PARAM_REQUEST, &reply, bytes, bytes);
        EXPECT_TRUE(result.ok) << result.error;
    }

    Sim::PnpDriverUnit* unit = nullptr;
    std::unique_ptr<Sim::MidiClient> client;
};

TEST_F(MidiLoopbackTest, ALongMixedStreamComesBackCompleteAndInOrder)
{
    MixedStream stream = MakeMixedStream(2026, 1500, 3, 2500);
    ASSERT_GT(stream.sent.size(), 8000u);
    HANDLE render = nullptr;
    HANDLE capture = nullptr;
    ASSERT_EQ(client->OpenPin(0, &render), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->OpenPin(2, &capture), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->StartRecording(capture), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->SetState(render, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(client->StartPlaying(render, Requests(stream.sent, 7)), DWORD(ERROR_SUCCESS));
    size_t total = stream.expected.size() + stream.realTime.size();
    // The panel's requests go on cable 1 while the stream is on the wire (3125 bytes a second).
    Param(PARAM_SET_SENS, 1, 80);
    Param(PARAM_SET_METERING, 1);
    Machine().RunFor(200 * kMs);
    Param(PARAM_REQUEST_DUMP);
    ASSERT_TRUE(unit->memory->TurnKnob(Sim::ParamField::Gate0, 33));
    Machine().RunFor(200 * kMs);
    Param(PARAM_READ_STATE);
    Param(PARAM_SET_METERING, 0);
    for (int i = 0; i < 200 && client->RecordedCount() < total; ++i) {
        Machine().RunFor(50 * kMs);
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
    EXPECT_EQ(unit->memory->Value(Sim::ParamField::Sens1), 80u);
    EXPECT_EQ(unit->memory->Counters().RejectedTotal(), 0u);
    EXPECT_EQ(unit->station->Midi().DroppedCableBytes(), 0u);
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
