// Malformed or foreign messages change nothing, answer nothing, and are counted by their reason.
#include "Tests/Device/ParamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace DeviceTest;
using Sim::ParamRejection;

// The sensitivity data set, base of the single-byte faults. The header runs to index 5, with
// command 0x12 at 6, the address at 7 to 10, data 0x50 at 11, checksum 0x26 at 12 and F7 at 13.
const Bytes kSensExample = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20, 0x12,
                            0x00, 0x05, 0x01, 0x04, 0x50, 0x26, 0xF7};

// Returns a changed copy, so kSensExample itself stays intact for the other cases.
Bytes With(Bytes message, size_t at, uint8_t value)
{
    message[at] = value;
    return message;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A block of the given size, all zeros but one byte, to plant a bad nibble at a chosen offset.
Bytes BlockWith(size_t offset, uint8_t value, size_t bytes = Sim::kWholeBlockBytes)
{
    Bytes block(bytes, 0x00);
    block[offset] = value;
    return block;
}

// Eleven monitor data bytes with index 7 replaced. A 0 keeps them valid, as the mended monitor
// message shows, and 0x1F is a nibble above 0x0F.
Bytes MonitorData(uint8_t badNibble)
{
    Bytes data = {0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    data[7] = badNibble;
    return data;
}

struct RejectionCase
{
    const char* name;
    Bytes stream;
    ParamRejection reason;
};

// Each case breaks one thing. 0x14 is the checksum as if the command byte 0x12 were summed too:
// 0x5A + 0x12 + 0x14 = 0x80. The length cases differ from their mended forms only in count: five
// nibbles against six, 58 block bytes against 59, and 60 data bytes making a 73-byte message
// against the assembler's 72. A dump request asks for 0x3B bytes, so 0x3A, or a nonzero higher
// size byte, is BadValue.
const RejectionCase kCases[] = {
    {"bad checksum", With(kSensExample, 12, 0x27), ParamRejection::BadChecksum},
    {"checksum of the bytes before the address", With(kSensExample, 12, 0x26 - 0x12),
     ParamRejection::BadChecksum},
    {"another manufacturer", With(kSensExample, 1, 0x41), ParamRejection::WrongHeader},
    {"another device id", With(kSensExample, 2, 0x11), ParamRejection::WrongHeader},
    {"another model id", With(kSensExample, 5, 0x21), ParamRejection::WrongHeader},
    {"universal identity request", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, ParamRejection::WrongHeader},
    {"header alone", Concat({Header(), {0xF7}}), ParamRejection::WrongLength},
    {"no data", HostMessage(0x12, {0x00, 0x05, 0x01}, {}), ParamRejection::WrongLength},
    {"unknown command", With(kSensExample, 6, 0x13), ParamRejection::UnknownCommand},
    {"one-byte form with two data bytes", DataSet({0x00, 0x05, 0x01, 0x04}, {0x50, 0x00}),
     ParamRejection::WrongLength},
    {"mixer level with five nibbles", DataSet({0x00, 0x06, 0x02, 0x08}, Nibbles(0x20000, 5)),
     ParamRejection::WrongLength},
    {"mixer level as one byte", DataSet({0x00, 0x06, 0x02, 0x08}, {0x20}), ParamRejection::WrongLength},
    {"whole block one byte short", DataSet({0x01, 0x00, 0x00, 0x00}, Bytes(58, 0)),
     ParamRejection::WrongLength},
    {"request with a five-byte size", HostMessage(0x11, {0x01, 0x00, 0x00, 0x00}, {0, 0, 0, 0, 0x3B}),
     ParamRejection::WrongLength},
    {"input 3", DataSet({0x00, 0x05, 0x02, 0x04}, {0x50}), ParamRejection::UnknownAddress},
    {"mixer level 4", DataSet({0x00, 0x06, 0x03, 0x08}, Nibbles(0x200000, 6)),
     ParamRejection::UnknownAddress},
    {"mixer level with a high selector", DataSet({0x00, 0x06, 0x12, 0x08}, Nibbles(0x200000, 6)),
     ParamRejection::UnknownAddress},
    {"monitor of input 7", DataSet({0x00, 0x06, 0x06, 0x14}, MonitorData(0)), ParamRejection::UnknownAddress},
    {"system byte outside the map", DataSet({0x00, 0x02, 0x00, 0x03}, {0x01}),
     ParamRejection::UnknownAddress},
    {"digital out with a second byte", DataSet({0x00, 0x03, 0x01, 0x00}, {0x01}),
     ParamRejection::UnknownAddress},
    {"unknown block", DataSet({0x02, 0x00, 0x00, 0x00}, {0x01}), ParamRejection::UnknownAddress},
    {"set of a version", DataSet({0x00, 0x01, 0x00, 0x01}, Nibbles(0x99, 8)), ParamRejection::WrongDirection},
    {"set of the auto-sensitivity state", DataSet({0x00, 0x02, 0x01, 0x03}, {0x02}),
     ParamRejection::WrongDirection},
    {"set of the levels", DataSet({0x00, 0x0A, 0x00, 0x01}, Bytes(16, 0x10)), ParamRejection::WrongDirection},
    {"request of the metering switch", Request({0x00, 0x0A, 0x00, 0x00}, 1), ParamRejection::WrongDirection},
    {"request of initialise", Request({0x00, 0x00, 0x00, 0x02}, 1), ParamRejection::WrongDirection},
    {"nibble above 0x0F", DataSet({0x00, 0x06, 0x01, 0x08}, {0x02, 0x00, 0x10, 0x00, 0x00, 0x00}),
     ParamRejection::BadValue},
    {"monitor gain nibble above 0x0F", DataSet({0x00, 0x06, 0x02, 0x14}, MonitorData(0x1F)),
     ParamRejection::BadValue},
    {"whole block with a bad mixer nibble", DataSet({0x01, 0x00, 0x00, 0x00}, BlockWith(44, 0x40)),
     ParamRejection::BadValue},
    {"whole block with a bad version nibble", DataSet({0x01, 0x00, 0x00, 0x00}, BlockWith(3, 0x7F)),
     ParamRejection::BadValue},
    {"dump request for 58 bytes", Request({0x01, 0x00, 0x00, 0x00}, 0x3A), ParamRejection::BadValue},
    {"dump request with a high size byte", HostMessage(0x11, {0x01, 0x00, 0x00, 0x00}, {0, 0, 1, 0x3B}),
     ParamRejection::BadValue},
    {"value byte 0x80 or above", With(kSensExample, 11, 0xD0), ParamRejection::Cut},
    {"cut by a new F0", Concat({Bytes(kSensExample.begin(), kSensExample.end() - 2), {0xF0}}),
     ParamRejection::Cut},
    {"end replaced by another status", With(kSensExample, 13, 0xF1), ParamRejection::Cut},
    {"73 bytes", DataSet({0x01, 0x00, 0x00, 0x00}, Bytes(60, 0)), ParamRejection::TooLong},
};

// Renew gives each case fresh values and counters. Each fault must leave the values, the image,
// every monitor gain and the metering switch as they were, send nothing, and count exactly one
// rejection of its own reason.
TEST_F(ParamMemoryTest, MalformedMessagesChangeNothingAndAreCounted)
{
    for (const RejectionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Renew();
        Sim::ParamValues before = memory->Values();
        auto image = memory->Image();

        Send(c.stream);

        EXPECT_EQ(memory->Values(), before);
        EXPECT_EQ(memory->Image(), image);
        for (size_t input = 0; input < Sim::kMonitorInputs; ++input) {
            EXPECT_EQ(memory->Monitor(input).gain, 0u);
        }
        EXPECT_FALSE(memory->MeteringOn());
        Sim::ParamCounters counters = memory->Counters();
        EXPECT_EQ(counters.Rejected(c.reason), 1u) << Sim::RejectionName(c.reason);
        EXPECT_EQ(counters.RejectedTotal(), 1u);
        EXPECT_EQ(counters.applied, 0u);
        EXPECT_EQ(counters.answered, 0u);
        EXPECT_TRUE(Sent().empty());
    }
}

// Every message above is well formed once mended: the rejections come from the fault alone.
TEST_F(ParamMemoryTest, TheMendedMessagesAreTaken)
{
    // The mended forms are four data sets, counted as applied, and the 0x3B dump request, the one
    // that is answered.
    const Bytes taken[] = {
        kSensExample,
        DataSet({0x00, 0x06, 0x02, 0x08}, Nibbles(0x20000, 6)),
        DataSet({0x01, 0x00, 0x00, 0x00}, Bytes(59, 0)),
        DataSet({0x00, 0x06, 0x05, 0x14}, MonitorData(0)),
        Request({0x01, 0x00, 0x00, 0x00}, 0x3B),
    };
    for (const Bytes& message : taken) {
        Send(message);
    }
    EXPECT_EQ(memory->Counters().RejectedTotal(), 0u);
    EXPECT_EQ(memory->Counters().applied, 4u);
    EXPECT_EQ(memory->Counters().answered, 1u);
}

TEST_F(ParamMemoryTest, AMessageCutByANewStartGivesWayToIt)
{
    // The first nine bytes of kSensExample stop inside its address. The gate data set's F0 cuts
    // them, which counts as Cut, and the gate set itself is applied, so Sens1 keeps its factory
    // value.
    Bytes stream(kSensExample.begin(), kSensExample.begin() + 9);
    Bytes gate = DataSet({0x00, 0x05, 0x00, 0x07}, {0x11});
    stream.insert(stream.end(), gate.begin(), gate.end());
    Send(stream);
    EXPECT_EQ(memory->Value(Sim::ParamField::Sens1),
              Sim::FactoryValues()[static_cast<size_t>(Sim::ParamField::Sens1)]);
    EXPECT_EQ(memory->Value(Sim::ParamField::Gate0), 0x11u);
    EXPECT_EQ(memory->Counters().Rejected(ParamRejection::Cut), 1u);
    EXPECT_EQ(memory->Counters().applied, 1u);
}

TEST_F(ParamMemoryTest, BytesOutsideAMessageAreCountedAndIgnored)
{
    // Six bytes with no F0 before them: five are counted as stray, and none starts a message or a
    // rejection.
    Send({0x05, 0x7F, 0xF7, 0x90, 0x40, 0x7F});
    Sim::ParamCounters counters = memory->Counters();
    EXPECT_EQ(counters.strayBytes, 5u);
    EXPECT_EQ(counters.RejectedTotal(), 0u);
    EXPECT_EQ(counters.messages, 0u);
    Send(kSensExample); // the framing is not disturbed
    // 0x50 from kSensExample is 80, so the message after the stray bytes is read whole.
    EXPECT_EQ(memory->Value(Sim::ParamField::Sens1), 80u);
}

} // namespace
