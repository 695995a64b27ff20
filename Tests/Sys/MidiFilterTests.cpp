// The unit's MIDI filter as a MIDI client reaches it through port class: registration at the
// start, the pins' limits, render bytes as USB-MIDI packets on cable 0, and capture bytes back
// from the device's MIDI IN endpoint with their time stamps.
#include "Platform/PortCls/PortClsHost.h"
#include "Sim/Clients/MidiClient.h"
#include "Sim/Pnp/PnpManager.h"
#include "Tests/Support/GivenUpKsRead.h"
#include "Tests/Sys/PnpDriverFixture.h"

#include <memory>

namespace SysTest {
namespace {

// One millisecond in 100 ns units, the unit of KeQueryInterruptTimePrecise and of the event times
// below; RunFor takes it too.
constexpr uint64_t kMs = 10000;
using Bytes = std::vector<UCHAR>;

// The cable-0 packets among the device's received USB-MIDI bytes.
Bytes CableZeroPackets(const Bytes& received)
{
    // USB-MIDI packets are 4 bytes, and the high nibble of the first byte is the cable. A trailing
    // partial packet is skipped. For example, 0x2F is cable 2 and is dropped.
    Bytes packets;
    for (size_t i = 0; i + 4 <= received.size(); i += 4) {
        if ((received[i] >> 4) == 0) {
            packets.insert(packets.end(), received.begin() + i, received.begin() + i + 4);
        }
    }
    return packets;
}

class MidiFilterTest : public PnpDriverFixture
{
protected:
    void SetUp() override
    {
        PnpDriverFixture::SetUp();
        // Runs 20 ms so the unit's start work, filter registration among it, has finished before
        // any test looks.
        unit = &StartUnit();
        ASSERT_NE(Adapter(*unit), nullptr);
        Machine().RunFor(20 * kMs);
    }
    void TearDown() override
    {
        // The client and its handles go before the fixture tears the machine down.
        client.reset();
        PnpDriverFixture::TearDown();
    }

    std::vector<std::u16string> Paths(const GUID& category)
    {
        // The MIDI filter's paths; the unit's wave filters show under the same categories.
        std::vector<std::u16string> paths;
        for (auto& path : Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*unit), category)) {
            // Keeps only paths ending in the 8 characters `\Midi1-1`.
            if (path.size() >= 8 && path.substr(path.size() - 8) == u"\\Midi1-1") {
                paths.push_back(path);
            }
        }
        return paths;
    }
    Sim::MidiClient& Client()
    {
        // The client is opened on first use. paths.at(0) throws when no MIDI path was registered.
        if (client == nullptr) {
            auto paths = Paths(KSCATEGORY_AUDIO);
            EXPECT_EQ(paths.size(), 1u);
            client = std::make_unique<Sim::MidiClient>(Process64(), paths.at(0));
            EXPECT_EQ(client->Error(), DWORD(ERROR_SUCCESS));
        }
        return *client;
    }
    HANDLE Pin(ULONG id)
    {
        HANDLE pin = nullptr;
        EXPECT_EQ(Client().OpenPin(id, &pin), DWORD(ERROR_SUCCESS));
        return pin;
    }
    // Every cable-0 packet the device has received since the unit started; tests compare only the
    // tail past a size taken earlier.
    Bytes SentPackets() { return CableZeroPackets(unit->station->MidiReceived()); }
    // USB-MIDI packets from the device, read by the unit's next read.
    void DevicePackets(const Bytes& packets)
    {
        unit->station->QueueMidiIn(packets);
        // The poke makes the controller serve the unit's pending MIDI IN read with the queued
        // packets.
        Controller().Poke(Sim::Pnp::PnpManager::UsbPort(*unit->unit));
    }

    Sim::PnpDriverUnit* unit = nullptr;
    std::unique_ptr<Sim::MidiClient> client;
};

// Pins 1 and 3 are the bridge pins, which the registration test shows take no instance.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;

TEST_F(MidiFilterTest, TheStartRegistersMidi11WhichOpensUnderEachCategory)
{
    for (const GUID* category : {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
        auto paths = Paths(*category);
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0].substr(paths[0].size() - 8), u"\\Midi1-1");
    }
    Client();
    // Bridge pins take no instance.
    HANDLE bridge = nullptr;
    EXPECT_NE(Client().OpenPin(1, &bridge), DWORD(ERROR_SUCCESS));
    EXPECT_NE(Client().OpenPin(3, &bridge), DWORD(ERROR_SUCCESS));
}

TEST_F(MidiFilterTest, AUnitAtFullSpeedHasNoMidiFilter)
{
    Sim::PnpUnitOptions options;
    // A full-speed unit registers no subdevice interface at all under the audio category.
    options.station.highSpeed = false;
    Sim::PnpDriverUnit& slow = StartUnit(options);
    EXPECT_TRUE(Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(slow), KSCATEGORY_AUDIO).empty());
}

TEST_F(MidiFilterTest, FivePinsOfADirectionTheFifthRefusedUntilOneCloses)
{
    for (ULONG id : {kCapturePin, kRenderPin}) {
        SCOPED_TRACE(id);
        // Four pins of one direction open. The next open is refused with ERROR_GEN_FAILURE, and
        // closing one frees a slot for a new pin.
        HANDLE pins[4] = {};
        for (HANDLE& pin : pins) {
            pin = Pin(id);
        }
        HANDLE fifth = nullptr;
        EXPECT_EQ(Client().OpenPin(id, &fifth), DWORD(ERROR_GEN_FAILURE));
        Client().ClosePin(pins[2]);
        pins[2] = Pin(id);
        for (HANDLE pin : pins) {
            Client().ClosePin(pin);
        }
    }
}

TEST_F(MidiFilterTest, WritesBecomeCableZeroPacketsAndAnExclusiveSpansWrites)
{
    HANDLE pin = Pin(kRenderPin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    struct Case
    {
        const char* what;
        std::vector<Bytes> writes;
        Bytes packets;
    };
    // The first byte of each expected packet holds the USB-MIDI code index. In "exclusive over two
    // writes", F0 01 02 | 03 04 05 06 F7 become 04 F0 01 02, 04 03 04 05 and 06 06 F7 00: the
    // packing carries across writes. In the clock case, the real-time F8 goes out first as its own
    // 0F packet, and the exclusive goes on around it.
    const Case cases[] = {
        {"note on", {{0x90, 0x40, 0x7F}}, {0x09, 0x90, 0x40, 0x7F}},
        {"running status",
         {{0x90, 0x40, 0x7F, 0x40, 0x00}},
         {0x09, 0x90, 0x40, 0x7F, 0x09, 0x90, 0x40, 0x00}},
        {"exclusive over two writes",
         {{0xF0, 0x01, 0x02}, {0x03, 0x04, 0x05, 0x06, 0xF7}},
         {0x04, 0xF0, 0x01, 0x02, 0x04, 0x03, 0x04, 0x05, 0x06, 0x06, 0xF7, 0x00}},
        {"clock inside an exclusive",
         {{0xF0, 0x7E, 0xF8, 0x01, 0xF7}},
         {0x0F, 0xF8, 0x00, 0x00, 0x04, 0xF0, 0x7E, 0x01, 0x05, 0xF7, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        size_t before = SentPackets().size();
        for (const Bytes& write : c.writes) {
            ASSERT_EQ(Client().Play(pin, {{0, write}}), DWORD(ERROR_SUCCESS)) << c.what;
        }
        // Gives the filter 5 ms to send what was written.
        Machine().RunFor(5 * kMs);
        Bytes sent = SentPackets();
        EXPECT_EQ(Bytes(sent.begin() + before, sent.end()), c.packets) << c.what;
    }
    Client().ClosePin(pin);
}

TEST_F(MidiFilterTest, DevicePacketsReachEveryRunningCapturePinWithTimeStamps)
{
    HANDLE first = Pin(kCapturePin);
    HANDLE second = Pin(kCapturePin);
    HANDLE stopped = Pin(kCapturePin);
    // The time of RUN, taken before the pin starts; recorded event times count from it.
    uint64_t run = KeQueryInterruptTimePrecise(nullptr);
    ASSERT_EQ(Client().StartRecording(first), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Client().SetState(second, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    Machine().RunFor(10 * kMs);
    uint64_t sent = KeQueryInterruptTimePrecise(nullptr);
    // Note on (cable 0), clock (cable 2, dropped) and active sensing (cable 0, one byte) give 4
    // bytes. The note off sent 20 ms later brings the total to 7.
    DevicePackets({0x09, 0x90, 0x40, 0x7F, 0x2F, 0xF8, 0x00, 0x00, 0x0F, 0xFE, 0x00, 0x00});
    ASSERT_TRUE(Client().WaitForBytes(4, 50));
    Machine().RunFor(20 * kMs);
    DevicePackets({0x08, 0x80, 0x40, 0x00});
    ASSERT_TRUE(Client().WaitForBytes(7, 50));
    Client().StopRecording();
    // Cable 2 is dropped.
    EXPECT_EQ(Client().RecordedBytes(), (Bytes{0x90, 0x40, 0x7F, 0xFE, 0x80, 0x40, 0x00}));
    auto events = Client().Recorded();
    ASSERT_GE(events.size(), 2u);
    // Stamped from the pin's RUN, within the bus's millisecond of the device's answer.
    EXPECT_GE(events.front().time + kMs, sent - run);
    EXPECT_LE(events.front().time, sent - run + 2 * kMs);
    EXPECT_NEAR(double(events.back().time - events.front().time), double(20 * kMs), double(2 * kMs));
    // The other running pin read them too; the stopped one waits with nothing.
    std::vector<Sim::MidiEvent> other;
    // The second pin runs but does not record, so it is read once here. The stopped pin is not
    // read, since its read would only wait.
    EXPECT_EQ(Client().ReadOnce(second, 256, &other), DWORD(ERROR_SUCCESS));
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(other[0].bytes[0], 0x90);
    for (HANDLE pin : {first, second, stopped}) {
        Client().ClosePin(pin);
    }
}

// A client gives up on a read waiting on a running capture pin (as its end does): the read
// completes cancelled, and the unit's next input reaches the pin's next read.
TEST_F(MidiFilterTest, AWaitingReadGivenUpOnARunningPinLeavesThePinReading)
{
    HANDLE pin = Pin(kCapturePin);
    ASSERT_EQ(Client().SetState(pin, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    {
        // The scope ends the given-up read before the next input arrives.
        TestSupport::GivenUpKsRead read;
        ASSERT_EQ(read.Send(Process64(), pin), STATUS_PENDING);
        Machine().RunFor(5 * kMs);
        EXPECT_TRUE(read.Cancel());
        ASSERT_EQ(read.Wait(10 * kMs), STATUS_SUCCESS);
        EXPECT_EQ(read.Status(), STATUS_CANCELLED);
    }
    // Sent after the cancel: these bytes must reach the pin's next read, not the cancelled one.
    DevicePackets({0x09, 0x90, 0x40, 0x7F});
    ASSERT_EQ(Client().StartRecording(pin), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(Client().WaitForBytes(3, 50));
    Client().StopRecording();
    EXPECT_EQ(Client().RecordedBytes(), (Bytes{0x90, 0x40, 0x7F}));
    Client().ClosePin(pin);
}

TEST_F(MidiFilterTest, AQueryRemoveIsRefusedWhileAPinIsOpen)
{
    for (ULONG id : {kCapturePin, kRenderPin}) {
        HANDLE pin = Pin(id);
        // An open pin makes the query-remove fail with STATUS_DEVICE_BUSY. Once every pin is
        // closed and the client reset, the stop succeeds.
        EXPECT_EQ(StopUnit(*unit), STATUS_DEVICE_BUSY) << id;
        Client().ClosePin(pin);
    }
    client.reset();
    EXPECT_EQ(StopUnit(*unit), STATUS_SUCCESS);
}

TEST_F(MidiFilterTest, AUnitPulledOutWhilePinsRunLeavesNothingOnceTheyClose)
{
    HANDLE render = Pin(kRenderPin);
    HANDLE capture = Pin(kCapturePin);
    // With loopback, the rendered notes come back on the capture pin. Waiting for 6 bytes means at
    // least two notes have looped before the unplug.
    unit->station->Midi().SetLoopback(true);
    ASSERT_EQ(Client().StartRecording(capture), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Client().SetState(render, KSSTATE_RUN), DWORD(ERROR_SUCCESS));
    std::vector<Sim::MidiEvent> notes;
    for (UCHAR note = 0x30; note < 0x50; ++note) {
        notes.push_back({5, {0x90, note, 0x40}});
    }
    ASSERT_EQ(Client().StartPlaying(render, {notes}), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(Client().WaitForBytes(6, 100));
    UnplugUnit(*unit);
    // The client finds out as it goes on: its requests end, its pins and filter close.
    EXPECT_EQ(Client().WaitPlayed(), DWORD(ERROR_SUCCESS));
    Client().StopRecording();
    size_t recorded = Client().RecordedCount();
    // The count is bounded below by the bytes seen before the unplug and above by the 32 notes of
    // 3 bytes that were played.
    EXPECT_GE(recorded, 6u);
    EXPECT_LE(recorded, notes.size() * 3);
    Client().ClosePin(render);
    Client().ClosePin(capture);
    client.reset();
    // Runs 10 ms after everything has closed, so the unit's remaining removal work happens inside
    // the test.
    Machine().RunFor(10 * kMs);
}

} // namespace
} // namespace SysTest
