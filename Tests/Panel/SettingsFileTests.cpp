// Settings files over the panel machine: the saved layout (124 bytes, fields from a fresh read of
// the driver), a load into the same unit that sends nothing when nothing changed, the fields the
// file does not hold, headers and versions, a file cut short anywhere, flag bytes, the commands
// with their dialogs and failure messages, and a file saved from one unit and loaded into another.
#include "DrvProp3/CplFile.h"
#include "DrvProp3/resource.h"
#include "Platform/Win32/UserModeHost.h"
#include "PanelFixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace PanelTest {
namespace {

const std::u16string kFolder = u"C:\\Users\\Panel\\Documents";
const std::u16string kFile = u"C:\\Users\\Panel\\Documents\\mixer.talo";
const WCHAR* const kPath = L"C:\\Users\\Panel\\Documents\\mixer.talo";

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

// A file as the save writes it, from the given block.
std::vector<uint8_t> FileOf(const DeviceStateBlock& s, const std::string& version = "Ver100")
{
    // The header and the version text, each with its NUL (built up front: GCC 12 misreads an
    // insert into an empty vector as an overflow).
    const std::string texts = std::string("TALO-STATION Control Panel Data") + '\0' + version + '\0';
    std::vector<uint8_t> b(texts.begin(), texts.end());
    auto flag = [&](uint32_t v) { b.push_back(v != 0 ? 1 : 0); };
    auto value = [&](uint32_t v) {
        b.resize(b.size() + 4);
        PutLe32(b, b.size() - 4, v);
    };
    flag(s.digitalInAuto);
    flag(s.autoSensAuto);
    value(s.autoSensMargin);
    value(s.digitalOutSource);
    flag(s.preampLink);
    for (const ChannelParams& c : s.channels) {
        flag(c.compOn);
        value(c.gate);
        value(c.attack);
        value(c.release);
        value(c.threshold);
        value(c.ratio);
        value(c.compGain);
        flag(c.phase);
        flag(c.loCut);
        value(c.sens);
    }
    for (uint32_t level : s.mixerLevel) {
        value(level);
    }
    return b;
}

bool SameWriteAllFields(const DeviceStateBlock& a, const DeviceStateBlock& b)
{
    return memcmp(reinterpret_cast<const uint8_t*>(&a) + kWriteAllFirstByte,
                  reinterpret_cast<const uint8_t*>(&b) + kWriteAllFirstByte,
                  kWriteAllEndByte - kWriteAllFirstByte) == 0;
}

class SettingsFile : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        unit_ = Plug();
        StartDevices(true);
        Run(100);
        Platform::AddMachineFolder(kFolder);
        Platform::HostClearModalRecords();
    }
    UnitRecord& Unit() { return Record(0); }
    uint64_t DeviceMessages() { return Memory(unit_).Counters().messages; }
    // A message box's text, for the expectations.
    static std::u16string Text(UINT id)
    {
        CString s;
        s.LoadString(id);
        return std::u16string(reinterpret_cast<const char16_t*>(s.GetString()));
    }

    int unit_ = 0;
};

TEST_F(SettingsFile, SaveWritesTheDriversStateIn124Bytes)
{
    ASSERT_TRUE(Memory(unit_).TurnKnob("mixerLevel[1]", 0x123456));
    ASSERT_TRUE(Memory(unit_).TurnKnob("sens[1]", 77));
    ASSERT_TRUE(Memory(unit_).TurnKnob("compOn[0]", 1));
    ASSERT_TRUE(Memory(unit_).TurnKnob("autoSensMargin", 9));
    ASSERT_TRUE(Memory(unit_).TurnKnob("digitalOutSource", 2));
    Idle(50); // reported to the driver; the panel's copy is not read meanwhile
    CCplFile file;
    ASSERT_TRUE(file.Save(kPath, &Unit()));
    EXPECT_FALSE(file.isOpen);
    std::vector<uint8_t> b = Platform::ReadMachineFile(kFile).value();
    ASSERT_EQ(b.size(), 124u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data())), "TALO-STATION Control Panel Data");
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 32)), "Ver100");
    EXPECT_EQ(Le32(b, 41), 9u);
    EXPECT_EQ(Le32(b, 45), 2u);
    EXPECT_EQ(b[50], 1) << "compOn of input 1";
    EXPECT_EQ(Le32(b, 108), 77u) << "sens of input 2";
    EXPECT_EQ(Le32(b, 116), 0x123456u);
    EXPECT_EQ(Le32(b, 120), Memory(unit_).Value(Sim::ParamField::MixerLevel2));
}

TEST_F(SettingsFile, LoadIntoTheSameUnitSendsOnlyWhatChanged)
{
    CCplFile saver;
    ASSERT_TRUE(saver.Save(kPath, &Unit()));
    const std::vector<uint8_t> saved = Platform::ReadMachineFile(kFile).value();
    DeviceStateBlock device = Unit().state;

    struct Case
    {
        const char* name;
        void (*changeCopy)(DeviceStateBlock&); // what the copy holds before the load
        bool writeAll;
    };
    const Case cases[] = {
        {"nothing changed", [](DeviceStateBlock&) {}, false},
        {"systemMode not 0", [](DeviceStateBlock& s) { s.systemMode = 1; }, true},
        {"systemSwitch not 0", [](DeviceStateBlock& s) { s.systemSwitch = 1; }, true},
        {"autoSensState not 0", [](DeviceStateBlock& s) { s.autoSensState = 2; }, true},
        {"a level differs", [](DeviceStateBlock& s) { s.mixerLevel[0] = 5; }, true},
        {"changeFlags and versions are not compared",
         [](DeviceStateBlock& s) {
             s.changeFlags = 0x40;
             s.mainVersion = 0x01020003;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit().state = device;
        c.changeCopy(Unit().state);
        DeviceStateBlock before = Unit().state;
        EventRecorder recorder(kAllUnitEvents, 0);
        recorder.BindUnit(&Unit());
        uint64_t messages = DeviceMessages();
        CCplFile file;
        ASSERT_TRUE(file.Load(kPath, &Unit()));
        Idle(20);
        EXPECT_EQ(DeviceMessages() != messages, c.writeAll);
        EXPECT_EQ(recorder.Ids(), (std::vector<int>{EV_ALL_PARAMS, EV_STATE_LOADED}));
        EXPECT_EQ(std::string(file.versionText), "Ver100");
        EXPECT_EQ(Unit().state.systemMode, 0u);
        EXPECT_EQ(Unit().state.systemSwitch, 0u);
        EXPECT_EQ(Unit().state.autoSensState, 0u);
        EXPECT_EQ(Unit().state.changeFlags, before.changeFlags);
        EXPECT_EQ(Unit().state.mainVersion, before.mainVersion);
        EXPECT_EQ(Unit().state.deviceUsable, before.deviceUsable);
        EXPECT_TRUE(SameWriteAllFields(Unit().state, [&] {
            DeviceStateBlock expected = device;
            expected.systemMode = expected.systemSwitch = expected.autoSensState = 0;
            return expected;
        }()));
        recorder.LeaveAll();
    }
    EXPECT_EQ(Platform::ReadMachineFile(kFile).value(), saved) << "loading leaves the file as it was";
}

TEST_F(SettingsFile, HeaderVersionAndFlagsAreReadAsStreamed)
{
    DeviceStateBlock values = Unit().state;
    values.mixerLevel[2] = 0x0ABCDE;
    values.channels[1].sens = 40;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool loads;
    };
    std::vector<uint8_t> noNul = FileOf(values);
    for (size_t i = 31; i < 31 + 40; ++i) {
        noNul[i] = 'x'; // the header runs on past 63 bytes without a NUL
    }
    std::vector<uint8_t> longHeader = FileOf(values);
    longHeader.insert(longHeader.begin() + 31, 'x'); // one character more, then the NUL
    std::vector<uint8_t> flagTwo = FileOf(values);
    flagTwo[39] = 2; // digitalInAuto
    flagTwo[76] = 2; // loCut of input 1
    std::vector<uint8_t> sevenChars = FileOf(values, "Version");
    sevenChars.erase(sevenChars.begin() + 32 + 7); // no NUL after seven characters
    const Case cases[] = {
        {"Ver100", FileOf(values), true},
        {"another version of six characters", FileOf(values, "Ver999"), true},
        {"a short version text", FileOf(values, "V2"), true},
        {"an empty version text", FileOf(values, ""), true},
        {"seven characters, no NUL", sevenChars, true},
        {"a header without a NUL within 63 bytes", noNul, false},
        {"a header one character longer", longHeader, false},
        {"flag bytes of 2", flagTwo, true},
        {"a wrong header",
         [&] {
             std::vector<uint8_t> b = FileOf(values);
             b[0] = 'X';
             return b;
         }(),
         false},
        {"an empty file", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::WriteMachineFile(kFile, c.bytes);
        PresetState(&Unit().state);
        DeviceStateBlock before = Unit().state;
        CCplFile file;
        EXPECT_EQ(file.Load(kPath, &Unit()), c.loads ? TRUE : FALSE);
        if (c.loads) {
            EXPECT_EQ(Unit().state.mixerLevel[2], 0x0ABCDEu);
            EXPECT_EQ(Unit().state.channels[1].sens, 40u);
        } else {
            EXPECT_EQ(memcmp(&Unit().state, &before, sizeof(before)), 0);
        }
    }
    Platform::WriteMachineFile(kFile, flagTwo);
    CCplFile file;
    ASSERT_TRUE(file.Load(kPath, &Unit()));
    EXPECT_EQ(Unit().state.digitalInAuto, 1u) << "a flag byte of 2 loads as 1";
    EXPECT_EQ(Unit().state.channels[0].loCut, 1u);
    Platform::WriteMachineFile(kFile, FileOf(values, "V2"));
    ASSERT_TRUE(file.Load(kPath, &Unit()));
    EXPECT_EQ(std::string(file.versionText), "V2");
}

TEST_F(SettingsFile, AFileCutShortAnywhereChangesNothing)
{
    DeviceStateBlock values = Unit().state;
    values.mixerLevel[0] = 1;
    values.channels[0].gate = 3;
    const std::vector<uint8_t> whole = FileOf(values);
    ASSERT_EQ(whole.size(), CCplFile::kFileBytes);
    DeviceStateBlock before = Unit().state;
    uint64_t messages = DeviceMessages();
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        Platform::WriteMachineFile(kFile, std::vector<uint8_t>(whole.begin(), whole.begin() + length));
        EventRecorder recorder(kAllUnitEvents, 0);
        recorder.BindUnit(&Unit());
        CCplFile file;
        EXPECT_FALSE(file.Load(kPath, &Unit()));
        EXPECT_FALSE(file.isOpen);
        EXPECT_EQ(memcmp(&Unit().state, &before, sizeof(before)), 0);
        EXPECT_TRUE(recorder.seen.empty());
        recorder.LeaveAll();
    }
    Idle(20);
    EXPECT_EQ(DeviceMessages(), messages) << "no WRITE_ALL";
}

TEST_F(SettingsFile, NoUnitOrNoFileFails)
{
    CCplFile file;
    EXPECT_FALSE(file.Load(kPath, nullptr));
    EXPECT_FALSE(file.Save(kPath, nullptr));
    EXPECT_FALSE(file.Load(L"C:\\Users\\Panel\\Documents\\missing.talo", &Unit()));
    EXPECT_EQ(file.fileError.m_cause, CFileException::fileNotFound) << "kept from the failed open";
    EXPECT_EQ(file.fileError.m_lOsError, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(file.Save(L"C:\\No\\Such\\Folder\\a.talo", &Unit()));
    EXPECT_FALSE(Platform::ReadMachineFile(u"C:\\No\\Such\\Folder\\a.talo").has_value());
    Unit().present = 0;
    Platform::WriteMachineFile(kFile, FileOf(Unit().state));
    EXPECT_FALSE(file.Load(kPath, &Unit()));
    EXPECT_FALSE(file.Save(kPath, &Unit()));
    EXPECT_EQ(Platform::ReadMachineFile(kFile).value(), FileOf(Unit().state)) << "not touched";
}

TEST_F(SettingsFile, ASaveWhoseReadFailsLeavesTheFileAlone)
{
    Platform::WriteMachineFile(kFile, {1, 2, 3});
    Unplug(unit_);
    Idle(100); // the record still says present: the device thread has not run
    CCplFile file;
    EXPECT_FALSE(file.Save(kPath, &Unit()));
    EXPECT_EQ(Platform::ReadMachineFile(kFile).value(), (std::vector<uint8_t>{1, 2, 3}));
}

// A file read whole whose state the driver refuses (the unit pulled out after the record was
// last refreshed): the user is told as a failed Apply tells it, and the copy, with the controls
// that follow it, keeps what was last read from the unit.
TEST_F(SettingsFile, ALoadTheDriverRefusesSaysSoAndKeepsWhatTheUnitHeld)
{
    DeviceStateBlock inFile = Unit().state;
    inFile.mixerLevel[0] = 1051065;
    inFile.channels[1].sens = 40;
    Platform::WriteMachineFile(kFile, FileOf(inFile));
    const DeviceStateBlock held = Unit().state;
    EventRecorder recorder(kAllUnitEvents, 0);
    recorder.BindUnit(&Unit());
    Unplug(unit_);
    Idle(100); // the record still says present: the device thread's message waits
    ASSERT_NE(Unit().present, 0u);
    Platform::HostScriptAnswer("GetOpenFileName", IDOK, kFile);
    Platform::HostScriptAnswer("MessageBox", IDOK);
    CCplFile::LoadCommand(&Devices());
    EXPECT_TRUE(SameWriteAllFields(Unit().state, held)) << "the copy as last read from the unit";
    EXPECT_EQ(Unit().state.mixerLevel[0], held.mixerLevel[0]);
    for (const EventRecorder::Seen& seen : recorder.seen) {
        EXPECT_NE(seen.id, EV_STATE_LOADED) << "nothing was loaded";
    }
    recorder.LeaveAll();
    auto records = Platform::HostModalRecords();
    ASSERT_EQ(records.size(), 2u) << "the file dialog and the message";
    EXPECT_EQ(records[1].text, Text(IDS_CONNECT_DEVICE));
    EXPECT_EQ(records[1].flags, static_cast<UINT>(MB_OK));
}

TEST_F(SettingsFile, CommandsShowTheDialogsAndTheFailureMessages)
{
    const std::u16string filter = u"TALO-STATION Settings files (*.talo)|*.talo|All files (*.*)|*.*|";
    struct Case
    {
        const char* name;
        bool load;
        int answer;          // of the file dialog
        std::u16string path; // chosen
        bool diskFull;
        std::u16string message; // empty: none
    };
    const Case cases[] = {
        {"save cancelled", false, IDCANCEL, u"", false, u""},
        {"load cancelled", true, IDCANCEL, u"", false, u""},
        {"save", false, IDOK, kFile, false, u""},
        {"load", true, IDOK, kFile, false, u""},
        {"save on a full disk", false, IDOK, u"C:\\Users\\Panel\\Documents\\other.talo", true,
         Text(IDS_SAVE_FAILED)},
        {"load of a missing file", true, IDOK, u"C:\\Users\\Panel\\Documents\\missing.talo", false,
         Text(IDS_READ_FAILED)},
        {"a name without extension gets .talo", false, IDOK, u"C:\\Users\\Panel\\Documents\\plain", false,
         u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::HostClearModalRecords();
        Platform::SetMachineDiskFree(c.diskFull ? 50 : UINT64_MAX);
        Platform::HostScriptAnswer(c.load ? "GetOpenFileName" : "GetSaveFileName", c.answer, c.path);
        if (!c.message.empty()) {
            Platform::HostScriptAnswer("MessageBox", IDOK);
        }
        if (c.load) {
            CCplFile::LoadCommand(&Devices());
        } else {
            CCplFile::SaveCommand(&Devices());
        }
        auto records = Platform::HostModalRecords();
        ASSERT_EQ(records.size(), c.message.empty() ? 1u : 2u);
        EXPECT_EQ(records[0].caption, filter);
        EXPECT_EQ(records[0].flags & 0x80006u, 0x80006u);
        if (!c.message.empty()) {
            EXPECT_EQ(records[1].text, c.message);
            EXPECT_EQ(records[1].flags, static_cast<UINT>(MB_OK | MB_ICONEXCLAMATION));
        }
    }
    Platform::SetMachineDiskFree(UINT64_MAX);
    EXPECT_EQ(Platform::ReadMachineFile(u"C:\\Users\\Panel\\Documents\\plain.talo")
                  .value_or(std::vector<uint8_t>{})
                  .size(),
              124u);
}

// The whole road: every field the file holds set at unit A, saved there, loaded into unit B:
// B's parameter memory then holds A's values.
class SettingsFileTwoUnits : public PanelFixture
{
};

TEST_F(SettingsFileTwoUnits, AFileFromOneUnitReproducesItsMixerOnAnother)
{
    int a = Plug();
    int b = Plug();
    StartDevices(true);
    Run(100);
    Platform::AddMachineFolder(kFolder);
    const Sim::ParamValues factory = Sim::FactoryValues();
    std::vector<Sim::ParamField> held;
    for (size_t i = 0; i < Sim::kParamFieldCount; ++i) {
        auto field = static_cast<Sim::ParamField>(i);
        if (field < Sim::ParamField::DigitalInAuto || field == Sim::ParamField::AutoSensState) {
            continue; // versions, system mode and switch, the auto-sens state: not in the file
        }
        held.push_back(field);
        // Away from the factory value, within the field's range.
        bool turned = false;
        for (uint32_t v : {factory[i] + 1 + uint32_t(i % 3), factory[i] + 1, factory[i] - 1}) {
            if (!turned && Memory(a).TurnKnob(field, v)) {
                turned = true;
            }
        }
        ASSERT_TRUE(turned) << Sim::FieldInfo(field).name;
    }
    Run(100);
    ASSERT_TRUE(Record(a).present && Record(b).present);
    CCplFile saver;
    ASSERT_TRUE(saver.Save(kPath, &Record(a)));
    CCplFile loader;
    ASSERT_TRUE(loader.Load(kPath, &Record(b)));
    Run(100);
    for (Sim::ParamField field : held) {
        EXPECT_EQ(Memory(b).Value(field), Memory(a).Value(field)) << Sim::FieldInfo(field).name;
        EXPECT_NE(Memory(b).Value(field), factory[static_cast<size_t>(field)]) << Sim::FieldInfo(field).name;
    }
}

} // namespace
} // namespace PanelTest
