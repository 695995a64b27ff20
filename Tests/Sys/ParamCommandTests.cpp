// The device-parameter commands of IOCTL_PARAM_REQUEST: the exact bytes each one sends, the
// cached field it writes first, the commands without a row, the gate on running and high
// speed, WRITE_ALL with the caller's block, and the input-monitor message.
#include "ParamTestSupport.h"

#include "Tests/Support/UserBuffer.h"

#include <ostream>

namespace SysTest {
namespace {

// Empty subclass so these tests share ParamFixture under their own suite name.
class ParamCommandTest : public ParamFixture
{
};

// One row: a command, its four parameters and the exact bytes the sender must record.
struct CommandCase
{
    const char* name;
    ULONG command;
    ULONG p1, p2, p3, p4;
    Bytes expected;
};

// Lets << c in the failure messages print the row's name.
std::ostream& operator<<(std::ostream& out, const CommandCase& c)
{
    return out << c.name;
}

// The first row is written out byte by byte. Its middle, 0x00 0x05 0x01 0x04 0x50, has the form of
// the payloads the other rows hand to Report, here channel 1 and 80 as 0x50. SET_MIXER_LEVEL
// spreads its value over six 4-bit bytes: 0x200000 becomes 2 0 0 0 0 0, and 0x7ABCDEF becomes A B
// C D E F. A one-byte value keeps its low 7 bits, so 0x1FF becomes 0x7F.
const CommandCase kCommandCases[] = {
    {"SET_SENS worked example",
     PARAM_SET_SENS,
     1,
     80,
     0,
     0,
     {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20, 0x12, 0x00, 0x05, 0x01, 0x04, 0x50, 0x26, 0xF7}},
    {"SET_MIXER_LEVEL worked example", PARAM_SET_MIXER_LEVEL, 0, 0, 2, 0x200000,
     Report({0x00, 0x06, 0x02, 0x08, 2, 0, 0, 0, 0, 0})},
    {"SET_MIXER_LEVEL drops bits above 23", PARAM_SET_MIXER_LEVEL, 0, 0, 1, 0x7ABCDEF,
     Report({0x00, 0x06, 0x01, 0x08, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF})},
    {"SET_MIXER_LEVEL with param1 and param2", PARAM_SET_MIXER_LEVEL, 1, 2, 0, 0x10,
     Report({0x00, 0x07, 0x20, 0x08, 0, 0, 0, 0, 1, 0})},
    {"REQUEST_DUMP", PARAM_REQUEST_DUMP, 0, 0, 0, 0,
     Message(0x11, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3B})},
    {"INITIALIZE", PARAM_INITIALIZE, 1, 0, 0, 0, Report({0x00, 0x00, 0x00, 0x02, 1})},
    {"SET_SYSTEM_MODE", PARAM_SET_SYSTEM_MODE, 3, 0, 0, 0, Report({0x00, 0x02, 0x00, 0x01, 3})},
    {"SET_SYSTEM_SWITCH", PARAM_SET_SYSTEM_SWITCH, 1, 0, 0, 0, Report({0x00, 0x02, 0x00, 0x02, 1})},
    {"SET_DIGITAL_IN", PARAM_SET_DIGITAL_IN, 1, 0, 0, 0, Report({0x00, 0x02, 0x00, 0x04, 1})},
    {"SET_AUTO_SENS_MODE", PARAM_SET_AUTO_SENS_MODE, 1, 0, 0, 0, Report({0x00, 0x02, 0x01, 0x00, 1})},
    {"SET_AUTO_SENS_MARGIN", PARAM_SET_AUTO_SENS_MARGIN, 12, 0, 0, 0, Report({0x00, 0x02, 0x01, 0x01, 12})},
    {"START_AUTO_SENS", PARAM_START_AUTO_SENS, 1, 0, 0, 0, Report({0x00, 0x02, 0x01, 0x02, 1})},
    {"SET_METERING", PARAM_SET_METERING, 1, 0, 0, 0, Report({0x00, 0x0A, 0x00, 0x00, 1})},
    {"SET_DIGITAL_OUT", PARAM_SET_DIGITAL_OUT, 0, 2, 0, 0, Report({0x00, 0x03, 0x00, 0x00, 2})},
    {"SET_LINK", PARAM_SET_LINK, 0, 5, 0, 0, Report({0x00, 0x05, 0x00, 0x05, 5})},
    {"SET_LINK with param1 1", PARAM_SET_LINK, 1, 1, 0, 0, Report({0x00, 0x05, 0x02, 0x05, 1})},
    {"SET_COMP", PARAM_SET_COMP, 0, 1, 0, 0, Report({0x00, 0x05, 0x00, 0x06, 1})},
    {"SET_GATE", PARAM_SET_GATE, 1, 50, 0, 0, Report({0x00, 0x05, 0x01, 0x07, 50})},
    {"SET_ATTACK", PARAM_SET_ATTACK, 0, 25, 0, 0, Report({0x00, 0x05, 0x00, 0x08, 25})},
    {"SET_RELEASE", PARAM_SET_RELEASE, 1, 45, 0, 0, Report({0x00, 0x05, 0x01, 0x09, 45})},
    {"SET_THRESHOLD", PARAM_SET_THRESHOLD, 0, 50, 0, 0, Report({0x00, 0x05, 0x00, 0x0A, 50})},
    {"SET_RATIO", PARAM_SET_RATIO, 1, 8, 0, 0, Report({0x00, 0x05, 0x01, 0x0B, 8})},
    {"SET_COMP_GAIN", PARAM_SET_COMP_GAIN, 0, 74, 0, 0, Report({0x00, 0x05, 0x00, 0x0C, 74})},
    {"SET_PHASE", PARAM_SET_PHASE, 1, 1, 0, 0, Report({0x00, 0x05, 0x01, 0x02, 1})},
    {"SET_LO_CUT", PARAM_SET_LO_CUT, 0, 1, 0, 0, Report({0x00, 0x05, 0x00, 0x01, 1})},
    {"a one-byte value keeps its low 7 bits", PARAM_SET_SENS, 0, 0x1FF, 0, 0,
     Report({0x00, 0x05, 0x00, 0x04, 0x7F})},
};

// Every row runs from both the 64-bit and the 32-bit process. Each must succeed with
// kParamRequestBytes returned, send exactly one message and hand the sender the block's
// encoderState.
TEST_F(ParamCommandTest, EachNamedCommandSendsTheBytesOfItsRowFromEitherProcess)
{
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        for (const CommandCase& c : kCommandCases) {
            // Cleared per row so that sent[0] is this row's message.
            sender_.sent.clear();
            UserResult result = {};
            Send(*process, c.command, c.p1, c.p2, c.p3, c.p4, 0, &result);
            EXPECT_TRUE(result.ok) << c;
            EXPECT_EQ(kParamRequestBytes, result.bytes) << c;
            ASSERT_EQ(1u, sender_.sent.size()) << c;
            EXPECT_EQ(c.expected, sender_.sent[0]) << c;
            EXPECT_EQ(&Block()->encoderState, sender_.encoders[0]) << c;
        }
    }
}

TEST_F(ParamCommandTest, SetCommandsWriteTheirCachedFieldFirst)
{
    // offset locates the field in DeviceStateBlock, and value is what it must hold after the
    // command. Flag fields store 1 for a nonzero parameter, so LO_CUT's 9 and LINK's 5 both become
    // 1, while GATE keeps 33.
    struct Case
    {
        ULONG command, p1, p2, p3, p4;
        size_t offset; // of the field in DeviceStateBlock
        ULONG value;
    };
    const Case cases[] = {
        {PARAM_SET_SENS, 1, 80, 0, 0, offsetof(DeviceStateBlock, channels[1].sens), 80},
        {PARAM_SET_LO_CUT, 0, 9, 0, 0, offsetof(DeviceStateBlock, channels[0].loCut), 1},
        {PARAM_SET_PHASE, 1, 4, 0, 0, offsetof(DeviceStateBlock, channels[1].phase), 1},
        {PARAM_SET_COMP, 0, 3, 0, 0, offsetof(DeviceStateBlock, channels[0].compOn), 1},
        {PARAM_SET_GATE, 0, 33, 0, 0, offsetof(DeviceStateBlock, channels[0].gate), 33},
        {PARAM_SET_COMP_GAIN, 1, 70, 0, 0, offsetof(DeviceStateBlock, channels[1].compGain), 70},
        {PARAM_SET_LINK, 0, 5, 0, 0, offsetof(DeviceStateBlock, preampLink), 1},
        {PARAM_SET_DIGITAL_OUT, 0, 2, 0, 0, offsetof(DeviceStateBlock, digitalOutSource), 2},
        {PARAM_SET_MIXER_LEVEL, 0, 0, 2, 0x123456, offsetof(DeviceStateBlock, mixerLevel[2]), 0x123456},
    };
    for (const Case& c : cases) {
        Send(c.command, c.p1, c.p2, c.p3, c.p4);
        DeviceStateBlock state = ReadState();
        ULONG value;
        // Copies the 4 bytes at offset, taking each field as a ULONG.
        std::memcpy(&value, reinterpret_cast<const UCHAR*>(&state) + c.offset, 4);
        EXPECT_EQ(c.value, value) << c.command;
    }
}

TEST_F(ParamCommandTest, CommandsThatLeaveTheCacheToTheDeviceChangeNoField)
{
    // The first read takes the change flags left by earlier commands. A read clears them, as the
    // start test shows, so before and after can be compared whole.
    ReadState();
    DeviceStateBlock before = ReadState();
    for (ULONG command :
         {PARAM_SET_SYSTEM_MODE, PARAM_SET_SYSTEM_SWITCH, PARAM_SET_DIGITAL_IN, PARAM_SET_AUTO_SENS_MODE,
          PARAM_SET_AUTO_SENS_MARGIN, PARAM_INITIALIZE, PARAM_START_AUTO_SENS}) {
        // Each command is sent with parameter 9, and the comparison at the end shows none changed
        // the cache.
        Send(command, 9);
    }
    // Channel commands for channel 2 send, and change nothing.
    sender_.sent.clear();
    for (ULONG command :
         {PARAM_SET_SENS, PARAM_SET_LO_CUT, PARAM_SET_PHASE, PARAM_SET_COMP, PARAM_SET_GATE, PARAM_SET_ATTACK,
          PARAM_SET_RELEASE, PARAM_SET_THRESHOLD, PARAM_SET_RATIO, PARAM_SET_COMP_GAIN}) {
        Send(command, 2, 7);
    }
    // Mixer index 3 also sends and stores nothing.
    Send(PARAM_SET_MIXER_LEVEL, 0, 0, 3, 0x7FFFFF);
    // Ten channel commands plus the mixer message; the seven messages above were dropped by the
    // earlier clear.
    ASSERT_EQ(11u, sender_.sent.size());
    // Channel 2 travels in the third byte: SET_SENS with 7 gives 0x00 0x05 0x02 0x04 7, and
    // 0x7FFFFF for mixer index 3 gives 7 F F F F F.
    EXPECT_EQ(Report({0x00, 0x05, 0x02, 0x04, 7}), sender_.sent[0]);
    EXPECT_EQ(Report({0x00, 0x06, 0x03, 0x08, 7, 0xF, 0xF, 0xF, 0xF, 0xF}), sender_.sent[10]);
    DeviceStateBlock after = ReadState();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
}

TEST_F(ParamCommandTest, CommandsWithoutARowAreInvalidAndSendNothing)
{
    // These are command numbers that no row handles, including one with only the top bit set. Each
    // fails with the Win32 form of STATUS_INVALID_PARAMETER, and nothing is sent.
    for (ULONG command : {6u, 7u, 8u, 12u, 19u, 21u, 30u, 32u, 35u, 40u, 42u, 46u, 49u, 0x80000000u}) {
        sender_.sent.clear();
        UserResult result = {};
        Send(Process64(), command, 1, 1, 0, 0, 0, &result);
        EXPECT_FALSE(result.ok) << command;
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_PARAMETER), result.error) << command;
        EXPECT_TRUE(sender_.sent.empty()) << command;
    }
}

TEST_F(ParamCommandTest, MessagesAreDroppedWhileNotRunningOrNotAtHighSpeed)
{
    // Stopped: the request still succeeds and the field keeps its new value.
    DeviceParamStop(Block());
    sender_.sent.clear();
    UserResult result = {};
    Send(Process64(), PARAM_SET_SENS, 0, 40, 0, 0, 0, &result);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(sender_.sent.empty());
    EXPECT_EQ(40u, ReadState().channels[0].sens);

    // A unit at full speed: the start links nothing, sends no dump, reports deviceUsable 0.
    TestUnit* full = StartUnit(FullSpeedOptions());
    RecordingSender fullSender;
    ExclusiveCollector fullCollector = {};
    DeviceParamLinks links = {&fullSender, &fullCollector, &engine_};
    // DeviceParamStart gets its own sender, collector and engine links. The kernel ioctl below
    // still answers STATUS_SUCCESS, though nothing reaches that sender.
    DeviceParamStart(Block(full), &links);
    EXPECT_EQ(0, Block(full)->running);
    EXPECT_EQ(0u, Block(full)->state.deviceUsable);
    EXPECT_EQ(CHANGE_ALL, Block(full)->state.changeFlags);
    RequestResult kernel = {};
    DeviceParamRequest request = {};
    request.command = PARAM_SET_SENS;
    request.param2 = 3;
    kernel = KernelIoctl(full, IOCTL_PARAM_REQUEST, &request, sizeof(request), sizeof(request));
    EXPECT_EQ(STATUS_SUCCESS, kernel.status);
    EXPECT_TRUE(fullSender.sent.empty());

    // Running, but the unit lost high speed: dropped as well.
    StartParams(unit_);
    sender_.sent.clear();
    // High speed is cleared only around this one Send and restored before the check, so the unit
    // is left as the fixture set it.
    unit_->adapter->usbDevice.binding.highSpeed = 0;
    Send(PARAM_SET_SENS, 0, 41);
    unit_->adapter->usbDevice.binding.highSpeed = 1;
    EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(ParamCommandTest, StartSendsTheDumpRequestAndReportsEveryChange)
{
    // The fixture has already started the unit, so its first message is the dump request, the same
    // bytes as the REQUEST_DUMP row.
    ASSERT_FALSE(sender_.sent.empty());
    EXPECT_EQ(Message(0x11, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3B}), sender_.sent[0]);
    DeviceStateBlock state = ReadState();
    EXPECT_EQ(CHANGE_ALL, state.changeFlags);
    EXPECT_EQ(1u, state.deviceUsable);
    for (ULONG level : state.mixerLevel) {
        EXPECT_EQ(kMixerLevelUnity, level);
    }
    // A second read finds changeFlags 0: reading the state clears them.
    EXPECT_EQ(0u, ReadState().changeFlags);
}

// WRITE_ALL: fields 4-34 from the caller's block, flags made 0/1, the whole block sent.
class ParamWriteAllTest : public ParamFixture
{
protected:
    // The flag fields hold values other than 0 and 1 (digitalInAuto 9, autoSensAuto 2, preampLink
    // 5). deviceUsable and biosVersion hold values the driver must not take. The checks below
    // therefore show both the normalising and the fields that are kept.
    static DeviceStateBlock Sample()
    {
        DeviceStateBlock b = {};
        b.changeFlags = 0x1234;
        b.deviceUsable = 7;
        b.biosVersion = 0xDEAD;
        b.systemMode = 3;
        b.systemSwitch = 1;
        b.digitalInAuto = 9;
        b.autoSensAuto = 2;
        b.autoSensMargin = 6;
        b.autoSensState = 2;
        b.digitalOutSource = 1;
        b.preampLink = 5;
        b.channels[0] = {4, 0, 100, 1, 10, 11, 12, 13, 4, 60};
        b.channels[1] = {0, 3, 90, 6, 20, 21, 22, 23, 5, 70};
        b.mixerLevel[0] = 0x7FFFFF;
        b.mixerLevel[1] = 0x200000;
        b.mixerLevel[2] = 0x012345;
        return b;
    }
};

TEST_F(ParamWriteAllTest, TakesTheCallersBlockFromEitherProcessAndSendsIt)
{
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        // The block lives in the process's memory, so it is filled inside a ProcessScope of that
        // process.
        TestSupport::UserBuffer<DeviceStateBlock> block(*process);
        {
            Sim::ProcessScope scope(*process);
            *block = Sample();
        }
        ULONG64 object = (ULONG64)(ULONG_PTR)block.get();
        if (process->Is32Bit()) {
            // A 32-bit client sign-extends its address; the driver takes the low 32 bits.
            object = (ULONG64)(LONG64)(LONG)(ULONG)object | 0xFFFFFFFF00000000ull;
        }
        sender_.sent.clear();
        UserResult result = {};
        Send(*process, PARAM_WRITE_ALL, 0, 0, 0, 0, object, &result);
        EXPECT_TRUE(result.ok);

        DeviceStateBlock state = ReadState();
        EXPECT_EQ(1u, state.deviceUsable); // kept
        EXPECT_EQ(0u, state.biosVersion);  // kept
        EXPECT_EQ(3u, state.systemMode);
        // digitalInAuto 9, autoSensAuto 2 and preampLink 5 are stored as 1, as are the channel
        // flags checked after them.
        EXPECT_EQ(1u, state.digitalInAuto);
        EXPECT_EQ(1u, state.autoSensAuto);
        EXPECT_EQ(1u, state.preampLink);
        EXPECT_EQ(1u, state.channels[0].loCut);
        EXPECT_EQ(1u, state.channels[1].phase);
        EXPECT_EQ(1u, state.channels[1].compOn);
        EXPECT_EQ(100u, state.channels[0].sens);
        EXPECT_EQ(0x012345u, state.mixerLevel[2]);

        ASSERT_EQ(1u, sender_.sent.size());
        const Bytes& m = sender_.sent[0];
        // 72 bytes: the 6 header bytes, the 5 fixed bytes 0x12 0x01 0 0 0, the block's bytes from
        // index 11 on, and a final 0xF7. d indexes the block's part.
        ASSERT_EQ(72u, m.size());
        EXPECT_EQ(Bytes(kHeader.begin(), kHeader.end()), Bytes(m.begin(), m.begin() + 6));
        EXPECT_EQ(Bytes({0x12, 0x01, 0x00, 0x00, 0x00}), Bytes(m.begin() + 6, m.begin() + 11));
        const UCHAR* d = m.data() + 11;
        EXPECT_EQ(3, d[16]); // systemMode
        EXPECT_EQ(1, d[18]); // digitalInAuto as a flag
        EXPECT_EQ(1, d[23]); // loCut: input 1
        EXPECT_EQ(2, d[24]); // phase: input 2
        EXPECT_EQ(1, d[27]); // preampLink 5 travels as 1 (message byte 38)
        EXPECT_EQ(1, m[38]);
        // Per-input flags travel as bits, input 1 in bit 0 and input 2 in bit 1, so compOn set on
        // both inputs gives 3.
        EXPECT_EQ(3, d[28]); // compOn: both inputs
        EXPECT_EQ(100, d[25]);
        EXPECT_EQ(90, d[26]);
        EXPECT_EQ(10, d[29]); // gate input 1
        EXPECT_EQ(20, d[30]); // gate input 2
        EXPECT_EQ(70, d[40]); // compGain input 2
        // 0x7FFFFF, mixerLevel[0]'s value, as six 4-bit bytes.
        EXPECT_EQ(Bytes({7, 0xF, 0xF, 0xF, 0xF, 0xF}), Bytes(d + 41, d + 47));
        EXPECT_EQ(Bytes({0, 1, 2, 3, 4, 5}), Bytes(d + 53, d + 59));
        // Passing the message through WithChecksum leaves it unchanged, so the sent message
        // already carries that byte.
        EXPECT_EQ(WithChecksum(m), m);
        EXPECT_EQ(0xF7, m[71]);
    }
}

TEST_F(ParamWriteAllTest, ObjectZeroResendsTheCache)
{
    // Channel 0's sens, set to 55, shows up at the block's byte 25, message byte 36, of the resent
    // cache.
    Send(PARAM_SET_SENS, 0, 55);
    sender_.sent.clear();
    Send(PARAM_WRITE_ALL);
    ASSERT_EQ(1u, sender_.sent.size());
    EXPECT_EQ(55, sender_.sent[0][11 + 25]);
}

TEST_F(ParamWriteAllTest, AnUnreadableBlockAnswersFalseAndChangesNothing)
{
    TestSupport::UserBuffer<DeviceStateBlock> foreign(Process32());
    {
        Sim::ProcessScope scope(Process32());
        *foreign = Sample();
    }
    // Allocated and then freed at once, so the address once belonged to the caller but no longer
    // does.
    void* freed = Process64().AllocateUserMemory(sizeof(DeviceStateBlock));
    Process64().FreeUserMemory(freed);
    KEVENT kernelObject;

    // Read twice so the change flags are cleared before the snapshot, as in the cache test above.
    ReadState();
    DeviceStateBlock before = ReadState();
    const ULONG64 addresses[] = {
        (ULONG64)(ULONG_PTR)foreign.get(), // another process's memory
        (ULONG64)(ULONG_PTR)&kernelObject, // kernel memory
        (ULONG64)(ULONG_PTR)freed,         // memory the caller freed
        0xFFFFF80000001000ull,             // a kernel address
        1,                                 // nothing there
    };
    for (ULONG64 address : addresses) {
        sender_.sent.clear();
        UserResult result = {};
        // Each address must fail with the Win32 form of STATUS_INVALID_PARAMETER, send nothing and
        // leave the block as it was.
        Send(Process64(), PARAM_WRITE_ALL, 0, 0, 0, 0, address, &result);
        EXPECT_FALSE(result.ok) << std::hex << address;
        EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_PARAMETER), result.error);
        EXPECT_TRUE(sender_.sent.empty());
    }
    DeviceStateBlock after = ReadState();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
}

TEST_F(ParamCommandTest, InputMonitorMessages)
{
    struct Case
    {
        LONG input, gain, state, pan;
        Bytes expected; // empty: nothing sent
    };
    const Case cases[] = {
        {0, 0x20000000, 1, 0x3FFFFFFF,
         Report({0x00, 0x06, 0x00, 0x14, 0, 0x3, 0xF, 0xF, 0xF, 0x2, 0, 0, 0, 0, 0})},
        {-1, 0x100, 0, 0x7FFFFFFF, Report({0x00, 0x06, 0x7F, 0x14, 1, 0x8, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {5, 0x7FFFFFFF, 1, 0, Report({0x00, 0x06, 0x05, 0x14, 0, 0, 0, 0, 0, 0x7, 0xF, 0xF, 0xF, 0xF, 0xF})},
        {6, 0, 1, 0, {}},
        {-2, 0, 1, 0, {}},
    };
    for (const Case& c : cases) {
        sender_.sent.clear();
        // 28 bytes, with five LONGs at offset 8: input, a zero, gain, state and pan.
        UCHAR buffer[28] = {};
        LONG fields[5] = {c.input, 0, c.gain, c.state, c.pan};
        std::memcpy(buffer + 8, fields, sizeof(fields));
        UserResult result =
            UserIoctl(Process64(), unit_->number, IOCTL_ASIO_SET_INPUT_MONITOR, buffer, 28, 28);
        // The ioctl succeeds in every case, including inputs 6 and -2, which send nothing. Input
        // -1 travels as 0x7F in the third byte.
        EXPECT_TRUE(result.ok) << c.input;
        if (c.expected.empty()) {
            EXPECT_TRUE(sender_.sent.empty()) << c.input;
        } else {
            ASSERT_EQ(1u, sender_.sent.size()) << c.input;
            // Each message that is sent is 24 bytes long.
            EXPECT_EQ(24u, sender_.sent[0].size());
            EXPECT_EQ(c.expected, sender_.sent[0]) << c.input;
        }
    }
}

} // namespace
} // namespace SysTest
