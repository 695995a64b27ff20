// Fuzz target: settings files of any size and content loaded into a unit record with CCplFile.
// Any crash, sanitizer report or hang is a finding; so is a load whose answer or result differs
// from a reading of the layout done here (header up to a NUL within 63 bytes, version up to a NUL
// or 7 bytes, then the fields, flags as 0 or 1), or a failed load that changed the record.
//
// An input is:
//   byte 0      bit 0: the file is the rest of the input as it is; else it is built:
//               bits 1-2 the header (0 the right text, 1 no NUL within 63 bytes, 2 one
//               character off, 3 the text without its NUL), bits 3-5 the version's length (0-7,
//               7 without a NUL), bit 6 cut the file short
//   byte 1-4    with a built file: the version's characters, then the 85 bytes of the fields
//               as the input gives them, then one byte: where to cut (modulo the length)
//   then        the record's copy before the load (144 bytes, zeros past the input's end)
#include "DrvProp3/CplFile.h"
#include "Fuzz/FuzzInput.h"
#include "Platform/Win32/UserModeHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const char kHeader[] = "TALO-STATION Control Panel Data";
constexpr size_t kFieldBytes = 85;

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** settings file fuzzer: %s\n", what);
        std::abort();
    }
}

// The layout as a stream: the block the load must produce, or nothing when it must fail.
std::optional<DeviceStateBlock> Expected(const std::vector<uint8_t>& file)
{
    size_t at = 0;
    auto text = [&](size_t limit, std::string* out) {
        while (out->size() < limit) {
            if (at >= file.size()) {
                return false;
            }
            char c = static_cast<char>(file[at++]);
            if (c == 0) {
                break;
            }
            out->push_back(c);
        }
        return true;
    };
    std::string header, version;
    if (!text(63, &header) || header != kHeader || !text(7, &version)) {
        return std::nullopt;
    }
    DeviceStateBlock s;
    PresetState(&s);
    bool complete = true;
    auto flag = [&](uint32_t* v) {
        if (at + 1 > file.size()) {
            complete = false;
            return;
        }
        *v = file[at++] != 0 ? 1 : 0;
    };
    auto value = [&](uint32_t* v) {
        if (at + 4 > file.size()) {
            complete = false;
            at = file.size();
            return;
        }
        *v = uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
             uint32_t(file[at + 3]) << 24;
        at += 4;
    };
    flag(&s.digitalInAuto);
    flag(&s.autoSensAuto);
    value(&s.autoSensMargin);
    value(&s.digitalOutSource);
    flag(&s.preampLink);
    for (ChannelParams& c : s.channels) {
        flag(&c.compOn);
        value(&c.gate);
        value(&c.attack);
        value(&c.release);
        value(&c.threshold);
        value(&c.ratio);
        value(&c.compGain);
        flag(&c.phase);
        flag(&c.loCut);
        value(&c.sens);
    }
    for (uint32_t& level : s.mixerLevel) {
        value(&level);
    }
    if (!complete) {
        return std::nullopt;
    }
    return s;
}

std::vector<uint8_t> BuildFile(FuzzInput& in, uint8_t mode)
{
    // The header with its NUL, made up front (GCC 12 misreads an insert into an empty vector as
    // an overflow); each case then cuts or changes it.
    std::vector<uint8_t> file(kHeader, kHeader + sizeof(kHeader));
    switch ((mode >> 1) & 3) {
    case 0:
        break;
    case 1:
        file.resize(31);
        file.resize(31 + 40, 'x'); // runs past 63 bytes without a NUL
        break;
    case 2:
        file[in.Byte() % 31] ^= 0x20;
        break;
    default:
        file.resize(31); // the version follows without a NUL
        break;
    }
    size_t versionLength = (mode >> 3) & 7;
    for (size_t i = 0; i < versionLength; ++i) {
        file.push_back(static_cast<uint8_t>(in.Byte() | 1)); // no NUL inside
    }
    if (versionLength < 7) {
        file.push_back(0);
    }
    std::vector<uint8_t> fields = in.Bytes(kFieldBytes);
    file.insert(file.end(), fields.begin(), fields.end());
    uint8_t cut = in.Byte();
    if ((mode & 0x40) && !file.empty()) {
        file.resize(cut % file.size());
    }
    return file;
}

struct Machine
{
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("VXDP4420.exe", false);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static Machine* host = new Machine();
    Sim::ProcessScope scope(host->process);
    FuzzInput in(data, size);
    uint8_t mode = in.Byte();
    std::vector<uint8_t> file;
    DeviceStateBlock before;
    if (mode & 1) {
        // The whole rest is the file; the record starts from the preset values.
        file = in.Bytes(size);
        PresetState(&before);
    } else {
        file = BuildFile(in, mode);
        in.Fill(reinterpret_cast<uint8_t*>(&before), sizeof(before));
    }
    const std::u16string path = u"C:\\Fuzz\\input.talo";
    Platform::AddMachineFolder(u"C:\\Fuzz");
    Platform::WriteMachineFile(path, file);

    // A record whose unit is present but has no device behind its path: WRITE_ALL fails, and a
    // load that changes the copy answers failure with the unit refused.
    auto* record = new UnitRecord();
    record->present = 1;
    BuildDevicePath(3, record->devicePath);
    record->state = before;
    CCplFile loader;
    BOOL loaded = loader.Load(reinterpret_cast<LPCWSTR>(path.c_str()), record);
    std::optional<DeviceStateBlock> expected = Expected(file);
    Expect((loaded != FALSE || loader.unitRefused != FALSE) == expected.has_value(),
           "the load's answer differs from the layout's reading");
    Expect(!loader.isOpen, "the file stayed open");
    if (expected.has_value()) {
        bool changes = memcmp(reinterpret_cast<const uint8_t*>(&*expected) + kWriteAllFirstByte,
                              reinterpret_cast<const uint8_t*>(&before) + kWriteAllFirstByte,
                              kWriteAllEndByte - kWriteAllFirstByte) != 0;
        Expect((loader.unitRefused != FALSE) == changes, "a change the unit did not take answered success");
    }
    if (!loaded) {
        Expect(memcmp(&record->state, &before, sizeof(before)) == 0, "a failed load changed the record");
    } else {
        DeviceStateBlock want = before;
        memcpy(reinterpret_cast<uint8_t*>(&want) + kWriteAllFirstByte,
               reinterpret_cast<const uint8_t*>(&*expected) + kWriteAllFirstByte,
               kWriteAllEndByte - kWriteAllFirstByte);
        Expect(memcmp(&record->state, &want, sizeof(want)) == 0, "the loaded fields differ from the file's");
        Expect(strlen(loader.versionText) <= 7, "the version text ran past its room");
    }
    delete record;
    Expect(Platform::ReadMachineFile(path).value() == file, "the load changed the file");
    return 0;
}
