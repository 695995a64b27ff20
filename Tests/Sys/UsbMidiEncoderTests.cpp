// The driver's USB-MIDI encoder: which packets a byte stream gives on a cable, with running
// status, exclusive messages, real-time bytes and the bytes that are dropped.
#include "Sys/sysw10/UsbMidiEncoder.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace SysTest {
namespace {

using Packet = std::array<UCHAR, 4>;

std::vector<Packet> Encode(ULONG cable, const std::vector<UCHAR>& bytes, UsbMidiEncoderState* state)
{
    std::vector<Packet> packets;
    for (UCHAR byte : bytes) {
        UCHAR out[kUsbMidiMaxPacketsPerByte][4];
        ULONG count = UsbMidiEncodeByte(cable, byte, state, out);
        EXPECT_LE(count, kUsbMidiMaxPacketsPerByte);
        for (ULONG i = 0; i < count; ++i) {
            packets.push_back({out[i][0], out[i][1], out[i][2], out[i][3]});
        }
    }
    return packets;
}

struct EncodeCase
{
    const char* name;
    ULONG cable;
    std::vector<UCHAR> bytes;
    std::vector<Packet> packets;
};

class UsbMidiEncodeTest : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(UsbMidiEncodeTest, GivesThePackets)
{
    const EncodeCase& c = GetParam();
    UsbMidiEncoderState state = {};
    EXPECT_EQ(c.packets, Encode(c.cable, c.bytes, &state));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, UsbMidiEncodeTest,
    ::testing::Values(
        EncodeCase{"ExclusiveOfFive",
                   1,
                   {0xF0, 0x01, 0x02, 0x03, 0xF7},
                   {{0x14, 0xF0, 0x01, 0x02}, {0x16, 0x03, 0xF7, 0x00}}},
        EncodeCase{"ExclusiveOfThree", 1, {0xF0, 0x01, 0xF7}, {{0x17, 0xF0, 0x01, 0xF7}}},
        EncodeCase{"ExclusiveOfFour",
                   1,
                   {0xF0, 0x01, 0x02, 0xF7},
                   {{0x14, 0xF0, 0x01, 0x02}, {0x15, 0xF7, 0x00, 0x00}}},
        EncodeCase{"EmptyExclusive", 0, {0xF0, 0xF7}, {{0x06, 0xF0, 0xF7, 0x00}}},
        EncodeCase{"RunningStatus",
                   0,
                   {0x90, 0x40, 0x7F, 0x40, 0x00},
                   {{0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x40, 0x00}}},
        EncodeCase{"ProgramChangeRunning",
                   0,
                   {0xC3, 0x05, 0x06},
                   {{0x0C, 0xC3, 0x05, 0x00}, {0x0C, 0xC3, 0x06, 0x00}}},
        EncodeCase{"ChannelPressure", 2, {0xD0, 0x10}, {{0x2D, 0xD0, 0x10, 0x00}}},
        EncodeCase{"PitchBendAndController",
                   0,
                   {0xE1, 0x00, 0x40, 0xB2, 0x07, 0x64},
                   {{0x0E, 0xE1, 0x00, 0x40}, {0x0B, 0xB2, 0x07, 0x64}}},
        EncodeCase{"RealTimeInsideExclusive",
                   1,
                   {0xF0, 0x01, 0xF8, 0x02, 0x03, 0xF7},
                   {{0x1F, 0xF8, 0x00, 0x00}, {0x14, 0xF0, 0x01, 0x02}, {0x16, 0x03, 0xF7, 0x00}}},
        EncodeCase{"RealTimeInsideNote",
                   0,
                   {0x90, 0x40, 0xFE, 0x7F},
                   {{0x0F, 0xFE, 0x00, 0x00}, {0x09, 0x90, 0x40, 0x7F}}},
        EncodeCase{"DataWithoutStatus", 0, {0x40, 0x7F, 0x01}, {}},
        EncodeCase{"UndefinedCommonBytes", 0, {0xF4, 0x10, 0xF5, 0x20}, {}},
        EncodeCase{"UndefinedCommonEndsRunningStatus",
                   0,
                   {0x90, 0x40, 0x7F, 0xF4, 0x40, 0x00},
                   {{0x09, 0x90, 0x40, 0x7F}}},
        EncodeCase{"EndWithoutExclusiveKeepsRunningStatus",
                   0,
                   {0x90, 0x40, 0x7F, 0xF7, 0x41, 0x00},
                   {{0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x41, 0x00}}},
        EncodeCase{"SongSelectAndQuarterFrame",
                   0,
                   {0xF3, 0x05, 0xF1, 0x21, 0x22},
                   {{0x02, 0xF3, 0x05, 0x00}, {0x02, 0xF1, 0x21, 0x00}}},
        EncodeCase{"SongPosition", 0, {0xF2, 0x10, 0x20, 0x30}, {{0x03, 0xF2, 0x10, 0x20}}},
        EncodeCase{"TuneRequest", 0, {0xF6}, {{0x05, 0xF6, 0x00, 0x00}}},
        EncodeCase{"StatusCutsExclusive",
                   0,
                   {0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x40, 0x7F},
                   {{0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}, {0x09, 0x90, 0x40, 0x7F}}},
        EncodeCase{"TuneRequestCutsExclusive",
                   0,
                   {0xF0, 0x01, 0xF6},
                   {{0x07, 0xF0, 0x01, 0xF7}, {0x05, 0xF6, 0x00, 0x00}}},
        EncodeCase{
            "NewStatusDropsAHalfMessage", 0, {0x90, 0x40, 0x80, 0x40, 0x00}, {{0x08, 0x80, 0x40, 0x00}}},
        EncodeCase{"CableFifteen", 15, {0xF8}, {{0xFF, 0xF8, 0x00, 0x00}}}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// The encoder state carries a message across calls: an exclusive message split anywhere gives
// the packets of the whole one.
TEST(UsbMidiEncoderTest, AnExclusiveMessageSplitOverCallsContinues)
{
    const std::vector<UCHAR> whole = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20, 0x12, 0x01, 0x02, 0xF7};
    UsbMidiEncoderState reference = {};
    std::vector<Packet> expected = Encode(1, whole, &reference);
    for (size_t split = 1; split < whole.size(); ++split) {
        UsbMidiEncoderState state = {};
        std::vector<Packet> packets = Encode(1, {whole.begin(), whole.begin() + split}, &state);
        std::vector<Packet> rest = Encode(1, {whole.begin() + split, whole.end()}, &state);
        packets.insert(packets.end(), rest.begin(), rest.end());
        EXPECT_EQ(expected, packets) << "split at " << split;
        EXPECT_EQ(0, state.status);
        EXPECT_EQ(0, state.held);
    }
}

} // namespace
} // namespace SysTest
