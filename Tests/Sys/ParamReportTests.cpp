// The device's reports on cable 1: the collector, the parser's checks, the cached state with
// its CHANGE_* bits, the meter levels, the one signal per batch of the registered event, the
// registration itself and the unit's stop.
#include "ParamTestSupport.h"

#include <ostream>

namespace SysTest {
namespace {

class ParamReportTest : public ParamFixture
{
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        ReadState(); // the start's CHANGE_ALL
    }

    // The whole-block report with the given data bytes.
    static Bytes WholeBlock(const Bytes& data)
    {
        Bytes m = kHeader;
        m.insert(m.end(), {0x12, 0x01, 0x00, 0x00, 0x00});
        m.insert(m.end(), data.begin(), data.end());
        m.insert(m.end(), {0x00, 0xF7});
        return WithChecksum(m);
    }
    static Bytes SampleBlockData()
    {
        Bytes d(59, 0);
        const UCHAR bios[8] = {0, 0, 0, 1, 0, 2, 0, 3};
        std::copy(bios, bios + 8, d.begin());
        d[15] = 9;   // mainVersion 9
        d[16] = 2;   // systemMode
        d[17] = 3;   // systemSwitch: bit 0
        d[19] = 1;   // autoSensAuto
        d[20] = 6;   // autoSensMargin
        d[22] = 1;   // digitalOutSource
        d[23] = 2;   // loCut: input 2
        d[24] = 1;   // phase: input 1
        d[25] = 100; // sens input 1
        d[26] = 101; // sens input 2
        d[27] = 1;   // preampLink
        d[28] = 3;   // compOn both
        d[29] = 11;  // gate input 1
        d[40] = 74;  // compGain input 2
        d[41] = 7;   // mixerLevel 0 = 0x7FFFFF
        for (int i = 42; i < 47; ++i) {
            d[i] = 0xF;
        }
        d[47] = 2; // mixerLevel 1 = 0x200000
        d[58] = 5; // mixerLevel 2 = 5
        return d;
    }
};

TEST_F(ParamReportTest, WholeBlockReportFillsTheStateAndRaisesOnlyTheDumpBit)
{
    FeedAsPackets(WholeBlock(SampleBlockData()));
    DeviceStateBlock s = ReadState();
    EXPECT_EQ(CHANGE_DUMP, s.changeFlags);
    EXPECT_EQ(0x00010203u, s.biosVersion);
    EXPECT_EQ(9u, s.mainVersion);
    EXPECT_EQ(2u, s.systemMode);
    EXPECT_EQ(1u, s.systemSwitch);
    EXPECT_EQ(1u, s.autoSensAuto);
    EXPECT_EQ(6u, s.autoSensMargin);
    EXPECT_EQ(1u, s.digitalOutSource);
    EXPECT_EQ(0u, s.channels[0].loCut);
    EXPECT_EQ(1u, s.channels[1].loCut);
    EXPECT_EQ(1u, s.channels[0].phase);
    EXPECT_EQ(0u, s.channels[1].phase);
    EXPECT_EQ(100u, s.channels[0].sens);
    EXPECT_EQ(101u, s.channels[1].sens);
    EXPECT_EQ(1u, s.preampLink);
    EXPECT_EQ(1u, s.channels[1].compOn);
    EXPECT_EQ(11u, s.channels[0].gate);
    EXPECT_EQ(74u, s.channels[1].compGain);
    EXPECT_EQ(0x7FFFFFu, s.mixerLevel[0]);
    EXPECT_EQ(0x200000u, s.mixerLevel[1]);
    EXPECT_EQ(5u, s.mixerLevel[2]);
    EXPECT_EQ(0u, ReadState().changeFlags);

    // The same block again changes nothing; a changed systemMode in it raises only the dump bit.
    FeedAsPackets(WholeBlock(SampleBlockData()));
    EXPECT_EQ(0u, ReadState().changeFlags);
    Bytes d = SampleBlockData();
    d[16] = 4;
    FeedAsPackets(WholeBlock(d));
    EXPECT_EQ(CHANGE_DUMP, ReadState().changeFlags);
}

struct SingleCase
{
    const char* name;
    Bytes report;
    size_t offset; // of the field written; SIZE_MAX: none
    ULONG value;
    ULONG bits;
};

std::ostream& operator<<(std::ostream& out, const SingleCase& c)
{
    return out << c.name;
}

constexpr size_t kNone = SIZE_MAX;

const SingleCase kSingleCases[] = {
    {"biosVersion", Report({0x00, 0x01, 0x05, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}),
     offsetof(DeviceStateBlock, biosVersion), 0x12345678, CHANGE_SYSTEM},
    {"mainVersion", Report({0x00, 0x01, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 1, 0}),
     offsetof(DeviceStateBlock, mainVersion), 0x10, CHANGE_SYSTEM},
    {"autoSensAuto", Report({0x00, 0x02, 0x01, 0x00, 5}), offsetof(DeviceStateBlock, autoSensAuto), 1,
     CHANGE_SYSTEM},
    {"autoSensMargin", Report({0x00, 0x02, 0x01, 0x01, 9}), offsetof(DeviceStateBlock, autoSensMargin), 9,
     CHANGE_SYSTEM},
    {"autoSensState", Report({0x00, 0x02, 0x01, 0x03, 2}), offsetof(DeviceStateBlock, autoSensState), 2,
     CHANGE_SYSTEM},
    {"systemMode", Report({0x00, 0x02, 0x00, 0x01, 3}), offsetof(DeviceStateBlock, systemMode), 3,
     CHANGE_ALL},
    {"systemSwitch", Report({0x00, 0x02, 0x00, 0x02, 3}), offsetof(DeviceStateBlock, systemSwitch), 1,
     CHANGE_SYSTEM},
    {"digitalInAuto", Report({0x00, 0x02, 0x00, 0x04, 7}), offsetof(DeviceStateBlock, digitalInAuto), 1,
     CHANGE_SYSTEM},
    {"digitalOutSource, any byte 10", Report({0x00, 0x03, 0x00, 0x33, 2}),
     offsetof(DeviceStateBlock, digitalOutSource), 2, CHANGE_DIGITAL_OUT},
    {"loCut input 2", Report({0x00, 0x05, 0x01, 0x01, 9}), offsetof(DeviceStateBlock, channels[1].loCut), 1,
     CHANGE_PREAMP},
    {"phase input 1", Report({0x00, 0x05, 0x00, 0x02, 1}), offsetof(DeviceStateBlock, channels[0].phase), 1,
     CHANGE_PREAMP},
    {"sens input 2", Report({0x00, 0x05, 0x01, 0x04, 80}), offsetof(DeviceStateBlock, channels[1].sens), 80,
     CHANGE_PREAMP},
    {"preampLink, any byte 9", Report({0x00, 0x05, 0x06, 0x05, 1}), offsetof(DeviceStateBlock, preampLink), 1,
     CHANGE_COMP},
    {"compOn", Report({0x00, 0x05, 0x00, 0x06, 4}), offsetof(DeviceStateBlock, channels[0].compOn), 1,
     CHANGE_COMP},
    {"gate", Report({0x00, 0x05, 0x00, 0x07, 40}), offsetof(DeviceStateBlock, channels[0].gate), 40,
     CHANGE_COMP},
    {"attack", Report({0x00, 0x05, 0x01, 0x08, 20}), offsetof(DeviceStateBlock, channels[1].attack), 20,
     CHANGE_COMP},
    {"release", Report({0x00, 0x05, 0x00, 0x09, 30}), offsetof(DeviceStateBlock, channels[0].release), 30,
     CHANGE_COMP},
    {"threshold", Report({0x00, 0x05, 0x01, 0x0A, 31}), offsetof(DeviceStateBlock, channels[1].threshold), 31,
     CHANGE_COMP},
    {"ratio", Report({0x00, 0x05, 0x00, 0x0B, 5}), offsetof(DeviceStateBlock, channels[0].ratio), 5,
     CHANGE_COMP},
    {"compGain", Report({0x00, 0x05, 0x01, 0x0C, 60}), offsetof(DeviceStateBlock, channels[1].compGain), 60,
     CHANGE_COMP},
    {"mixer level 1", Report({0x00, 0x06, 0x01, 0x08, 1, 2, 3, 4, 5, 6}),
     offsetof(DeviceStateBlock, mixerLevel[1]), 0x123456, CHANGE_MIXER},
    {"mixer at 12 writes level 2", Report({0x00, 0x06, 0x12, 0x08, 0, 0, 0, 0, 0, 9}),
     offsetof(DeviceStateBlock, mixerLevel[2]), 9, CHANGE_MIXER},
    // Ignored: nothing changes.
    {"mixer index 3", Report({0x00, 0x06, 0x03, 0x08, 0, 0, 0, 0, 0, 9}), kNone, 0, 0},
    {"sens of input 3", Report({0x00, 0x05, 0x02, 0x04, 80}), kNone, 0, 0},
    {"unknown address", Report({0x00, 0x07, 0x00, 0x01, 1}), kNone, 0, 0},
    {"first address byte 2", Report({0x02, 0x05, 0x00, 0x04, 1}), kNone, 0, 0},
    {"systemMode at 00 02 01 01 is the margin", Report({0x00, 0x02, 0x01, 0x02, 1}), kNone, 0, 0},
    {"digitalOut with byte 9 not 0", Report({0x00, 0x03, 0x01, 0x00, 2}), kNone, 0, 0},
    {"a data request", Message(0x11, {0x00, 0x05, 0x00, 0x04, 1}), kNone, 0, 0},
    {"sens with two data bytes", Report({0x00, 0x05, 0x00, 0x04, 1, 2}), kNone, 0, 0},
    {"version one nibble short", Report({0x00, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7}), kNone, 0, 0},
    {"mixer as one byte", Report({0x00, 0x06, 0x00, 0x08, 1}), kNone, 0, 0},
    {"levels one byte short", Report({0x00, 0x0A, 0x00, 0x01, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
     kNone, 0, 0},
    {"whole block one byte short", Report({0x01, 0x00, 0x00, 0x00, 1, 2, 3}), kNone, 0, 0},
};

TEST_F(ParamReportTest, SingleAddressReports)
{
    for (const SingleCase& c : kSingleCases) {
        DeviceStateBlock before = ReadState();
        FeedBytes(c.report);
        DeviceStateBlock after = ReadState();
        EXPECT_EQ(c.bits, after.changeFlags) << c;
        after.changeFlags = before.changeFlags;
        if (c.offset != kNone) {
            ULONG value;
            std::memcpy(&value, reinterpret_cast<const UCHAR*>(&after) + c.offset, 4);
            EXPECT_EQ(c.value, value) << c;
            std::memcpy(reinterpret_cast<UCHAR*>(&after) + c.offset,
                        reinterpret_cast<const UCHAR*>(&before) + c.offset, 4);
        }
        EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before))) << c << ": another field changed";
        // The same report again raises nothing.
        FeedBytes(c.report);
        EXPECT_EQ(0u, ReadState().changeFlags) << c;
    }
}

TEST_F(ParamReportTest, MalformedReportsChangeNothing)
{
    Bytes good = Report({0x00, 0x05, 0x00, 0x04, 80});
    Bytes badChecksum = good;
    badChecksum[12] ^= 1;
    Bytes badHeader = good;
    badHeader[1] = 0x41;
    Bytes badModel = good;
    badModel[5] = 0x21;
    Bytes badDevice = good;
    badDevice[2] = 0x11;
    Bytes noEnd = good;
    noEnd.pop_back();
    Bytes blockBadChecksum = WholeBlock(SampleBlockData());
    blockBadChecksum[70] ^= 0x40;
    Bytes tooLong = WholeBlock(SampleBlockData());
    tooLong.insert(tooLong.begin() + 20, 0x00);
    tooLong = WithChecksum(tooLong);
    for (const Bytes& bad : {badChecksum, badHeader, badModel, badDevice, noEnd, blockBadChecksum, tooLong}) {
        FeedBytes(bad);
        FeedBytes({0x90}); // ends a message left open
    }
    EXPECT_EQ(0u, ReadState().changeFlags);
    EXPECT_EQ(0u, ReadState().channels[0].sens);
    FeedBytes(good);
    EXPECT_EQ(CHANGE_PREAMP, ReadState().changeFlags);
}

TEST_F(ParamReportTest, CollectorKeepsWholeMessagesOnlyAndIgnoresRealTime)
{
    Bytes sens = Report({0x00, 0x05, 0x01, 0x04, 33});
    struct Case
    {
        const char* name;
        Bytes stream;
        ULONG sens; // input 2's sens afterwards
    };
    Bytes withClock = sens;
    withClock.insert(withClock.begin() + 5, 0xF8);
    withClock.insert(withClock.begin() + 9, 0xFE);
    Bytes cutByF0 = Bytes(sens.begin(), sens.begin() + 8);
    Bytes afterCut = Report({0x00, 0x05, 0x01, 0x04, 44});
    cutByF0.insert(cutByF0.end(), afterCut.begin(), afterCut.end());
    Bytes cutByNoteOn = Bytes(sens.begin(), sens.begin() + 8);
    cutByNoteOn.push_back(0x90);
    cutByNoteOn.insert(cutByNoteOn.end(), sens.begin() + 8, sens.end());
    Bytes strayEnd = {0xF7, 0x05, 0xF7};
    const Case cases[] = {
        {"real-time bytes inside", withClock, 33},
        {"a new F0 starts over", cutByF0, 44},
        {"a status byte drops it", cutByNoteOn, 0},
        {"F7 and data outside a message", strayEnd, 0},
    };
    for (const Case& c : cases) {
        Send(PARAM_SET_SENS, 1, 0);
        FeedBytes(c.stream);
        EXPECT_EQ(c.sens, ReadState().channels[1].sens) << c.name;
    }

    // 72 bytes are taken; 73 are dropped whole, with no tail read as a message of its own.
    Bytes block = WholeBlock(SampleBlockData());
    Bytes longer = block;
    longer.insert(longer.begin() + 11, 0x00);
    FeedBytes(longer);
    EXPECT_EQ(0u, ReadState().changeFlags);
    FeedBytes(block);
    EXPECT_EQ(CHANGE_DUMP, ReadState().changeFlags);
}

TEST_F(ParamReportTest, PacketsOfOtherCablesNeverReachTheCollector)
{
    Bytes sens = Report({0x00, 0x05, 0x00, 0x04, 21});
    // Whole cable-0 traffic between the packets of a cable-1 message does not disturb it.
    FeedPacket(0x14, sens[0], sens[1], sens[2]);
    FeedPacket(0x09, 0x90, 0x40, 0x7F);
    FeedPacket(0x0F, 0xF0, 0, 0);
    FeedPacket(0x14, sens[3], sens[4], sens[5]);
    FeedPacket(0x24, 0xF0, 0x7D, 0x10); // cable 2
    FeedPacket(0x14, sens[6], sens[7], sens[8]);
    FeedPacket(0x14, sens[9], sens[10], sens[11]);
    FeedPacket(0x16, sens[12], sens[13], 0);
    EXPECT_EQ(21u, ReadState().channels[0].sens);

    // A message whose middle travels on another cable is missing those bytes and is dropped.
    Bytes other = Report({0x00, 0x05, 0x00, 0x04, 22});
    FeedPacket(0x14, other[0], other[1], other[2]);
    FeedPacket(0x04, other[3], other[4], other[5]);
    FeedPacket(0x14, other[6], other[7], other[8]);
    FeedPacket(0x14, other[9], other[10], other[11]);
    FeedPacket(0x16, other[12], other[13], 0);
    EXPECT_EQ(21u, ReadState().channels[0].sens);

    // Malformed packets give no bytes; reserved code index numbers are skipped.
    FeedPacket(0x10, 0xF0, 0x7D, 0x10);
    FeedPacket(0x11, 0xF0, 0x7D, 0x10);
    FeedAsPackets(Report({0x00, 0x05, 0x00, 0x04, 23}));
    EXPECT_EQ(23u, ReadState().channels[0].sens);
}

TEST_F(ParamReportTest, UsbMidiPacketBytesFollowTheCodeIndexNumber)
{
    struct Case
    {
        UCHAR packet[4];
        ULONG count;
    };
    const Case cases[] = {
        {{0x10, 1, 2, 3}, 0},          {{0x11, 1, 2, 3}, 0},          {{0x12, 0xF1, 0x10, 0}, 2},
        {{0x12, 0xF2, 0x10, 0}, 0},    {{0x12, 0xF3, 0x80, 0}, 0},    {{0x13, 0xF2, 1, 2}, 3},
        {{0x13, 0xF2, 1, 0x80}, 0},    {{0x14, 0xF0, 1, 2}, 3},       {{0x15, 0xF7, 0, 0}, 1},
        {{0x16, 1, 0xF7, 0}, 2},       {{0x17, 1, 2, 0xF7}, 3},       {{0x19, 0x90, 0x40, 0x7F}, 3},
        {{0x19, 0x80, 0x40, 0x7F}, 0}, {{0x19, 0x90, 0x40, 0x80}, 0}, {{0x1C, 0xC0, 5, 0x80}, 2},
        {{0x1D, 0xD0, 0x80, 0}, 0},    {{0x1F, 0xF0, 0, 0}, 0},       {{0x1F, 0xFE, 0, 0}, 1},
        {{0x1F, 0xF6, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        UCHAR bytes[3];
        EXPECT_EQ(c.count, UsbMidiPacketBytes(c.packet, bytes))
            << std::hex << (int)c.packet[0] << " " << (int)c.packet[1];
    }
}

TEST_F(ParamReportTest, LevelReportsKeepTheExtremesUntilReadLevels)
{
    auto levels = [](std::initializer_list<unsigned> values) {
        Bytes data = {0x00, 0x0A, 0x00, 0x01};
        for (unsigned v : values) {
            data.push_back((UCHAR)(v >> 7));
            data.push_back((UCHAR)(v & 0x7F));
        }
        Bytes m = kHeader;
        m.push_back(0x12);
        m.insert(m.end(), data.begin(), data.end());
        m.insert(m.end(), {0, 0xF7});
        return WithChecksum(m);
    };
    DeviceParamLevelsReply initial = ReadLevels();
    EXPECT_EQ(0u, initial.meteringOn);
    for (ULONG k = 0; k < 8; ++k) {
        EXPECT_EQ(k < 6 ? 0u : 16383u, initial.levels.level[k]) << k;
    }
    Send(PARAM_SET_METERING, 1);
    FeedBytes(levels({100, 200, 300, 400, 500, 600, 9000, 16383}));
    FeedBytes(levels({50, 16383, 301, 0, 0, 0, 10000, 100}));
    // The same levels again still raise the bit.
    FeedBytes(levels({50, 16383, 301, 0, 0, 0, 10000, 100}));
    EXPECT_EQ(CHANGE_LEVELS, ReadState().changeFlags);
    FeedBytes(levels({1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(CHANGE_LEVELS, ReadState().changeFlags);
    DeviceParamLevelsReply reply = ReadLevels();
    EXPECT_EQ(1u, reply.meteringOn);
    const ULONG expected[8] = {100, 16383, 301, 400, 500, 600, 1, 1};
    for (ULONG k = 0; k < 8; ++k) {
        EXPECT_EQ(expected[k], reply.levels.level[k]) << k;
    }
    DeviceParamLevelsReply again = ReadLevels();
    for (ULONG k = 0; k < 8; ++k) {
        EXPECT_EQ(k < 6 ? 0u : 16383u, again.levels.level[k]) << k;
    }
    // Only the low 7 bits of each level byte count: 0x7F 0x7F reads 16383.
    Bytes m = levels({0, 0, 0, 0, 0, 0, 0, 0});
    m[11] = 0x7F;
    m[12] = 0x7F;
    FeedBytes(WithChecksum(m));
    EXPECT_EQ(16383u, ReadLevels().levels.level[0]);
}

// Registration of the notification event and the one signal per batch of changes.
class ParamEventTest : public ParamReportTest
{
protected:
    DeviceParamStateReply Register(Sim::Process& process, HANDLE event, UserResult* result = nullptr)
    {
        ULONG64 object = (ULONG64)(ULONG_PTR)event;
        if (process.Is32Bit()) {
            object = (ULONG64)(LONG64)(LONG)(ULONG)object; // sign-extended by a 32-bit client
        }
        return Send(process, PARAM_REGISTER_EVENT, 0, 0, 0, 0, object, result);
    }
    void Unregister(ULONG64 value) { Send(Process64(), PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, value); }
};

TEST_F(ParamEventTest, OneSignalPerBatchAndAgainOnlyAfterReadState)
{
    HANDLE event = CreateEvent(Process64());
    DeviceParamStateReply reply = Register(Process64(), event);
    ASSERT_EQ(1u, reply.request.result);

    FeedBytes(Report({0x00, 0x05, 0x01, 0x04, 80}));
    EXPECT_TRUE(Signalled(Process64(), event));
    FeedBytes(Report({0x00, 0x06, 0x00, 0x08, 1, 0, 0, 0, 0, 0}));
    FeedBytes(Report({0x00, 0x05, 0x00, 0x07, 3}));
    EXPECT_FALSE(Signalled(Process64(), event));
    EXPECT_EQ(CHANGE_PREAMP | CHANGE_MIXER | CHANGE_COMP, ReadState().changeFlags);

    // A report of the value already held raises nothing and signals nothing.
    FeedBytes(Report({0x00, 0x05, 0x01, 0x04, 80}));
    EXPECT_FALSE(Signalled(Process64(), event));
    FeedBytes(Report({0x00, 0x05, 0x01, 0x04, 81}));
    EXPECT_TRUE(Signalled(Process64(), event));

    // The panel's own writes signal nothing.
    ReadState();
    Send(PARAM_SET_SENS, 0, 12);
    EXPECT_FALSE(Signalled(Process64(), event));

    Unregister(reply.request.object);
    Close(Process64(), event);
}

TEST_F(ParamEventTest, RegistrationAnswersAndReferences)
{
    HANDLE event = CreateEvent(Process64());
    LONG_PTR baseline = References(Process64(), event);

    DeviceParamStateReply first = Register(Process64(), event);
    EXPECT_EQ(1u, first.request.result);
    ULONG64 value = first.request.object;
    EXPECT_NE(0u, value);
    EXPECT_NE((ULONG64)(ULONG_PTR)event, value);
    // Not the address of anything in the kernel.
    EXPECT_NE((ULONG64)(ULONG_PTR)Block()->notifyEvent, value);
    EXPECT_FALSE(Platform::PoolRangeOverlaps((const void*)(ULONG_PTR)value, 1));
    EXPECT_EQ(baseline + 1, References(Process64(), event));

    // A second registration is refused while one stands.
    HANDLE second = CreateEvent(Process64());
    UserResult result = {};
    DeviceParamStateReply again = Register(Process64(), second, &result);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(0u, again.request.result);
    EXPECT_EQ(baseline + 1, References(Process64(), event));

    // A wrong value leaves it in place and succeeds.
    Send(Process64(), PARAM_UNREGISTER_EVENT, 0, 0, 0, 0, value + 1, &result);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(baseline + 1, References(Process64(), event));
    Unregister(value);
    EXPECT_EQ(baseline, References(Process64(), event));
    Unregister(value); // once more: nothing
    EXPECT_EQ(baseline, References(Process64(), event));

    // The next registration gets another value; the old one no longer unregisters it.
    DeviceParamStateReply next = Register(Process64(), second);
    EXPECT_EQ(1u, next.request.result);
    EXPECT_NE(value, next.request.object);
    Unregister(value);
    EXPECT_NE(nullptr, Block()->notifyEvent);
    Unregister(next.request.object);
    EXPECT_EQ(nullptr, Block()->notifyEvent);
    Close(Process64(), event);
    Close(Process64(), second);
}

TEST_F(ParamEventTest, HandlesThatAreNoEventOfTheCallerAreRefused)
{
    HANDLE foreign = CreateEvent(Process32());
    HANDLE unitHandle = [this] {
        Sim::ProcessScope scope(Process64());
        return OpenUnit(unit_->number);
    }();
    struct Case
    {
        const char* name;
        HANDLE handle;
    };
    const Case cases[] = {
        {"no handle", nullptr},
        {"a handle of another process", foreign},
        {"a file handle", unitHandle},
        {"a handle never opened", (HANDLE)(ULONG_PTR)0x7FF0},
    };
    for (const Case& c : cases) {
        UserResult result = {};
        DeviceParamStateReply reply = Register(Process64(), c.handle, &result);
        EXPECT_TRUE(result.ok) << c.name;
        EXPECT_EQ(0u, reply.request.result) << c.name;
        EXPECT_EQ(nullptr, Block()->notifyEvent) << c.name;
        // The peak stream is not switched on for a client it could never signal: refused, and
        // nothing changes.
        UserResult peak = {};
        Send(Process64(), PARAM_SET_PEAK_STREAM, 1, 0, 0, 0, (ULONG64)(ULONG_PTR)c.handle, &peak);
        EXPECT_FALSE(peak.ok) << c.name;
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), peak.error) << c.name;
        EXPECT_EQ(0u, engine_.count) << c.name;
        EXPECT_EQ(nullptr, engine_.event) << c.name;
        EXPECT_EQ(nullptr, Block()->peakStreamEvent) << c.name;
    }
    // The 32-bit process registers its own event, sign-extended.
    DeviceParamStateReply own = Register(Process32(), foreign);
    EXPECT_EQ(1u, own.request.result);
    Unregister(own.request.object);
    // And switches the peak stream on and off with it.
    UserResult peak = {};
    Send(Process32(), PARAM_SET_PEAK_STREAM, 1, 0, 0, 0, (ULONG64)(LONG64)(LONG)(ULONG)(ULONG_PTR)foreign,
         &peak);
    EXPECT_TRUE(peak.ok);
    EXPECT_EQ(1u, engine_.count);
    EXPECT_NE(nullptr, Block()->peakStreamEvent);
    Send(Process32(), PARAM_SET_PEAK_STREAM, 0, 0, 0, 0, 0, &peak);
    EXPECT_TRUE(peak.ok);
    EXPECT_EQ(0u, engine_.count);
    EXPECT_EQ(nullptr, Block()->peakStreamEvent);
    Close(Process32(), foreign);
    Close(Process64(), unitHandle);
}

TEST_F(ParamEventTest, StopSignalsOnceMoreAndDropsEveryReference)
{
    HANDLE event = CreateEvent(Process64());
    HANDLE peak = CreateEvent(Process64());
    LONG_PTR baseline = References(Process64(), event);
    ASSERT_EQ(1u, Register(Process64(), event).request.result);
    Send(Process64(), PARAM_SET_PEAK_STREAM, 1, 0, 0, 0, (ULONG64)(ULONG_PTR)peak);
    EXPECT_EQ(1u, engine_.count);
    EXPECT_EQ(baseline + 1, References(Process64(), peak));

    DeviceParamStop(Block());
    EXPECT_TRUE(Signalled(Process64(), event));
    EXPECT_EQ(baseline, References(Process64(), event));
    EXPECT_EQ(baseline, References(Process64(), peak));
    EXPECT_EQ(0u, engine_.count);
    EXPECT_EQ(nullptr, engine_.event);
    // The collector has no owner: reports are dropped.
    FeedBytes(Report({0x00, 0x05, 0x00, 0x04, 9}));
    EXPECT_EQ(0u, Block()->state.channels[0].sens);

    // With a notification pending the stop signals nothing more.
    StartParams(unit_);
    ReadState();
    ASSERT_EQ(1u, Register(Process64(), event).request.result);
    FeedBytes(Report({0x00, 0x05, 0x00, 0x04, 9}));
    EXPECT_TRUE(Signalled(Process64(), event));
    DeviceParamStop(Block());
    EXPECT_FALSE(Signalled(Process64(), event));
    EXPECT_EQ(baseline, References(Process64(), event));
    Close(Process64(), event);
    Close(Process64(), peak);
}

TEST_F(ParamEventTest, AReferenceLeftAtTheUnitsEndIsDropped)
{
    HANDLE event = CreateEvent(Process64());
    LONG_PTR baseline = References(Process64(), event);
    ASSERT_EQ(1u, Register(Process64(), event).request.result);
    // The unit goes without the parameter stop; its objects' release drops the reference.
    StopUnit(unit_);
    EXPECT_EQ(baseline, References(Process64(), event));
    Close(Process64(), event);
}

} // namespace
} // namespace SysTest
