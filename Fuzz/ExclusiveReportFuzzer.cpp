// Fuzz target: random USB-MIDI packets on cable 1, mixed with cable 0 and others, into a unit's
// exclusive-message collector and report parser. Any crash, sanitizer or verifier report or hang
// is a finding; so is a cached value that changes when no well-formed report has just ended, or
// a field outside its range.
//
// An input is a sequence of steps, each chosen by one byte:
//   0-159    a raw packet: the next four bytes (bit 7 of the choice: forced to cable 1)
//   160-239  a report with the right header, length, checksum and F7 around fuzzed address and
//            data bytes, cut into cable-1 packets, with cable-0 packets between when bit 0 is set
//   240-255  READ_STATE and READ_LEVELS, which clear the bits and the levels
#include "Fuzz/FuzzInput.h"
#include "Shared/DeviceParams.h"
#include "Sys/sysw10/DeviceParamBlock.h"
#include "Sys/sysw10/ExclusiveCollector.h"
#include "Sys/sysw10/TickTimer.h"
#include "Sys/sysw10/UnitLifecycle.h"
#include "Tests/Support/DriverBench.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxSteps = 256;
const uint8_t kHeader[6] = {0xF0, 0x7D, 0x10, 0x00, 0x42, 0x20};
const uint32_t kLengths[] = {14, 17, 19, 21, 24, 29, 72};

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** exclusive report fuzzer: %s\n", what);
        std::abort();
    }
}

// An independent model of the collector: which message, if any, the bytes of one packet end.
class CollectorModel
{
public:
    // Answers whether a complete message ended, and it in `done`.
    bool Put(uint8_t b, std::vector<uint8_t>* done)
    {
        if (b >= 0xF8) {
            return false;
        }
        if (b == 0xF0) {
            message_.assign(1, b);
            open_ = true;
            return false;
        }
        if (b == 0xF7) {
            bool ended = open_;
            if (open_) {
                message_.push_back(b);
                *done = message_;
            }
            open_ = false;
            message_.clear();
            return ended;
        }
        if (b >= 0x80 || !open_ || message_.size() >= 71) {
            open_ = false;
            message_.clear();
            return false;
        }
        message_.push_back(b);
        return false;
    }
    void Reset()
    {
        open_ = false;
        message_.clear();
    }

private:
    bool open_ = false;
    std::vector<uint8_t> message_;
};

bool WellFormed(const std::vector<uint8_t>& m)
{
    bool lengthKnown = false;
    for (uint32_t n : kLengths) {
        lengthKnown = lengthKnown || m.size() == n;
    }
    if (!lengthKnown || std::memcmp(m.data(), kHeader, 6) != 0 || m[6] != 0x12) {
        return false;
    }
    unsigned sum = 0;
    for (size_t i = 7; i + 2 < m.size(); ++i) {
        sum += m[i];
    }
    return m[m.size() - 2] == ((0u - sum) & 0x7F);
}

// The bytes the collector takes from a packet, by the USB-MIDI code index number.
size_t PacketBytes(const uint8_t p[4], uint8_t out[3])
{
    uint8_t cin = p[0] & 0x0F;
    auto data = [](uint8_t b) { return b < 0x80; };
    size_t n = 0;
    if (cin == 0x2) {
        n = (p[1] == 0xF1 || p[1] == 0xF3) && data(p[2]) ? 2 : 0;
    } else if (cin == 0x3) {
        n = p[1] == 0xF2 && data(p[2]) && data(p[3]) ? 3 : 0;
    } else if (cin == 0x4 || cin == 0x7) {
        n = 3;
    } else if (cin == 0x5) {
        n = 1;
    } else if (cin == 0x6) {
        n = 2;
    } else if (cin >= 0x8 && cin <= 0xE) {
        bool two = cin == 0xC || cin == 0xD;
        n = (p[1] >> 4) == cin && data(p[2]) && (two || data(p[3])) ? (two ? 2 : 3) : 0;
    } else if (cin == 0xF) {
        n = p[1] == 0xF6 || p[1] >= 0xF8 ? 1 : 0;
    }
    std::memcpy(out, p + 1, 3);
    return n;
}

void CheckRanges(const DeviceParamBlock& block)
{
    const DeviceStateBlock& s = block.state;
    for (uint32_t flag : {s.systemSwitch, s.digitalInAuto, s.autoSensAuto, s.preampLink}) {
        Expect(flag <= 1, "a flag holds more than 0 or 1");
    }
    for (uint32_t byte : {s.systemMode, s.autoSensMargin, s.autoSensState, s.digitalOutSource}) {
        Expect(byte < 0x80, "a one-byte value above 0x7F");
    }
    for (const ChannelParams& c : s.channels) {
        Expect(c.loCut <= 1 && c.phase <= 1 && c.compOn <= 1, "a channel flag holds more than 0 or 1");
        for (uint32_t byte : {c.sens, c.gate, c.attack, c.release, c.threshold, c.ratio, c.compGain}) {
            Expect(byte < 0x80, "a channel value above 0x7F");
        }
    }
    for (uint32_t level : s.mixerLevel) {
        Expect(level < (1u << 24), "a mixer level wider than 24 bits");
    }
    for (uint32_t level : block.levels.level) {
        Expect(level <= kMeterLevelTop, "a meter level above 16383");
    }
}

class Sender final : public IExclusiveSender
{
public:
    BOOLEAN SendExclusive(const UCHAR*, ULONG, UsbMidiEncoderState*) override { return TRUE; }
};

// The machine, its unit and the collector live for the whole run.
class Environment : public SysTest::DriverBench
{
public:
    Environment()
    {
        Start();
        unit = StartUnit();
        Expect(unit != nullptr, "start a unit");
        // The start runs the unit's tick and MIDI transport, which feed its own collector; the
        // fuzzer feeds the block alone, so they stop (the environment is never torn down).
        TickTimerCancel(&unit->adapter->tickTimer);
        UnitStopMidi(&unit->adapter->usbDevice, kMidiOutStopped, TRUE);
        DeviceParamLinks links = {&sender, &collector, nullptr};
        DeviceParamStart(&unit->adapter->usbDevice.paramBlock, &links);
    }

    DeviceParamBlock& Block() { return unit->adapter->usbDevice.paramBlock; }

    void Clear()
    {
        for (uint32_t command : {PARAM_READ_STATE, PARAM_READ_LEVELS}) {
            DeviceParamStateReply reply = {};
            reply.request.command = command;
            SysTest::RequestResult result =
                KernelIoctl(unit, IOCTL_PARAM_REQUEST, &reply, sizeof(reply), sizeof(reply));
            Expect(result.status == STATUS_SUCCESS, "READ_STATE and READ_LEVELS succeed");
        }
    }

    // Feeds one packet and checks that the cache moved only when a well-formed report ended.
    void Packet(const uint8_t p[4])
    {
        DeviceStateBlock stateBefore = Block().state;
        MeterLevels levelsBefore = Block().levels;
        bool ended = false;
        bool wellFormed = false;
        if ((p[0] >> 4) == 1) {
            uint8_t bytes[3];
            size_t n = PacketBytes(p, bytes);
            for (size_t i = 0; i < n; ++i) {
                std::vector<uint8_t> done;
                if (model.Put(bytes[i], &done)) {
                    ended = true;
                    wellFormed = wellFormed || WellFormed(done);
                }
            }
        }
        ExclusiveCollectorOnPacket(&collector, p);
        bool changed = std::memcmp(&stateBefore, &Block().state, sizeof(stateBefore)) != 0 ||
                       std::memcmp(&levelsBefore, &Block().levels, sizeof(levelsBefore)) != 0;
        Expect(!changed || (ended && wellFormed), "the cache changed without a well-formed report");
        CheckRanges(Block());
    }

    SysTest::TestUnit* unit = nullptr;
    Sender sender;
    ExclusiveCollector collector = {};
    CollectorModel model;
};

void FeedReport(Environment& env, FuzzInput& input, bool interleave)
{
    uint32_t n = kLengths[input.Byte() % (sizeof(kLengths) / sizeof(kLengths[0]))];
    std::vector<uint8_t> m(kHeader, kHeader + 6);
    m.push_back(0x12);
    for (uint32_t i = 7; i + 2 < n; ++i) {
        m.push_back(input.Byte() & 0x7F);
    }
    unsigned sum = 0;
    for (size_t i = 7; i < m.size(); ++i) {
        sum += m[i];
    }
    m.push_back((0u - sum) & 0x7F);
    m.push_back(0xF7);
    size_t i = 0;
    while (i < m.size()) {
        size_t rest = m.size() - i;
        uint8_t p[4] = {0x14, 0, 0, 0};
        size_t take = rest > 3 ? 3 : rest;
        if (rest <= 3) {
            p[0] = rest == 1 ? 0x15 : rest == 2 ? 0x16 : 0x17;
        }
        std::memcpy(p + 1, m.data() + i, take);
        env.Packet(p);
        i += take;
        if (interleave) {
            const uint8_t noteOn[4] = {0x09, 0x90, 0x40, 0x7F};
            env.Packet(noteOn);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Environment* environment = new Environment();
    Environment& env = *environment;
    ExclusiveCollectorAttach(&env.collector, &env.Block());
    env.model.Reset();
    FuzzInput input(data, size);
    for (size_t step = 0; step < kMaxSteps && !input.Empty(); ++step) {
        uint8_t choice = input.Byte();
        if (choice < 160) {
            uint8_t p[4];
            input.Fill(p, 4);
            if (choice & 0x80) {
                p[0] = (uint8_t)(0x10 | (p[0] & 0x0F));
            }
            env.Packet(p);
        } else if (choice < 240) {
            FeedReport(env, input, (choice & 1) != 0);
        } else {
            env.Clear();
        }
    }
    return 0;
}
