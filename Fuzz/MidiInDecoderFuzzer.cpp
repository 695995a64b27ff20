// Fuzz target: random USB-MIDI packets and read lengths into a unit's MIDI IN pipe, as its read
// completions hand them over: cable 0 to two capture rings (one running, one stopped), cable 1 to
// the parameter collector and parser, the other cables nowhere. Any crash, sanitizer or verifier
// report or hang is a finding; so is a ring whose bytes or notifications differ from an
// independent model of the packet table, or a stopped ring that receives.
//
// An input is a sequence of reads: a byte for the length (0-255, doubled: up to 510 bytes, whole
// packets or not), a byte for the capture read's buffer size (1-64), then the read's bytes.
#include "Fuzz/FuzzInput.h"
#include "Sys/sysw10/MidiInPipe.h"
#include "Sys/sysw10/TickTimer.h"
#include "Sys/sysw10/UnitLifecycle.h"
#include "Tests/Support/DriverBench.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kMaxReads = 64;

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** MIDI IN decoder fuzzer: %s\n", what);
        std::abort();
    }
}

// The bytes a cable-0 packet gives, from the packet table.
std::vector<uint8_t> ModelBytes(const uint8_t* p)
{
    uint8_t cin = p[0] & 0x0F;
    bool d2 = p[2] < 0x80;
    bool d3 = p[3] < 0x80;
    switch (cin) {
    case 0x2:
        return (p[1] == 0xF1 || p[1] == 0xF3) && d2 ? std::vector<uint8_t>{p[1], p[2]}
                                                    : std::vector<uint8_t>{};
    case 0x3:
        return p[1] == 0xF2 && d2 && d3 ? std::vector<uint8_t>{p[1], p[2], p[3]} : std::vector<uint8_t>{};
    case 0x4:
    case 0x7:
        return {p[1], p[2], p[3]};
    case 0x5:
        return {p[1]};
    case 0x6:
        return {p[1], p[2]};
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
        return (p[1] >> 4) == cin && d2 && d3 ? std::vector<uint8_t>{p[1], p[2], p[3]}
                                              : std::vector<uint8_t>{};
    case 0xC:
    case 0xD:
        return (p[1] >> 4) == cin && d2 ? std::vector<uint8_t>{p[1], p[2]} : std::vector<uint8_t>{};
    case 0xF:
        return p[1] == 0xF6 || p[1] >= 0xF8 ? std::vector<uint8_t>{p[1]} : std::vector<uint8_t>{};
    default:
        return {};
    }
}

class Counting final : public IMidiCaptureStream
{
public:
    void CaptureDataArrived() override { ++count; }
    int count = 0;
};

// The machine, its unit and the rings live for the whole run; the unit's own reads are stopped
// so that only the fuzzer's reads reach the pipe.
class Environment : public SysTest::DriverBench
{
public:
    Environment()
    {
        Start();
        unit = StartUnit();
        Expect(unit != nullptr, "start a unit");
        // The tick, the worker and the transfers stop (the environment is never torn down, and no
        // thread of the unit may outlive the run); the pipe's rings and collector stay.
        TickTimerCancel(&unit->adapter->tickTimer);
        UnitStopMidi(&unit->adapter->usbDevice, kMidiOutStopped, TRUE);
        pipe = &unit->adapter->usbDevice.midiIn;
        running = MidiOpenCapture(&pipe->capturePort, &runningStream);
        stopped = MidiOpenCapture(&pipe->capturePort, &stoppedStream);
        Expect(running != nullptr && stopped != nullptr, "open two capture rings");
        MidiCaptureSetRunning(running, TRUE);
    }

    void Read(const std::vector<uint8_t>& data, ULONG bufferSize)
    {
        std::vector<uint8_t> expected;
        int notifications = 0;
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            if ((data[at] >> 4) != 0) {
                continue;
            }
            std::vector<uint8_t> bytes = ModelBytes(&data[at]);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            notifications += bytes.empty() ? 0 : 1;
        }
        runningStream.count = 0;
        KIRQL irql;
        KeAcquireSpinLock(&pipe->lock, &irql);
        MidiInRoutePacketsLocked(pipe, data.data(), (ULONG)data.size());
        KeReleaseSpinLock(&pipe->lock, irql);

        std::vector<uint8_t> got;
        UCHAR buffer[64];
        for (ULONG n; (n = MidiReadCapture(running, buffer, bufferSize)) != 0;) {
            Expect(n <= bufferSize, "a capture read beyond its buffer");
            got.insert(got.end(), buffer, buffer + n);
        }
        Expect(got == expected, "the running ring's bytes differ from the packet table");
        Expect(runningStream.count == notifications, "one notification per packet that gave bytes");
        Expect(MidiReadCapture(stopped, buffer, sizeof(buffer)) == 0 && stoppedStream.count == 0,
               "a stopped ring received");
    }

    SysTest::TestUnit* unit = nullptr;
    MidiInPipe* pipe = nullptr;
    Counting runningStream;
    Counting stoppedStream;
    MidiCaptureRing* running = nullptr;
    MidiCaptureRing* stopped = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Environment* environment = new Environment();
    FuzzInput input(data, size);
    for (size_t reads = 0; reads < kMaxReads && !input.Empty(); ++reads) {
        size_t length = size_t(input.Byte()) * 2;
        ULONG bufferSize = 1 + input.Byte() % 64;
        environment->Read(input.Bytes(length), bufferSize);
    }
    return 0;
}
