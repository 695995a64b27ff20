// What the unit sends the host: the whole-block report on a dump request, one-value reports on
// requests and on changes at the unit, version reports, and what a host-written block,
// initialise and the automatic sensitivity run do.
#include "Tests/Device/ParamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace DeviceTest;
using Sim::ParamField;

// A dump request exactly as the host sends it, byte for byte; it is not built with Request, and
// the test below expects the whole-block report in answer.
const Bytes kDumpRequest = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20, 0x11, 0x01, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x44, 0xF7};

// Returns a report's data bytes: everything after the 6-byte header, the command byte and the
// 4-byte address (so from index 11), minus the checksum and closing F7 at the end.
Bytes DataOf(const Bytes& report)
{
    return Bytes(report.begin() + 11, report.end() - 2);
}

// Returns the 4 address bytes at indices 7 to 10, which sit between the command byte and the data.
Bytes AddressOf(const Bytes& report)
{
    return Bytes(report.begin() + 7, report.begin() + 11);
}

// Each set below changes a value away from the factory's, so its byte in the dump shows the report
// is built from the current values and not from a fixed image.
TEST_F(ParamMemoryTest, DumpRequestAnswersTheWholeBlockWithTheCurrentValues)
{
    // Sens of input 2 to 0x50 = 80; input 1 stays at 40, so offset 25 reads {40, 80}.
    Send(DataSet({0x00, 0x05, 0x01, 0x04}, {0x50}));
    // Lo cut of input 2 only, which shows up as bit value 0x02 at offset 23.
    Send(DataSet({0x00, 0x05, 0x01, 0x01}, {0x01}));
    Send(DataSet({0x00, 0x05, 0x00, 0x06}, {0x01}));
    Send(DataSet({0x00, 0x05, 0x00, 0x05}, {0x01}));
    // Mixer level 3 to 0x123456, the last six nibbles at offset 41 + 12 = 53.
    Send(DataSet({0x00, 0x06, 0x02, 0x08}, Nibbles(0x123456, 6)));
    Send(DataSet({0x00, 0x03, 0x00, 0x00}, {0x02}));
    // Drops the echoes of the sets above so that the dump report is the only message left.
    ClearSent();

    Send(kDumpRequest);

    std::vector<SentMessage> out = Sent();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& report = out[0].bytes;
    // 72 bytes = 11 in front of the data + 59 data bytes + checksum and F7.
    ASSERT_EQ(report.size(), 72u);
    EXPECT_TRUE(WellFormedReport(report));
    EXPECT_EQ(AddressOf(report), (Bytes{0x01, 0x00, 0x00, 0x00}));
    Bytes block = DataOf(report);
    // The block must equal the memory's own image byte for byte, and the offset table then pins
    // down where each field lies in it.
    auto image = memory->Image();
    EXPECT_EQ(block, Bytes(image.begin(), image.end()));

    struct Offset
    {
        size_t at;
        Bytes bytes;
    };
    // The fields not set above still hold the values they start with, such as the versions at 0
    // and 8, written as one nibble per byte.
    const Offset offsets[] = {
        {0, {0x0, 0x0, 0x0, 0x1, 0x0, 0x0, 0x0, 0x3}}, // biosVersion 0x00010003
        {8, {0x0, 0x0, 0x0, 0x2, 0x0, 0x1, 0x0, 0x4}}, // mainVersion 0x00020104
        {18, {0x01}},                                  // digitalInAuto
        {20, {0x06}},                                  // autoSensMargin
        {22, {0x02}},                                  // digitalOutSource
        {23, {0x02}},                                  // loCut: input 2 only
        {24, {0x00}},                                  // phase
        {25, {40, 80}},                                // sens of input 1, input 2
        {27, {0x01}},                                  // preampLink
        {28, {0x01}},                                  // compOn: input 1 only
        {29, {0, 0, 10, 10, 20, 20, 30, 30, 2, 2, 37, 37}},
        {41, {0x2, 0x0, 0x0, 0x0, 0x0, 0x0, 0x2, 0x0, 0x0, 0x0, 0x0, 0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6}},
    };
    // SCOPED_TRACE names the failing offset, because every row uses the same EXPECT_EQ.
    for (const Offset& o : offsets) {
        SCOPED_TRACE("offset " + std::to_string(o.at));
        EXPECT_EQ(Bytes(block.begin() + o.at, block.begin() + o.at + o.bytes.size()), o.bytes);
    }
    // One request was answered and one message sent; the sets before the dump do not count as
    // answers.
    EXPECT_EQ(memory->Counters().answered, 1u);
    EXPECT_EQ(memory->Counters().sent, 1u);
}

// Each request asks for exactly the data count it expects back, so the report length is 13 framing
// bytes + that count: 8 gives 21, 1 gives 14, 6 gives 19 and 16 gives 29.
TEST_F(ParamMemoryTest, RequestsOfOneAddressAnswerItsReportForm)
{
    // Levels 1 to 8, so that the "levels" row can check that they come back as two bytes each,
    // high byte first: 0, 1, 0, 2 and so on.
    memory->SetLevels({1, 2, 3, 4, 5, 6, 7, 8});
    struct RequestCase
    {
        const char* name;
        Bytes address;
        uint8_t size;
        size_t length;
        Bytes data;
    };
    const RequestCase cases[] = {
        {"bios version", {0x00, 0x01, 0x00, 0x01}, 8, 21, Nibbles(0x00010003, 8)},
        {"main version", {0x00, 0x01, 0x00, 0x09}, 8, 21, Nibbles(0x00020104, 8)},
        {"sens of input 1", {0x00, 0x05, 0x00, 0x04}, 1, 14, {40}},
        {"mixer level 2", {0x00, 0x06, 0x01, 0x08}, 6, 19, Nibbles(0x200000, 6)},
        {"levels", {0x00, 0x0A, 0x00, 0x01}, 16, 29, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSent();
        // ClearSent before each request keeps the previous case's report out of this one's count.
        Send(Request(c.address, c.size));
        std::vector<SentMessage> out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes.size(), c.length);
        EXPECT_TRUE(WellFormedReport(out[0].bytes));
        EXPECT_EQ(AddressOf(out[0].bytes), c.address);
        EXPECT_EQ(DataOf(out[0].bytes), c.data);
    }
    // Every case was answered once, so the counter matches the number of rows.
    EXPECT_EQ(memory->Counters().answered, std::size(cases));
}

// A knob turn is a change made at the unit itself: the memory takes the value and sends it to the
// host as a data set on the field's own address.
TEST_F(ParamMemoryTest, AKnobTurnSendsOneReportOfTheNewValue)
{
    struct KnobCase
    {
        const char* name;
        uint32_t value;
        Bytes address;
        Bytes data;
    };
    const KnobCase cases[] = {
        {"sens[0]", 55, {0x00, 0x05, 0x00, 0x04}, {55}},
        {"sens[1]", 40, {0x00, 0x05, 0x01, 0x04}, {40}}, // the value held: still reported
        {"compGain[1]", 74, {0x00, 0x05, 0x01, 0x0C}, {74}},
        {"systemMode", 3, {0x00, 0x02, 0x00, 0x01}, {3}},
        {"autoSensState", 2, {0x00, 0x02, 0x01, 0x03}, {2}},
        {"digitalOutSource", 1, {0x00, 0x03, 0x00, 0x00}, {1}},
        {"preampLink", 1, {0x00, 0x05, 0x00, 0x05}, {1}},
        {"loCut[1]", 1, {0x00, 0x05, 0x01, 0x01}, {1}},
        {"mixerLevel[1]", 0x7FFFFF, {0x00, 0x06, 0x01, 0x08}, Nibbles(0x7FFFFF, 6)},
        {"mainVersion", 0x12345678, {0x00, 0x01, 0x00, 0x09}, Nibbles(0x12345678, 8)},
    };
    // Each report must be byte-identical to what DataSet builds for the same address and data,
    // which covers the header, command, checksum and F7 in one comparison.
    for (const KnobCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSent();
        // TurnKnob by name returns true only when the value is taken, and the read-back on the
        // next line confirms it.
        ASSERT_TRUE(memory->TurnKnob(c.name, c.value));
        EXPECT_EQ(memory->Value(c.name), c.value);
        std::vector<SentMessage> out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes, DataSet(c.address, c.data));
    }
}

// Each case either goes past what the field can hold or names a field the map lacks (sens[2]); the
// memory must refuse it without changing any value or sending anything.
TEST_F(ParamMemoryTest, AKnobTurnOutOfRangeChangesAndSendsNothing)
{
    struct BadKnob
    {
        const char* name;
        uint32_t value;
    };
    const BadKnob cases[] = {
        {"sens[0]", 128}, {"loCut[0]", 2}, {"systemSwitch", 2}, {"mixerLevel[0]", 0x1000000}, {"sens[2]", 1},
    };
    // The whole set of values is snapshotted so that a refused turn cannot slip in a change to
    // some other field either.
    Sim::ParamValues before = memory->Values();
    for (const BadKnob& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(memory->TurnKnob(c.name, c.value));
    }
    EXPECT_EQ(memory->Values(), before);
    EXPECT_TRUE(Sent().empty());
}

// ReportValue sends the current value unasked; SetVersions sends one report per version, bios
// first, then main.
TEST_F(ParamMemoryTest, ReportValueAndNewVersionsAreReported)
{
    memory->ReportValue(ParamField::Ratio1);
    memory->SetVersions(0x01020304, 0x0A0B0C0D);
    std::vector<SentMessage> out = Sent();
    ASSERT_EQ(out.size(), 3u);
    // Ratio of input 2 is reported with its current value of 2, the same value the dump test shows
    // at offset 38.
    EXPECT_EQ(out[0].bytes, DataSet({0x00, 0x05, 0x01, 0x0B}, {2}));
    EXPECT_EQ(out[1].bytes, DataSet({0x00, 0x01, 0x00, 0x01}, Nibbles(0x01020304, 8)));
    EXPECT_EQ(out[2].bytes, DataSet({0x00, 0x01, 0x00, 0x09}, Nibbles(0x0A0B0C0D, 8)));
    // 8 nibbles of data + 13 framing bytes = 21.
    EXPECT_EQ(out[1].bytes.size(), 21u);
    EXPECT_EQ(memory->Value(ParamField::BiosVersion), 0x01020304u);
}

// A block written by the host at the whole-block address sets the writable fields from their
// bytes. Versions and the sensitivity-run state stay the unit's own, and from the masked bytes
// only the bits the fields use are taken.
TEST_F(ParamMemoryTest, AHostWrittenBlockSetsEveryWritableField)
{
    // Every byte the test does not set is zero, which is why mixer levels 1 and 3 read 0
    // afterwards.
    Bytes block(Sim::kWholeBlockBytes, 0);
    Bytes bios = Nibbles(0xFFFFFFFF, 8);
    std::copy(bios.begin(), bios.end(), block.begin()); // versions are the unit's own
    block[16] = 4;                                      // systemMode
    block[17] = 0x03;                                   // systemSwitch: bit 0
    block[18] = 0x02;                                   // digitalInAuto: bit 0 clear
    block[19] = 0x01;                                   // autoSensAuto
    block[20] = 9;                                      // autoSensMargin
    block[21] = 2;                                      // autoSensState: the unit's own
    block[22] = 1;                                      // digitalOutSource
    block[23] = 0x03;                                   // loCut both
    block[24] = 0x02;                                   // phase input 2
    block[25] = 100;
    block[26] = 101;
    block[27] = 0x05; // preampLink: bit 0
    block[28] = 0x01; // compOn input 1
    // Each channel byte holds its own index, so Gate0 reads 29 and CompGain1 reads 40, which pins
    // the two ends of the range.
    for (size_t i = 29; i <= 40; ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    Bytes levels = Nibbles(0xABCDEF, 6);
    // Offset 47 = 41 + 6, the second mixer level.
    std::copy(levels.begin(), levels.end(), block.begin() + 47);

    Send(DataSet({0x01, 0x00, 0x00, 0x00}, block));

    struct Expected
    {
        ParamField field;
        uint32_t value;
    };
    const Expected expected[] = {
        {ParamField::BiosVersion, 0x00010003},
        {ParamField::SystemMode, 4},
        {ParamField::SystemSwitch, 1},
        {ParamField::DigitalInAuto, 0},
        {ParamField::AutoSensAuto, 1},
        {ParamField::AutoSensMargin, 9},
        {ParamField::AutoSensState, 0},
        {ParamField::DigitalOutSource, 1},
        {ParamField::LoCut0, 1},
        {ParamField::LoCut1, 1},
        {ParamField::Phase0, 0},
        {ParamField::Phase1, 1},
        {ParamField::Sens0, 100},
        {ParamField::Sens1, 101},
        {ParamField::PreampLink, 1},
        {ParamField::CompOn0, 1},
        {ParamField::CompOn1, 0},
        {ParamField::Gate0, 29},
        {ParamField::CompGain1, 40},
        {ParamField::MixerLevel0, 0},
        {ParamField::MixerLevel1, 0xABCDEF},
        {ParamField::MixerLevel2, 0},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(memory->Value(e.field), e.value) << Sim::FieldInfo(e.field).name;
    }
    // The block counts as one applied message, and the host gets no echo of it.
    EXPECT_EQ(memory->Counters().applied, 1u);
    EXPECT_TRUE(Sent().empty());
}

// Values are changed before the initialise so that the reset visibly undoes them; the versions set
// first must survive it.
TEST_F(ParamMemoryTest, InitialiseRestoresTheFactoryValuesAndReportsThem)
{
    memory->SetVersions(0x00010004, 0x00020200);
    Send(DataSet({0x00, 0x05, 0x00, 0x04}, {0x10}));
    Send(DataSet({0x00, 0x06, 0x00, 0x08}, Nibbles(0x1, 6)));
    ClearSent();

    // Writing 1 at this address is the initialise command.
    Send(DataSet({0x00, 0x00, 0x00, 0x02}, {0x01}));

    Sim::ParamValues expected = Sim::FactoryValues();
    // The factory values with the versions replaced are the expected state, because initialise
    // leaves the versions alone.
    expected[static_cast<size_t>(ParamField::BiosVersion)] = 0x00010004;
    expected[static_cast<size_t>(ParamField::MainVersion)] = 0x00020200;
    EXPECT_EQ(memory->Values(), expected);
    std::vector<SentMessage> out = Sent();
    ASSERT_EQ(out.size(), 1u);
    auto block = Sim::EncodeBlock(expected);
    // The only message is the whole block in the format EncodeBlock gives, on the whole-block
    // address.
    EXPECT_EQ(out[0].bytes, DataSet({0x01, 0x00, 0x00, 0x00}, Bytes(block.begin(), block.end())));
}

// Writing 1 at 00 02 01 02 starts the run, and its state becomes 1. FinishAutoSens then gives the
// two sensitivities, which are reported before the state goes back to 0.
TEST_F(ParamMemoryTest, AutomaticSensitivityRunReportsItsProgressAndResults)
{
    Send(DataSet({0x00, 0x02, 0x01, 0x02}, {0x01}));
    EXPECT_EQ(memory->Value(ParamField::AutoSensState), 1u);
    memory->FinishAutoSens(70, 72);
    std::vector<SentMessage> out = Sent();
    // Sent is not cleared after the start, so the start's state report is the first of the four.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].bytes, DataSet({0x00, 0x02, 0x01, 0x03}, {1}));
    EXPECT_EQ(out[1].bytes, DataSet({0x00, 0x05, 0x00, 0x04}, {70}));
    EXPECT_EQ(out[2].bytes, DataSet({0x00, 0x05, 0x01, 0x04}, {72}));
    EXPECT_EQ(out[3].bytes, DataSet({0x00, 0x02, 0x01, 0x03}, {0}));
    EXPECT_EQ(memory->Value(ParamField::AutoSensState), 0u);
    EXPECT_EQ(memory->Value(ParamField::Sens1), 72u);
}

} // namespace
