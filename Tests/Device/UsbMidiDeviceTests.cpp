// The unit's USB-MIDI function at its endpoints: its own decoder and packetizer, the MIDI jacks
// at the wire's rate, the loopback cable, and what differs on alternate 1.
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/TaloMidi.h"
#include "Sim/Device/UsbMidiCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace DeviceTest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packetize(uint8_t cable, const Bytes& stream)
{
    Sim::UsbMidiPacketizer packetizer(cable);
    std::vector<Sim::UsbMidiEvent> events;
    for (uint8_t byte : stream) {
        packetizer.Put(byte, events);
    }
    Bytes packets;
    for (const Sim::UsbMidiEvent& event : events) {
        packets.insert(packets.end(), event.begin(), event.end());
    }
    return packets;
}

struct PacketizeCase
{
    const char* name;
    uint8_t cable;
    Bytes stream;
    Bytes packets;
};

class UsbMidiPacketizeTest : public ::testing::TestWithParam<PacketizeCase>
{
};

// The packets the unit sends for a byte stream, and that its decoder gives the stream back.
TEST_P(UsbMidiPacketizeTest, CutsTheStreamAndDecodesBack)
{
    const PacketizeCase& c = GetParam();
    Bytes packets = Packetize(c.cable, c.stream);
    EXPECT_EQ(c.packets, packets);
    Bytes decoded;
    for (size_t at = 0; at + 4 <= packets.size(); at += 4) {
        Sim::UsbMidiDecode({packets[at], packets[at + 1], packets[at + 2], packets[at + 3]}, decoded);
    }
    Bytes expected;
    // Running status comes back written out.
    for (size_t at = 0; at + 4 <= c.packets.size(); at += 4) {
        size_t size = Sim::UsbMidiEventSize(c.packets[at]);
        expected.insert(expected.end(), c.packets.begin() + at + 1, c.packets.begin() + at + 1 + size);
    }
    EXPECT_EQ(expected, decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, UsbMidiPacketizeTest,
    ::testing::Values(
        PacketizeCase{"NoteWithRunningStatus",
                      0,
                      {0x90, 0x40, 0x7F, 0x40, 0x00},
                      {0x09, 0x90, 0x40, 0x7F, 0x09, 0x90, 0x40, 0x00}},
        PacketizeCase{"ProgramChange", 0, {0xC1, 0x05}, {0x0C, 0xC1, 0x05, 0x00}},
        PacketizeCase{"ReportOnCableOne",
                      1,
                      {0xF0, 0x7D, 0x10, 0x00, 0xF7},
                      {0x14, 0xF0, 0x7D, 0x10, 0x16, 0x00, 0xF7, 0x00}},
        PacketizeCase{"ExclusiveOfThree", 0, {0xF0, 0x01, 0xF7}, {0x07, 0xF0, 0x01, 0xF7}},
        PacketizeCase{"ExclusiveOfSix", 0, {0xF0, 1, 2, 3, 4, 0xF7}, {0x04, 0xF0, 1, 2, 0x07, 3, 4, 0xF7}},
        PacketizeCase{"RealTimeAnywhere",
                      0,
                      {0x90, 0x40, 0xF8, 0x7F},
                      {0x0F, 0xF8, 0x00, 0x00, 0x09, 0x90, 0x40, 0x7F}},
        PacketizeCase{"SystemCommon",
                      0,
                      {0xF2, 1, 2, 0xF3, 3, 0xF1, 4, 0xF6},
                      {0x03, 0xF2, 1, 2, 0x02, 0xF3, 3, 0, 0x02, 0xF1, 4, 0, 0x05, 0xF6, 0, 0}},
        PacketizeCase{"Dropped", 0, {0x40, 0xF4, 0x01, 0xF5, 0xF7, 0x02}, {}},
        PacketizeCase{"StatusCutsExclusive",
                      0,
                      {0xF0, 1, 2, 3, 4, 0x80, 0x40, 0x00},
                      {0x04, 0xF0, 1, 2, 0x06, 3, 4, 0, 0x08, 0x80, 0x40, 0x00}}),
    [](const ::testing::TestParamInfo<PacketizeCase>& info) { return std::string(info.param.name); });

TEST(UsbMidiDecodeTest, CodeIndexSizes)
{
    const size_t sizes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    for (uint8_t cin = 0; cin < 16; ++cin) {
        EXPECT_EQ(sizes[cin], Sim::UsbMidiEventSize(static_cast<uint8_t>(0x30 | cin))) << int(cin);
    }
}

class TaloMidiTest : public ::testing::Test
{
protected:
    // Reads everything the IN endpoint has now.
    Bytes ReadIn()
    {
        std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
        UCHAR buffer[512];
        LONG got = midi.BulkIn(buffer, sizeof(buffer));
        return got < 0 ? Bytes{} : Bytes(buffer, buffer + got);
    }
    void Out(const Bytes& packets)
    {
        std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
        EXPECT_TRUE(midi.BulkOut(packets.data(), static_cast<ULONG>(packets.size())));
    }
    uint64_t RetryAt()
    {
        std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
        return midi.BulkRetryAt();
    }

    Sim::Machine machine;
    UCHAR alternate = 0;
    Sim::TaloMidi midi{&alternate};
};

// Bytes played into the MIDI IN jack arrive one per 320 us: a waiting read is asked again when
// the next byte is due, and a message goes to the host once its last byte has arrived.
TEST_F(TaloMidiTest, TheInJackRunsAtTheWireRate)
{
    uint64_t start = Sim::CurrentKernel().Now();
    midi.PlayIntoMidiIn({0x90, 0x40, 0x7F});
    EXPECT_TRUE(ReadIn().empty());
    EXPECT_EQ(start + Sim::TaloMidi::kByteTime, RetryAt());
    machine.RunFor(3 * Sim::TaloMidi::kByteTime);
    EXPECT_LE(start + 3 * Sim::TaloMidi::kByteTime, Sim::CurrentKernel().Now());
    EXPECT_EQ((Bytes{0x09, 0x90, 0x40, 0x7F}), ReadIn());
    EXPECT_EQ(~uint64_t(0), RetryAt());
}

// The loopback cable: what the OUT jack plays reaches the IN jack at the same pace; cable 1
// without a parameter memory is counted and dropped; other cables are dropped.
TEST_F(TaloMidiTest, TheLoopbackCableBringsTheOutJackBack)
{
    midi.SetLoopback(true);
    Out({0x09, 0x90, 0x40, 0x7F, 0x19, 0x90, 0x40, 0x7F, 0x29, 0x90, 0x40, 0x7F, 0x0F, 0xF8, 0, 0});
    EXPECT_EQ(Sim::CurrentKernel().Now() + 4 * Sim::TaloMidi::kByteTime, midi.MidiOutBusyUntil());
    EXPECT_EQ(6u, midi.DroppedCableBytes());
    machine.RunFor(4 * Sim::TaloMidi::kByteTime);
    std::vector<Sim::MidiWireByte> played = midi.MidiOutJack();
    ASSERT_EQ(4u, played.size());
    EXPECT_EQ(0xF8, played[3].byte);
    EXPECT_EQ((Bytes{0x09, 0x90, 0x40, 0x7F, 0x0F, 0xF8, 0, 0}), ReadIn());
}

// Alternate 1 does not pass the MIDI IN jack's active sensing to the host; alternate 0 does.
TEST_F(TaloMidiTest, AlternateOneDropsActiveSensing)
{
    midi.PlayIntoMidiIn({0xFE, 0xF8});
    machine.RunFor(3 * Sim::TaloMidi::kByteTime);
    EXPECT_EQ((Bytes{0x0F, 0xFE, 0, 0, 0x0F, 0xF8, 0, 0}), ReadIn());
    alternate = 1;
    midi.PlayIntoMidiIn({0xFE, 0xF8});
    machine.RunFor(3 * Sim::TaloMidi::kByteTime);
    EXPECT_EQ((Bytes{0x0F, 0xF8, 0, 0}), ReadIn());
}

} // namespace
} // namespace DeviceTest
