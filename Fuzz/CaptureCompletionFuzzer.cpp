// Fuzz target: capture completions of an idle unit's engine fed random packet counts, lengths,
// statuses, start frames and data, at every rate, period and maximum packet size, from every
// unit start state, with wave nodes attached to capture and playback lists. Any crash,
// sanitizer or verifier report or hang is a finding; so is a transfer that hands its nodes
// more frames than one transfer may carry.
//
// An input: byte 0 the rate (of six), byte 1 the period (1-10 ms), byte 2 the maximum packet
// size (0: the descriptor's, else up to what the buffer holds), byte 3 the start state (0-6)
// and the capture slot's start offset; then completions, each: a byte for the packet count
// (0: the regular count), 32 bits of start frame, a byte of flags (bit 0 a failed request),
// then per packet 16 bits of length (doubled), a byte of status (0x80 and up: an error) and a
// byte that fills the packet's data (0: the device's counting frames).
#include "Fuzz/FuzzInput.h"
#include "Sys/sysw10/StreamNodes.h"
#include "Sys/sysw10/TickTimer.h"
#include "Tests/Support/DriverBench.h"
#include "Tests/Sys/CaptureDrive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kMaxCompletions = 16;
constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "*** capture completion fuzzer: %s\n", what);
        std::abort();
    }
}

// Counts the frames each transfer hands it.
class FrameCounter final : public StreamNode
{
public:
    void BeginTransfer() override { frames = 0; }
    void WriteCapture(const UCHAR* source, ULONG count, ULONG strideBytes) override
    {
        volatile UCHAR sink = 0;
        for (ULONG i = 0; i < count; ++i) {
            sink = sink + source[(size_t)i * strideBytes + 3];
        }
        frames += count;
    }
    ULONG frames = 0;
};

// A wave slot over its own small buffer (so the conversions wrap often).
struct Slot
{
    Slot(USHORT channels, USHORT blockAlign, ULONG bytes, ULONG render) : buffer(bytes, 0x5A)
    {
        slot.channels = channels;
        slot.blockAlign = blockAlign;
        slot.buffer = buffer.data();
        slot.bufferSize = bytes;
        slot.render = render;
        slot.running = 1;
    }
    std::vector<UCHAR> buffer;
    WaveNodeSlot slot = {};
};

// The machine and its unit live for the whole run; the unit's tick is stopped so that no
// restart runs between the fuzzer's completions.
class Environment : public SysTest::DriverBench
{
public:
    Environment() : capture(2, 6, 1000, 0), render(2, 8, 777, 1)
    {
        Start();
        unit = StartUnit();
        Expect(unit != nullptr, "start a unit");
        TickTimerCancel(&unit->adapter->tickTimer);
        engine = &unit->adapter->usbDevice.engine;
        for (ULONG c = 0; c < 2; ++c) {
            captureNodes[c].Bind(&capture.slot, c);
            renderNodes[c].Bind(&render.slot, c);
        }
    }

    void Run(FuzzInput& input)
    {
        ULONG rate = kRates[input.Byte() % 6];
        ULONG period = 1 + input.Byte() % 10;
        ULONG stride = rate == 192000 ? 8 : 24;
        ULONG packetChoice = input.Byte();
        ULONG maxPacket =
            packetChoice == 0 ? 0 : stride + (packetChoice * 4) % (kTransferBufferBytes / (period * 8));
        ULONG start = input.Byte();
        if (!drive.Prepare(engine, rate, period, maxPacket)) {
            drive.Release();
            return;
        }
        drive.SetState((LONG)(start % 7));
        capture.slot.startOffset = start >> 4;
        drive.Link(0, kPlaybackLists + 0, &captureNodes[0]);
        drive.Link(0, kPlaybackLists + 1, &captureNodes[1]);
        drive.Link(0, kPlaybackLists + 5, &counter);
        drive.Link(0, 0, &renderNodes[0]);
        drive.Link(0, 1, &renderNodes[1]);
        for (size_t n = 0; n < kMaxCompletions && !input.Empty(); ++n) {
            ULONG count = input.Byte();
            ULONG startFrame = input.Word32();
            ULONG flags = input.Byte();
            std::vector<SysTest::CapturePacket> packets(count == 0 ? period * 8 : count);
            std::vector<UCHAR> fills(packets.size());
            for (size_t i = 0; i < packets.size(); ++i) {
                packets[i].length = input.Word16() * 2;
                UCHAR status = input.Byte();
                packets[i].status = status >= 0x80 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS;
                fills[i] = input.Byte();
            }
            counter.frames = 0;
            drive.Complete(packets, startFrame, (flags & 1) != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                           [&](ULONG i, UCHAR* data, ULONG room) {
                               if (fills[i] == 0) {
                                   for (ULONG at = 0; at + 4 <= room; at += 4) {
                                       ULONG value = ((at / 4) << 8) | 1;
                                       std::memcpy(data + at, &value, 4);
                                   }
                               } else {
                                   std::memset(data, fills[i], room);
                               }
                           });
            Expect(counter.frames <= engine->maxTransferFrames, "a transfer carried more than the limit");
            Expect(engine->maxTransferFrames <= kMixerSamples, "the limit exceeds the scratch");
        }
        drive.UnlinkAll();
        drive.Release();
    }

    SysTest::TestUnit* unit = nullptr;
    StreamEngine* engine = nullptr;
    SysTest::CaptureDrive drive;
    Slot capture;
    Slot render;
    WaveNode captureNodes[2];
    WaveNode renderNodes[2];
    FrameCounter counter;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Environment* environment = new Environment();
    FuzzInput input(data, size);
    environment->Run(input);
    return 0;
}
