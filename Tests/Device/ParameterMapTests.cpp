// Host data sets reach the right parameter: the worked examples as the host sends them, every
// address of the map, any chunking of the stream, and the values the unit answers with.
#include "Tests/Device/ParamTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace DeviceTest;
using Sim::ParamField;

// The message is sent exactly as written, with its own checksum, not through DataSet, so the
// unit's parser is checked against a fixed example.
TEST_F(ParamMemoryTest, SensitivityExampleSetsInputTwo)
{
    const Bytes example = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20, 0x12,
                           0x00, 0x05, 0x01, 0x04, 0x50, 0x26, 0xF7};
    Send(example);
    EXPECT_EQ(memory->Value(ParamField::Sens1), 80u);
    EXPECT_EQ(memory->Value(ParamField::Sens0), Sim::FactoryValues()[static_cast<size_t>(ParamField::Sens0)]);
    EXPECT_EQ(memory->Counters().applied, 1u);
    EXPECT_EQ(memory->Counters().RejectedTotal(), 0u);
    // This address is not echoed, unlike the 00 02 group of MapCases.
    EXPECT_TRUE(Sent().empty()); // a sensitivity set is not echoed
}

TEST_F(ParamMemoryTest, MixerLevelExampleSetsLevelThree)
{
    // Level 3 is first moved off 0x200000, so that the example's 0x200000 is a visible change.
    ASSERT_TRUE(memory->TurnKnob(ParamField::MixerLevel2, 0x100000));
    ClearSent();
    const Bytes example = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20, 0x12, 0x00, 0x06, 0x02,
                           0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6E, 0xF7};
    Send(example);
    EXPECT_EQ(memory->Value(ParamField::MixerLevel2), 0x200000u);
    // Level 1 still reads its starting 0x200000, so the set reached level 3 alone.
    EXPECT_EQ(memory->Value(ParamField::MixerLevel0), 0x200000u);
    EXPECT_EQ(memory->Counters().applied, 1u);
    EXPECT_TRUE(Sent().empty());
}

// One host data set and the value its field must hold afterwards.
struct MapCase
{
    std::string name; // the parameter's name in the memory
    // Sent as given; it may differ from the field's own address in a byte the map ignores.
    Bytes address;
    Bytes data;
    uint32_t expected;
    bool echoed; // answered with a report of the value taken
};

std::vector<MapCase> MapCases()
{
    // Several rows send data wider than the field: 0x03, 0x7F and 0x05 all end up as 1.
    std::vector<MapCase> cases = {
        {"systemMode", {0x00, 0x02, 0x00, 0x01}, {0x05}, 5, true},
        {"systemSwitch", {0x00, 0x02, 0x00, 0x02}, {0x03}, 1, true},
        {"digitalInAuto", {0x00, 0x02, 0x00, 0x04}, {0x00}, 0, true},
        {"autoSensAuto", {0x00, 0x02, 0x01, 0x00}, {0x7F}, 1, true},
        {"autoSensMargin", {0x00, 0x02, 0x01, 0x01}, {0x0C}, 12, true},
        {"digitalOutSource", {0x00, 0x03, 0x00, 0x00}, {0x02}, 2, false},
        {"digitalOutSource", {0x00, 0x03, 0x00, 0x05}, {0x01}, 1, false}, // last byte free
        {"preampLink", {0x00, 0x05, 0x00, 0x05}, {0x05}, 1, false},
        {"preampLink", {0x00, 0x05, 0x02, 0x05}, {0x01}, 1, false}, // third byte free
        {"mixerLevel[0]", {0x00, 0x06, 0x00, 0x08}, Nibbles(0x7FFFFF, 6), 0x7FFFFF, false},
        {"mixerLevel[1]", {0x00, 0x06, 0x01, 0x08}, Nibbles(0x000001, 6), 1, false},
        {"mixerLevel[2]", {0x00, 0x06, 0x02, 0x08}, Nibbles(0x123456, 6), 0x123456, false},
    };
    // Channel parameters of both inputs; each value differs from the factory's.
    struct ChannelRow
    {
        // The row's name gets "[channel]" added; the channel goes into the third address byte and
        // last into the fourth.
        const char* name;
        uint8_t last;
        uint8_t data;
        uint32_t expected;
    };
    const ChannelRow rows[] = {
        {"loCut", 0x01, 0x09, 1},     {"phase", 0x02, 0x01, 1},     {"sens", 0x04, 0x6C, 108},
        {"compOn", 0x06, 0x40, 1},    {"gate", 0x07, 0x32, 50},     {"attack", 0x08, 0x19, 25},
        {"release", 0x09, 0x2D, 45},  {"threshold", 0x0A, 0x00, 0}, {"ratio", 0x0B, 0x08, 8},
        {"compGain", 0x0C, 0x4A, 74},
    };
    for (uint8_t channel = 0; channel < 2; ++channel) {
        for (const ChannelRow& row : rows) {
            cases.push_back({std::string(row.name) + "[" + std::to_string(channel) + "]",
                             {0x00, 0x05, channel, row.last},
                             {row.data},
                             row.expected,
                             false});
        }
    }
    return cases;
}

TEST_F(ParamMemoryTest, EveryAddressOfTheMapSetsItsParameterAlone)
{
    for (const MapCase& c : MapCases()) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.address[2]) + "/" + std::to_string(c.address[3]));
        // Start from the factory values each time, so that each set visibly changes its field.
        Renew();
        std::optional<ParamField> field = Sim::FieldByName(c.name);
        ASSERT_TRUE(field);
        Sim::ParamValues expected = memory->Values();
        ASSERT_NE(expected[static_cast<size_t>(*field)], c.expected) << "the case must change the value";
        expected[static_cast<size_t>(*field)] = c.expected;

        Send(DataSet(c.address, c.data));

        // Comparing all values proves the set touched no other field.
        EXPECT_EQ(memory->Values(), expected);
        EXPECT_EQ(memory->Value(c.name), c.expected);
        const uint8_t* own = Sim::FieldInfo(*field).address;
        // Reading through the field's own address must agree with reading by name, including for
        // rows sent to a free-byte address.
        EXPECT_EQ(memory->ValueAt(own), c.expected);
        EXPECT_EQ(memory->Counters().applied, 1u);
        EXPECT_EQ(memory->Counters().RejectedTotal(), 0u);
        std::vector<SentMessage> out = Sent();
        if (c.echoed) {
            ASSERT_EQ(out.size(), 1u);
            // The echo carries the field's own address, not the one sent, and one data byte with
            // the value taken.
            EXPECT_EQ(out[0].bytes, DataSet(Bytes(own, own + 4), {static_cast<uint8_t>(c.expected)}));
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST_F(ParamMemoryTest, AnyChunkingOfTheStreamGivesTheSameMessages)
{
    // A 14-byte message: 6 header bytes, the command, 4 address bytes, 1 data byte, the checksum
    // and F7.
    Bytes stream = DataSet({0x00, 0x05, 0x00, 0x07}, {0x21});
    // Real-time bytes may stand anywhere inside a message.
    Bytes withClock = stream;
    // F8 and FE are placed inside the first message, before its checksum, so the parser must pass
    // them over mid-message.
    withClock.insert(withClock.begin() + 3, 0xF8);
    withClock.insert(withClock.begin() + 12, 0xFE);
    Bytes mixer = DataSet({0x00, 0x06, 0x01, 0x08}, Nibbles(0x654321, 6));
    stream.insert(stream.end(), mixer.begin(), mixer.end());
    withClock.insert(withClock.end(), mixer.begin(), mixer.end());

    struct ChunkCase
    {
        const Bytes* stream;
        size_t chunk;
    };
    // Chunks of 1 through 100 bytes cut the messages at every kind of point; 14 ends the first
    // chunk exactly at the first message's F7.
    const ChunkCase cases[] = {{&stream, 1},   {&stream, 2},    {&stream, 5},    {&stream, 14},
                               {&stream, 100}, {&withClock, 1}, {&withClock, 3}, {&withClock, 100}};
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + (c.stream == &withClock ? " with clock" : ""));
        Renew();
        for (size_t at = 0; at < c.stream->size(); at += c.chunk) {
            size_t count = std::min(c.chunk, c.stream->size() - at);
            memory->Receive(c.stream->data() + at, count);
        }
        EXPECT_EQ(memory->Value(ParamField::Gate0), 0x21u);
        EXPECT_EQ(memory->Value(ParamField::MixerLevel1), 0x654321u);
        EXPECT_EQ(memory->Counters().applied, 2u);
        EXPECT_EQ(memory->Counters().RejectedTotal(), 0u);
        // Real-time bytes must not be counted as stray, and every chunking must give both messages
        // applied.
        EXPECT_EQ(memory->Counters().strayBytes, 0u);
    }
}

// Monitor data is 1 off byte, 4 nibbles of pan and 6 of gain, 11 bytes in all, so the message is
// 13 + 11 = 24. The third address byte picks the input, and 0x7F picks all of them.
TEST_F(ParamMemoryTest, InputMonitorSetsOneInputOrAll)
{
    Bytes data = {0x01};
    Bytes pan = Nibbles(0x8000, 4);
    Bytes gain = Nibbles(0x7FFFFF, 6);
    data.insert(data.end(), pan.begin(), pan.end());
    data.insert(data.end(), gain.begin(), gain.end());
    Bytes message = DataSet({0x00, 0x06, 0x03, 0x14}, data);
    ASSERT_EQ(message.size(), 24u);
    Send(message);
    for (size_t input = 0; input < Sim::kMonitorInputs; ++input) {
        Sim::InputMonitorState monitor = memory->Monitor(input);
        // Only input 3, the one named in the address, changes; the others keep 0 in all three
        // fields.
        bool set = input == 3;
        EXPECT_EQ(monitor.off, set ? 1u : 0u) << input;
        EXPECT_EQ(monitor.pan, set ? 0x8000u : 0u) << input;
        EXPECT_EQ(monitor.gain, set ? 0x7FFFFFu : 0u) << input;
    }

    data[0] = 0x00;
    // With 0x7F every input takes the data, which also clears input 3's off byte.
    Send(DataSet({0x00, 0x06, 0x7F, 0x14}, data));
    for (size_t input = 0; input < Sim::kMonitorInputs; ++input) {
        EXPECT_EQ(memory->Monitor(input).off, 0u) << input;
        EXPECT_EQ(memory->Monitor(input).gain, 0x7FFFFFu) << input;
    }
    EXPECT_EQ(memory->Counters().applied, 2u);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ParamMemoryTest, ValueLookupsRefuseWhatTheMapDoesNotHold)
{
    // Names must match exactly: an input the map lacks and a capitalised name are both refused.
    EXPECT_FALSE(memory->Value("sens[2]"));
    EXPECT_FALSE(memory->Value("Sens[0]"));
    const uint8_t metering[] = {0x00, 0x0A, 0x00, 0x00};
    // Metering and a third input hold no value in the map, so ValueAt refuses them; a version
    // address reads the same value as the field.
    EXPECT_FALSE(memory->ValueAt(metering));
    const uint8_t thirdInput[] = {0x00, 0x05, 0x02, 0x04};
    EXPECT_FALSE(memory->ValueAt(thirdInput));
    const uint8_t version[] = {0x00, 0x01, 0x00, 0x09};
    EXPECT_EQ(memory->ValueAt(version), memory->Value(ParamField::MainVersion));
}

} // namespace
