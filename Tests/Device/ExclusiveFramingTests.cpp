// The unit's exclusive-message framing: checksum and nibbles, and the assembler that cuts the
// host's cable-1 byte stream into messages.
#include "Sim/Device/ExclusiveAssembler.h"
#include "Sim/Device/ExclusiveFormat.h"

#include "Tests/Device/ParamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using DeviceTest::Bytes;
using Step = Sim::ExclusiveAssembler::Step;

// The address and data bytes sum to 0x5A, and 0x5A + 0x26 = 0x80; with no bytes at all the
// expected checksum is 0x00.
TEST(ExclusiveFormat, ChecksumOfTheSensitivityExample)
{
    const uint8_t addressAndData[] = {0x00, 0x05, 0x01, 0x04, 0x50};
    EXPECT_EQ(Sim::ExclusiveChecksum(addressAndData, sizeof(addressAndData)), 0x26);
    EXPECT_EQ(Sim::ExclusiveChecksum(addressAndData, 0), 0x00);
}

// PutNibbles spreads a value over the given count of bytes, four bits each with the highest first.
// GetNibbles reads them back, but on a byte above 0x0F it returns false and leaves the output as
// it was, so 7 stays 7.
TEST(ExclusiveFormat, NibblesMostSignificantFirstAndOnlyFourBitsEach)
{
    uint8_t out[8];
    Sim::PutNibbles(0x200000, 6, out);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{2, 0, 0, 0, 0, 0}));
    Sim::PutNibbles(0x1ABCDEF, 6, out); // bits above 23 are dropped
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0xA, 0xB, 0xC, 0xD, 0xE, 0xF}));

    uint32_t value = 7;
    const uint8_t good[] = {0x0F, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ASSERT_TRUE(Sim::GetNibbles(good, 8, value));
    EXPECT_EQ(value, 0xF0123456u);
    const uint8_t bad[] = {0x00, 0x10, 0x00};
    value = 7;
    EXPECT_FALSE(Sim::GetNibbles(bad, 3, value));
    EXPECT_EQ(value, 7u);
}

// A data set is the header, command 0x12, the address, the data, the checksum and 0xF7, so it
// carries the 0x26 worked out above.
TEST(ExclusiveFormat, DataSetCarriesHeaderChecksumAndEnd)
{
    const uint8_t address[] = {0x00, 0x05, 0x01, 0x04};
    const uint8_t data[] = {0x50};
    Bytes expected = DeviceTest::Header();
    expected.insert(expected.end(), {0x12, 0x00, 0x05, 0x01, 0x04, 0x50, 0x26, 0xF7});
    EXPECT_EQ(Sim::BuildDataSet(address, data, 1), expected);
}

struct FramingCase
{
    const char* name;
    Bytes stream;
    Bytes completed; // the last message completed, empty when none
    std::vector<Step> steps;
};

// Feeds the stream byte by byte and records every step except Pending. At each Complete it copies
// the assembler's message, so a later message replaces an earlier one and only the last is
// returned.
Bytes Feed(Sim::ExclusiveAssembler& assembler, const Bytes& stream, std::vector<Step>& steps)
{
    Bytes last;
    for (uint8_t byte : stream) {
        Step step = assembler.Put(byte);
        if (step != Step::Pending) {
            steps.push_back(step);
        }
        if (step == Step::Complete) {
            last.assign(assembler.Message(), assembler.Message() + assembler.Length());
        }
    }
    return last;
}

// F0, the given count of 0x11 data bytes and F7. Filled(70) is 72 bytes, the longest taken, and
// Filled(71) is 73.
Bytes Filled(size_t dataBytes)
{
    Bytes message{0xF0};
    message.insert(message.end(), dataBytes, 0x11);
    message.push_back(0xF7);
    return message;
}

TEST(ExclusiveAssembler, CutsTheStreamIntoMessages)
{
    // A byte that breaks a message reports Cut itself, and the bytes after it, the F7 included,
    // report Stray. Real-time bytes 0xF8 and 0xFE pass without being kept. An overlong message
    // reports TooLong once, however many bytes follow it.
    const FramingCase cases[] = {
        {"plain", {0xF0, 0x01, 0x02, 0xF7}, {0xF0, 0x01, 0x02, 0xF7}, {Step::Complete}},
        {"real time inside",
         {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7},
         {0xF0, 0x01, 0x02, 0xF7},
         {Step::Complete}},
        {"channel status inside", {0xF0, 0x01, 0x90, 0x40, 0xF7}, {}, {Step::Cut, Step::Stray, Step::Stray}},
        {"value byte 0x80 or above", {0xF0, 0x01, 0xD0, 0xF7}, {}, {Step::Cut, Step::Stray}},
        {"system common inside", {0xF0, 0x01, 0xF2, 0x02, 0xF7}, {}, {Step::Cut, Step::Stray, Step::Stray}},
        {"a new F0 cuts and starts",
         {0xF0, 0x01, 0xF0, 0x02, 0xF7},
         {0xF0, 0x02, 0xF7},
         {Step::Cut, Step::Complete}},
        {"data before F0", {0x05, 0xF0, 0x03, 0xF7}, {0xF0, 0x03, 0xF7}, {Step::Stray, Step::Complete}},
        {"lone F7", {0xF7}, {}, {Step::Stray}},
        {"empty message", {0xF0, 0xF7}, {0xF0, 0xF7}, {Step::Complete}},
        {"72 bytes taken", Filled(70), Filled(70), {Step::Complete}},
        {"73 bytes dropped whole", Filled(71), {}, {Step::TooLong}},
        {"after an overlong one",
         [] {
             Bytes stream = Filled(90);
             stream.insert(stream.end(), {0xF0, 0x04, 0xF7});
             return stream;
         }(),
         {0xF0, 0x04, 0xF7},
         {Step::TooLong, Step::Complete}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh assembler per case, so no state carries over from one stream to the next.
        Sim::ExclusiveAssembler assembler;
        std::vector<Step> steps;
        EXPECT_EQ(Feed(assembler, c.stream, steps), c.completed);
        EXPECT_EQ(steps, c.steps);
    }
}

} // namespace
