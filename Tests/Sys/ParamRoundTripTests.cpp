// The driver's device-parameter requests and reports against the simulated unit's parameter
// memory, linked through cable-1 USB-MIDI packets: each half checks the other.
#include "ParamDeviceLink.h"
#include "ParamTestSupport.h"

#include <cstddef>

namespace SysTest {
namespace {

using Sim::ParamField;
using Sim::ParamRejection;

class ParamRoundTripTest : public ParamFixture
{
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        unit_ = StartUnit();
        std::memset(&collector_, 0, sizeof(collector_));
        link_ = std::make_unique<ParamDeviceLink>(&collector_);
        StartParams(unit_);
    }
    void TearDown() override
    {
        StopParams(unit_);
        link_.reset();
        DriverFixture::TearDown();
    }
    IExclusiveSender* Sender() override { return link_.get(); }

    Sim::ParameterMemory& Device() { return link_->Device(); }

    // Registers an auto-reset event of the 64-bit process; READ_STATE then clears what the
    // start raised, so that the next signal is the next batch's.
    HANDLE RegisterAndClear()
    {
        HANDLE event = CreateEvent(Process64());
        Send(Process64(), PARAM_REGISTER_EVENT, 0, 0, 0, 0, (ULONG64)(ULONG_PTR)event);
        ReadState();
        Signalled(Process64(), event);
        return event;
    }

    std::unique_ptr<ParamDeviceLink> link_;
};

// Where each value of the unit's memory lives in the driver's DeviceStateBlock.
size_t StateOffset(ParamField field)
{
    constexpr size_t c0 = offsetof(DeviceStateBlock, channels[0]);
    constexpr size_t c1 = offsetof(DeviceStateBlock, channels[1]);
    switch (field) {
    case ParamField::BiosVersion:
        return offsetof(DeviceStateBlock, biosVersion);
    case ParamField::MainVersion:
        return offsetof(DeviceStateBlock, mainVersion);
    case ParamField::SystemMode:
        return offsetof(DeviceStateBlock, systemMode);
    case ParamField::SystemSwitch:
        return offsetof(DeviceStateBlock, systemSwitch);
    case ParamField::DigitalInAuto:
        return offsetof(DeviceStateBlock, digitalInAuto);
    case ParamField::AutoSensAuto:
        return offsetof(DeviceStateBlock, autoSensAuto);
    case ParamField::AutoSensMargin:
        return offsetof(DeviceStateBlock, autoSensMargin);
    case ParamField::AutoSensState:
        return offsetof(DeviceStateBlock, autoSensState);
    case ParamField::DigitalOutSource:
        return offsetof(DeviceStateBlock, digitalOutSource);
    case ParamField::LoCut0:
        return c0 + offsetof(ChannelParams, loCut);
    case ParamField::LoCut1:
        return c1 + offsetof(ChannelParams, loCut);
    case ParamField::Phase0:
        return c0 + offsetof(ChannelParams, phase);
    case ParamField::Phase1:
        return c1 + offsetof(ChannelParams, phase);
    case ParamField::Sens0:
        return c0 + offsetof(ChannelParams, sens);
    case ParamField::Sens1:
        return c1 + offsetof(ChannelParams, sens);
    case ParamField::PreampLink:
        return offsetof(DeviceStateBlock, preampLink);
    case ParamField::CompOn0:
        return c0 + offsetof(ChannelParams, compOn);
    case ParamField::CompOn1:
        return c1 + offsetof(ChannelParams, compOn);
    case ParamField::Gate0:
        return c0 + offsetof(ChannelParams, gate);
    case ParamField::Gate1:
        return c1 + offsetof(ChannelParams, gate);
    case ParamField::Attack0:
        return c0 + offsetof(ChannelParams, attack);
    case ParamField::Attack1:
        return c1 + offsetof(ChannelParams, attack);
    case ParamField::Release0:
        return c0 + offsetof(ChannelParams, release);
    case ParamField::Release1:
        return c1 + offsetof(ChannelParams, release);
    case ParamField::Threshold0:
        return c0 + offsetof(ChannelParams, threshold);
    case ParamField::Threshold1:
        return c1 + offsetof(ChannelParams, threshold);
    case ParamField::Ratio0:
        return c0 + offsetof(ChannelParams, ratio);
    case ParamField::Ratio1:
        return c1 + offsetof(ChannelParams, ratio);
    case ParamField::CompGain0:
        return c0 + offsetof(ChannelParams, compGain);
    case ParamField::CompGain1:
        return c1 + offsetof(ChannelParams, compGain);
    case ParamField::MixerLevel0:
        return offsetof(DeviceStateBlock, mixerLevel[0]);
    case ParamField::MixerLevel1:
        return offsetof(DeviceStateBlock, mixerLevel[1]);
    case ParamField::MixerLevel2:
        return offsetof(DeviceStateBlock, mixerLevel[2]);
    default:
        return 0;
    }
}

uint32_t StateValue(const DeviceStateBlock& state, ParamField field)
{
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const UCHAR*>(&state) + StateOffset(field), sizeof(value));
    return value;
}

uint32_t StateValue(const DeviceStateBlock& state, const char* name)
{
    return StateValue(state, *Sim::FieldByName(name));
}

// Every value the driver caches equals the unit's.
void ExpectStateIsDevice(const DeviceStateBlock& state, const Sim::ParamValues& device)
{
    for (size_t f = 0; f < Sim::kParamFieldCount; ++f) {
        ParamField field = static_cast<ParamField>(f);
        EXPECT_EQ(device[f], StateValue(state, field)) << Sim::FieldInfo(field).name;
    }
}

TEST_F(ParamRoundTripTest, TheStartsDumpBringsTheUnitsValuesIntoTheEmptyCache)
{
    // The unit leaves the factory with values the driver's empty cache does not hold.
    EXPECT_EQ(40u, Device().Value(ParamField::Sens0));
    DeviceStateBlock state = ReadState();
    EXPECT_EQ(CHANGE_ALL, state.changeFlags);
    EXPECT_EQ(1u, state.deviceUsable);
    ExpectStateIsDevice(state, Device().Values());
    EXPECT_EQ(0u, ReadState().changeFlags);
}

struct CommandCase
{
    const char* what;
    ULONG command;
    ULONG p1, p2, p3, p4;
    const char* field; // the unit's value it must change
    uint32_t value;
    uint32_t bits; // what READ_STATE reports after it: the echo of the commands the driver does not cache
};

const CommandCase kCommands[] = {
    {"system mode", PARAM_SET_SYSTEM_MODE, 3, 0, 0, 0, "systemMode", 3, CHANGE_ALL},
    {"system switch", PARAM_SET_SYSTEM_SWITCH, 1, 0, 0, 0, "systemSwitch", 1, CHANGE_SYSTEM},
    {"digital input", PARAM_SET_DIGITAL_IN, 0, 0, 0, 0, "digitalInAuto", 0, CHANGE_SYSTEM},
    {"auto-sens mode", PARAM_SET_AUTO_SENS_MODE, 1, 0, 0, 0, "autoSensAuto", 1, CHANGE_SYSTEM},
    {"auto-sens margin", PARAM_SET_AUTO_SENS_MARGIN, 9, 0, 0, 0, "autoSensMargin", 9, CHANGE_SYSTEM},
    {"auto-sens start", PARAM_START_AUTO_SENS, 1, 0, 0, 0, "autoSensState", 1, CHANGE_SYSTEM},
    {"digital out", PARAM_SET_DIGITAL_OUT, 0, 2, 0, 0, "digitalOutSource", 2, 0},
    {"link", PARAM_SET_LINK, 0, 1, 0, 0, "preampLink", 1, 0},
    {"comp 1", PARAM_SET_COMP, 1, 1, 0, 0, "compOn[1]", 1, 0},
    {"gate 0", PARAM_SET_GATE, 0, 5, 0, 0, "gate[0]", 5, 0},
    {"attack 1", PARAM_SET_ATTACK, 1, 11, 0, 0, "attack[1]", 11, 0},
    {"release 0", PARAM_SET_RELEASE, 0, 22, 0, 0, "release[0]", 22, 0},
    {"threshold 1", PARAM_SET_THRESHOLD, 1, 33, 0, 0, "threshold[1]", 33, 0},
    {"ratio 0", PARAM_SET_RATIO, 0, 4, 0, 0, "ratio[0]", 4, 0},
    {"comp gain 1", PARAM_SET_COMP_GAIN, 1, 50, 0, 0, "compGain[1]", 50, 0},
    {"phase 0", PARAM_SET_PHASE, 0, 1, 0, 0, "phase[0]", 1, 0},
    {"lo cut 1", PARAM_SET_LO_CUT, 1, 1, 0, 0, "loCut[1]", 1, 0},
    {"sens 1/80", PARAM_SET_SENS, 1, 80, 0, 0, "sens[1]", 80, 0},
    {"mixer 2/unity", PARAM_SET_MIXER_LEVEL, 0, 0, 2, 0x200000, "mixerLevel[2]", 0x200000, 0},
    {"mixer 0", PARAM_SET_MIXER_LEVEL, 0, 0, 0, 0x123456, "mixerLevel[0]", 0x123456, 0},
};

TEST_F(ParamRoundTripTest, EveryNamedCommandLeavesItsValueInTheUnitFromEitherProcess)
{
    for (Sim::Process* process : {&Process64(), &Process32()}) {
        // Back to the factory values, so that each row changes its value again.
        Send(*process, PARAM_INITIALIZE, 1);
        ReadState();
        for (const CommandCase& c : kCommands) {
            SCOPED_TRACE(std::string(c.what) + (process == &Process32() ? " (32-bit)" : " (64-bit)"));
            Sim::ParamCounters before = Device().Counters();
            UserResult result = {};
            Send(*process, c.command, c.p1, c.p2, c.p3, c.p4, 0, &result);
            EXPECT_TRUE(result.ok);
            Sim::ParamCounters after = Device().Counters();
            EXPECT_EQ(before.applied + 1, after.applied);
            EXPECT_EQ(before.RejectedTotal(), after.RejectedTotal());
            EXPECT_EQ(c.value, *Device().Value(c.field));
            DeviceStateBlock state = ReadState();
            EXPECT_EQ(c.value, StateValue(state, c.field));
            EXPECT_EQ(c.bits, state.changeFlags);
        }
    }
}

TEST_F(ParamRoundTripTest, InitializeBringsTheFactoryValuesBackThroughTheWholeBlock)
{
    Send(PARAM_SET_SENS, 0, 99);
    Send(PARAM_SET_MIXER_LEVEL, 0, 0, 1, 0x7FFFFF);
    ReadState();
    Send(PARAM_INITIALIZE, 1);
    EXPECT_EQ(40u, Device().Value(ParamField::Sens0));
    DeviceStateBlock state = ReadState();
    EXPECT_EQ(CHANGE_DUMP, state.changeFlags);
    ExpectStateIsDevice(state, Device().Values());
}

TEST_F(ParamRoundTripTest, ChannelCommandsForChannelTwoAreSentAndRefusedAndChangeNothing)
{
    const ULONG channelCommands[] = {
        PARAM_SET_COMP,      PARAM_SET_GATE,      PARAM_SET_ATTACK, PARAM_SET_RELEASE, PARAM_SET_RATIO,
        PARAM_SET_THRESHOLD, PARAM_SET_COMP_GAIN, PARAM_SET_PHASE,  PARAM_SET_LO_CUT,  PARAM_SET_SENS};
    ReadState();
    const Sim::ParamValues device = Device().Values();
    for (ULONG command : channelCommands) {
        SCOPED_TRACE(command);
        DeviceStateBlock cached = ReadState();
        Sim::ParamCounters before = Device().Counters();
        Send(command, 2, 1);
        Sim::ParamCounters after = Device().Counters();
        EXPECT_EQ(before.messages + 1, after.messages);
        EXPECT_EQ(before.Rejected(ParamRejection::UnknownAddress) + 1,
                  after.Rejected(ParamRejection::UnknownAddress));
        EXPECT_EQ(device, Device().Values());
        DeviceStateBlock state = ReadState();
        EXPECT_EQ(0, std::memcmp(&cached, &state, sizeof(state)));
    }
}

TEST_F(ParamRoundTripTest, NothingReachesTheUnitWhileNotRunningOrNotAtHighSpeed)
{
    uint64_t seen = Device().Counters().messages;
    unit_->adapter->usbDevice.binding.highSpeed = 0;
    Send(PARAM_SET_SENS, 0, 41);
    Send(PARAM_REQUEST_DUMP);
    unit_->adapter->usbDevice.binding.highSpeed = 1;
    EXPECT_EQ(seen, Device().Counters().messages);

    DeviceParamStop(Block());
    Send(PARAM_SET_SENS, 0, 42);
    Send(PARAM_SET_METERING, 1);
    EXPECT_EQ(seen, Device().Counters().messages);
    EXPECT_EQ(40u, Device().Value(ParamField::Sens0));
    EXPECT_FALSE(Device().MeteringOn());

    // A unit at full speed: its start sends no dump request and its commands go nowhere.
    TestUnit* full = StartUnit(FullSpeedOptions());
    ExclusiveCollector fullCollector = {};
    ParamDeviceLink fullLink(&fullCollector);
    DeviceParamLinks links = {&fullLink, &fullCollector, &engine_};
    DeviceParamStart(Block(full), &links);
    DeviceParamRequest request = {};
    request.command = PARAM_SET_SENS;
    request.param2 = 3;
    EXPECT_EQ(STATUS_SUCCESS,
              KernelIoctl(full, IOCTL_PARAM_REQUEST, &request, sizeof(request), sizeof(request)).status);
    EXPECT_EQ(0u, fullLink.Device().Counters().messages);
    StartParams(unit_);
}

TEST_F(ParamRoundTripTest, RequestDumpReturnsTheUnitsValuesOnceWithTheDumpBit)
{
    ReadState();
    // Changes at the unit that never reach the driver.
    link_->SetTamper([](PacketList& packets) { packets.clear(); });
    Device().TurnKnob("sens[0]", 12);
    Device().TurnKnob("mixerLevel[1]", 0x0ABCDE);
    Device().TurnKnob("systemMode", 2);
    Device().SetVersions(0x01020304, 0x05060708);
    link_->SetTamper({});
    EXPECT_EQ(0u, ReadState().changeFlags);

    Send(PARAM_REQUEST_DUMP);
    DeviceStateBlock state = ReadState();
    EXPECT_EQ(CHANGE_DUMP, state.changeFlags);
    ExpectStateIsDevice(state, Device().Values());
    EXPECT_EQ(12u, state.channels[0].sens);
    EXPECT_EQ(0x05060708u, state.mainVersion);
    EXPECT_EQ(0u, ReadState().changeFlags);

    // The same block again changes nothing.
    Send(PARAM_REQUEST_DUMP);
    EXPECT_EQ(0u, ReadState().changeFlags);
}

TEST_F(ParamRoundTripTest, KnobsAtTheUnitSignalTheEventOncePerBatch)
{
    HANDLE event = RegisterAndClear();
    EXPECT_TRUE(Device().TurnKnob("sens[0]", 77));
    EXPECT_TRUE(Device().TurnKnob("mixerLevel[1]", 0x100000));
    EXPECT_TRUE(Device().TurnKnob("threshold[1]", 3));
    EXPECT_TRUE(Signalled(Process64(), event));
    EXPECT_FALSE(Signalled(Process64(), event));

    DeviceStateBlock state = ReadState();
    EXPECT_EQ(CHANGE_PREAMP | CHANGE_MIXER | CHANGE_COMP, state.changeFlags);
    EXPECT_EQ(77u, state.channels[0].sens);
    EXPECT_EQ(0x100000u, state.mixerLevel[1]);
    EXPECT_EQ(3u, state.channels[1].threshold);

    // The value held, reported again: no bit, no signal.
    Device().ReportValue(ParamField::Sens0);
    EXPECT_FALSE(Signalled(Process64(), event));
    EXPECT_EQ(0u, ReadState().changeFlags);

    // After READ_STATE the next change signals again.
    Device().TurnKnob("digitalOutSource", 1);
    EXPECT_TRUE(Signalled(Process64(), event));
    EXPECT_EQ(CHANGE_DIGITAL_OUT, ReadState().changeFlags);

    // The end of the sensitivity run reports both sens values and the idle state.
    Send(PARAM_START_AUTO_SENS, 1);
    ReadState();
    Signalled(Process64(), event);
    Device().FinishAutoSens(60, 61);
    EXPECT_TRUE(Signalled(Process64(), event));
    state = ReadState();
    EXPECT_EQ(CHANGE_PREAMP | CHANGE_SYSTEM, state.changeFlags);
    EXPECT_EQ(60u, state.channels[0].sens);
    EXPECT_EQ(61u, state.channels[1].sens);
    EXPECT_EQ(0u, state.autoSensState);
    Close(Process64(), event);
}

TEST_F(ParamRoundTripTest, LevelReportsEveryFiftyMillisecondsReachReadLevels)
{
    Send(PARAM_SET_METERING, 1);
    EXPECT_TRUE(Device().MeteringOn());
    Device().SetLevels({100, 200, 300, 400, 500, 0x3FFF, 700, 800});
    ReadLevels();
    Machine().RunFor(4 * Sim::ParameterMemory::kLevelPeriod + 10 * Sim::kMillisecond);
    EXPECT_EQ(4u, Device().Counters().levelReports);

    DeviceParamLevelsReply reply = ReadLevels();
    EXPECT_EQ(1u, reply.meteringOn);
    const uint32_t first[kMeterLevelCount] = {100, 200, 300, 400, 500, 0x3FFF, 700, 800};
    for (uint32_t i = 0; i < kMeterLevelCount; ++i) {
        EXPECT_EQ(first[i], reply.levels.level[i]) << i;
    }
    EXPECT_EQ(CHANGE_LEVELS, ReadState().changeFlags & CHANGE_LEVELS);

    // READ_LEVELS started the next maxima from 0 and minima from the top: lower maxima and
    // higher minima now show.
    Device().SetLevels({10, 20, 30, 40, 50, 60, 900, 1000});
    Machine().RunFor(Sim::ParameterMemory::kLevelPeriod);
    reply = ReadLevels();
    const uint32_t second[kMeterLevelCount] = {10, 20, 30, 40, 50, 60, 900, 1000};
    for (uint32_t i = 0; i < kMeterLevelCount; ++i) {
        EXPECT_EQ(second[i], reply.levels.level[i]) << i;
    }

    // Off: no more reports, and the levels stay at their start values.
    Send(PARAM_SET_METERING, 0);
    uint64_t reports = Device().Counters().levelReports;
    ReadLevels();
    Machine().RunFor(5 * Sim::ParameterMemory::kLevelPeriod);
    EXPECT_EQ(reports, Device().Counters().levelReports);
    reply = ReadLevels();
    EXPECT_EQ(0u, reply.meteringOn);
    for (uint32_t i = 0; i < kMeterLevelCount; ++i) {
        EXPECT_EQ(i < kMeterMaxLevels ? 0u : kMeterLevelTop, reply.levels.level[i]) << i;
    }
}

// Position of message byte n in its packets.
UCHAR& ByteAt(PacketList& packets, size_t n)
{
    return packets[n / 3][1 + n % 3];
}
size_t MessageLength(const PacketList& packets)
{
    UCHAR cin = packets.back()[0] & 0x0F;
    return 3 * (packets.size() - 1) + (cin == 0x5 ? 1 : cin == 0x6 ? 2 : 3);
}

struct TamperCase
{
    const char* what;
    ParamDeviceLink::Tamper tamper;
    bool taken; // the report still arrives whole
};

const TamperCase kTampers[] = {
    {"checksum bit flipped", [](PacketList& p) { ByteAt(p, MessageLength(p) - 2) ^= 0x01; }, false},
    {"wrong header", [](PacketList& p) { ByteAt(p, 1) = 0x7E; }, false},
    {"cut by a new F0",
     [](PacketList& p) {
         p.insert(p.begin() + 2, UsbMidiPacket{0x14, 0xF0, kHeader[1], kHeader[2]});
     },
     false},
    {"middle packet dropped", [](PacketList& p) { p.erase(p.begin() + 2); }, false},
    {"middle packet on cable 0", [](PacketList& p) { p[2][0] = (UCHAR)(p[2][0] & 0x0F); }, false},
    {"cut by a note on",
     [](PacketList& p) {
         p.insert(p.begin() + 2, UsbMidiPacket{0x19, 0x90, 0x40, 0x7F});
     },
     false},
    {"end dropped", [](PacketList& p) { p.pop_back(); }, false},
    {"cable-0 note between packets",
     [](PacketList& p) {
         p.insert(p.begin() + 2, UsbMidiPacket{0x09, 0x90, 0x40, 0x7F});
     },
     true},
    {"real-time byte inside",
     [](PacketList& p) {
         p.insert(p.begin() + 2, UsbMidiPacket{0x1F, 0xF8, 0, 0});
     },
     true},
};

TEST_F(ParamRoundTripTest, AReportDamagedOnTheWayChangesNothing)
{
    HANDLE event = RegisterAndClear();
    uint32_t sens = 50;
    uint32_t mixer = 0x010000;
    for (const TamperCase& c : kTampers) {
        SCOPED_TRACE(c.what);
        ++sens;
        mixer += 0x1111;
        DeviceStateBlock cached = ReadState();

        // A one-value report, then the whole block.
        link_->SetTamper(c.tamper);
        Device().TurnKnob("sens[1]", sens);
        link_->SetTamper({});
        DeviceStateBlock state = ReadState();
        EXPECT_EQ(c.taken ? sens : cached.channels[1].sens, state.channels[1].sens);
        EXPECT_EQ(c.taken ? CHANGE_PREAMP : 0u, state.changeFlags);
        EXPECT_EQ(c.taken, Signalled(Process64(), event));

        link_->SetTamper([](PacketList& packets) { packets.clear(); });
        Device().TurnKnob("mixerLevel[0]", mixer);
        link_->SetTamper(c.tamper);
        Send(PARAM_REQUEST_DUMP);
        link_->SetTamper({});
        state = ReadState();
        EXPECT_EQ(c.taken ? mixer : cached.mixerLevel[0], state.mixerLevel[0]);
        EXPECT_EQ(c.taken ? CHANGE_DUMP : 0u, state.changeFlags);
        EXPECT_EQ(c.taken, Signalled(Process64(), event));

        // The next whole report is taken: the damage left nothing in the collector.
        Device().ReportValue(ParamField::Sens1);
        Send(PARAM_REQUEST_DUMP);
        state = ReadState();
        EXPECT_EQ(sens, state.channels[1].sens);
        EXPECT_EQ(mixer, state.mixerLevel[0]);
        Signalled(Process64(), event);
    }
    Close(Process64(), event);
}

} // namespace
} // namespace SysTest
