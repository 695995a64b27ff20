// The wave filters end to end: the simulated audio engine opens a unit's filters through port
// class and streams through them while the device's analog side plays and records. A counting
// pattern rendered from each accepted client format reaches the device's outputs bit-exact, the
// device's counting inputs reach the capture pins bit-exact, a rate change waits for the last
// stream, positions follow the device's clock over ten virtual minutes, and a unit pulled out
// under running streams ends them cleanly. Pins the filters do not offer are refused by the port
// or the stream, and a format set through the pin's property reaches the stream.
#include "Sim/Clients/AudioEngineClient.h"
#include "Sim/Device/TaloAnalog.h"
#include "Sim/Device/TaloStation.h"
#include "Tests/Sys/WaveTestSupport.h"

#include <cstring>
#include <memory>
#include <optional>

namespace SysTest {
namespace {

// The rate SetUp puts on the panel. Name turns it into the filters' digit, which the rate-change
// test shows as 2 at this rate and 4 at 96000.
constexpr ULONG kRate = 48000;

// Copies FormatSize bytes from the start of the structure, so the bytes handed to the client are
// exactly as long as the format's own size field says.
std::vector<uint8_t> FormatBytes(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&f);
    return std::vector<uint8_t>(p, p + f.DataFormat.FormatSize);
}

// The render pattern: frame n of channel ch names both, in the client's sample size; the
// device sample it must become is Expected().
struct RenderPattern
{
    // 2, 3 or 4: the container size of one client sample. Client and Byte choose their layout by
    // it.
    ULONG sampleBytes;
    // Only the value 32 changes the layout: it adds a low byte that the device must drop.
    ULONG validBits;

    // The 24-bit sample the device must play.
    int32_t Expected(uint64_t n, ULONG ch) const
    {
        // A 16-bit sample carries a 12-bit frame count with the channel in bit 12, moved into the
        // top of the 24 bits. For n = 0 and ch = 1 that is (1 | 0x1000) << 8 = 0x100100.
        if (sampleBytes == 2) {
            return int32_t((((n + 1) & 0x0FFF) | (ch << 12)) << 8);
        }
        // A wider sample carries a 20-bit frame count with the channel in bit 20, so n = 0 and ch
        // = 1 give 0x100001. The count starts at n + 1, so channel 0 of the first frame is not
        // zero.
        return int32_t(((n + 1) & 0xFFFFF) | (ch << 20));
    }
    // The client's sample, little-endian, in sampleBytes bytes.
    uint32_t Client(uint64_t n, ULONG ch) const
    {
        if (sampleBytes == 2) {
            // Undoes the shift, so 0x100100 becomes the 16-bit sample 0x1001.
            return uint32_t(Expected(n, ch)) >> 8;
        }
        if (sampleBytes == 3) {
            return uint32_t(Expected(n, ch));
        }
        // 32 valid bits carry a low byte the device's 24 bits drop.
        return uint32_t(Expected(n, ch)) << 8 | (validBits == 32 ? 0x5A : 0);
    }
    // The byte at stream offset `at` of a stereo stream.
    uint8_t Byte(uint64_t at) const
    {
        // A stereo frame takes 2 * sampleBytes bytes. With 3-byte samples, offset 3 is frame 0,
        // within 3, so channel 1, byte 0: the low byte 0x01 of 0x100001.
        uint64_t frame = at / (2 * sampleBytes);
        ULONG within = ULONG(at % (2 * sampleBytes));
        uint32_t sample = Client(frame, within / sampleBytes);
        return uint8_t(sample >> (8 * (within % sampleBytes)));
    }
};

// SetUp puts the panel at kRate, so each filter is found under the name of that rate.
class WaveEndToEndTest : public WaveFixture
{
protected:
    void SetUp() override
    {
        WaveFixture::SetUp();
        ASSERT_TRUE(SetPanelRate(kRate));
    }
    void TearDown() override
    {
        // The client goes before the fixture's teardown, so its handles are closed before the
        // fixture ends.
        client.reset();
        WaveFixture::TearDown();
    }

    // The path of the registered filter whose reference string is `name`.
    std::u16string FilterPath(const std::u16string& name)
    {
        // Asks port class for the unit's audio interface paths and lets the client in the 64-bit
        // process pick the wave filters among them.
        auto paths = Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(*unit), KSCATEGORY_AUDIO);
        for (const auto& path : Sim::AudioEngineClient::WaveFilters(Process64(), paths)) {
            // Matches the name as the whole last part of the path, after a backslash, so a
            // reference string cannot match just the end of a longer one.
            if (path.size() > name.size() && path.substr(path.size() - name.size() - 1) == u"\\" + name) {
                return path;
            }
        }
        ADD_FAILURE() << "no filter of that name";
        // Records the failure and answers an empty path.
        return u"";
    }
    Sim::AudioEngineClient& Open(const std::u16string& name)
    {
        client = std::make_unique<Sim::AudioEngineClient>(Process64(), FilterPath(name));
        EXPECT_EQ(client->Error(), DWORD(ERROR_SUCCESS));
        return *client;
    }
    std::u16string Name(ULONG kindIndex, ULONG rate)
    {
        const char16_t* bases[] = {u"Wave1-1-", u"Wave1-2-", u"WaveIn1-1-"};
        // bases is indexed by kind: 0 and 1 are the Wave1 filters, 2 the WaveIn1 filter. The rate
        // adds a single digit, so WaveRateNumber must answer below 10.
        return bases[kindIndex] + std::u16string(1, char16_t(u'0' + WaveRateNumber(rate)));
    }

    std::unique_ptr<Sim::AudioEngineClient> client;
};

// Checks the device's outputs against a render pattern, under the kernel's lock.
struct OutputCheck
{
    RenderPattern pattern;
    // The first device output of the pair that the pattern must reach. The render test sets it to
    // 2 * filter, so filter 1 plays on outputs 2 and 3.
    ULONG firstOutput = 0;
    bool started = false;
    bool stopped = false;
    uint64_t n = 0;
    uint64_t frames = 0;
    uint64_t errors = 0;
    // Counts nonzero samples on any output outside the checked pair, because a pin must leave the
    // other outputs silent.
    uint64_t othersNotSilent = 0;

    void Packet(ULONG frameCount, ULONG width, const int32_t* samples)
    {
        for (ULONG f = 0; f < frameCount && !stopped; ++f) {
            const int32_t* frame = samples + size_t(f) * width;
            // Frames that arrive before the stream's first sample are silent on both checked
            // outputs and are skipped. Once one frame is not silent, every later frame is checked.
            if (!started && frame[firstOutput] == 0 && frame[firstOutput + 1] == 0) {
                continue;
            }
            started = true;
            for (ULONG ch = 0; ch < 2; ++ch) {
                // n counts checked frames, so the first non-silent frame must be pattern frame 0.
                // A dropped or repeated frame shifts every later comparison and keeps errors
                // rising.
                errors += frame[firstOutput + ch] != pattern.Expected(n, ch) ? 1 : 0;
            }
            for (ULONG out = 0; out < width; ++out) {
                othersNotSilent += (out < firstOutput || out > firstOutput + 1) && frame[out] != 0 ? 1 : 0;
            }
            ++n;
            ++frames;
        }
    }
};

TEST_F(WaveEndToEndTest, ACountingPatternFromEachClientFormatReachesTheOutputsBitExact)
{
    struct Case
    {
        const char* name;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
        RenderPattern pattern;
        ULONG filter;
    };
    // The formats alternate between filters 0 and 1, so both pairs of outputs get checked.
    const Case cases[] = {
        {"16-bit PCM", WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM), {2, 16}, 0},
        {"16 in 16", WaveFormat(2, 16, 16, kRate), {2, 16}, 1},
        {"24 packed", WaveFormat(2, 24, 24, kRate), {3, 24}, 0},
        {"24 in 32", WaveFormat(2, 32, 24, kRate), {4, 24}, 1},
        {"32 in 32", WaveFormat(2, 32, 32, kRate), {4, 32}, 0},
    };
    Sim::TaloAnalog& analog = unit->station->Analog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::AudioEngineClient& engine = Open(Name(c.filter, kRate));
        ULONG pin = 0;
        ASSERT_EQ(engine.FindStreamingPin(false, &pin), DWORD(ERROR_SUCCESS));
        HANDLE handle = nullptr;
        ASSERT_EQ(engine.OpenPin(pin, FormatBytes(c.format), &handle), DWORD(ERROR_SUCCESS));
        OutputCheck check;
        check.pattern = c.pattern;
        check.firstOutput = 2 * c.filter;
        analog.SetPlaybackTap([&](uint64_t, ULONG frames, ULONG width, const int32_t* samples) {
            check.Packet(frames, width, samples);
        });
        uint64_t offset = 0;
        RenderPattern pattern = c.pattern;
        // The analog side's counters run across cases, so this case compares against the underruns
        // counted before it.
        uint64_t underrunsBefore = analog.PlaybackCounters().underruns;
        // The callback continues from the running offset, so the bytes follow the pattern across
        // callbacks.
        ASSERT_EQ(engine.StartRender(handle,
                                     [&offset, pattern](uint8_t* data, size_t bytes) {
                                         for (size_t i = 0; i < bytes; ++i) {
                                             data[i] = pattern.Byte(offset++);
                                         }
                                     }),
                  DWORD(ERROR_SUCCESS));
        Machine().RunFor(2 * Sim::kSecond);
        // Stop checking before the client stops writing (the device would then play old data).
        analog.SetPlaybackTap({});
        EXPECT_EQ(analog.PlaybackCounters().underruns, underrunsBefore);
        engine.StopStreaming();
        Sim::AudioEngineClient::Counters counters = engine.GetCounters();
        engine.ClosePin(handle);
        EXPECT_TRUE(check.started);
        // Two seconds hold 96000 frames. At least 72000 must be checked, which leaves room for
        // start-up before the first sample plays.
        EXPECT_GT(check.frames, kRate * 3 / 2);
        EXPECT_EQ(check.errors, 0u);
        EXPECT_EQ(check.othersNotSilent, 0u);
        EXPECT_EQ(counters.underruns, 0u);
        EXPECT_EQ(counters.backwards, 0u);
        // Reset at the end of each case, so the next case opens its filter afresh.
        client.reset();
    }
    // Every pin was closed, so no stream still holds the rate.
    EXPECT_EQ(set->HoldCount(), 0);
}

TEST_F(WaveEndToEndTest, TheCountingInputsReachEachCapturePinBitExact)
{
    struct Case
    {
        ULONG filter;
        ULONG firstInput;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    };
    const Case cases[] = {
        {0, 0, WaveFormat(2, 32, 24, kRate)},
        {1, 2, WaveFormat(2, 24, 24, kRate)},
        {2, 4, WaveFormat(2, 32, 24, kRate)},
    };
    // Every device input now counts frames and puts its channel number in each sample, which
    // TaloCountingChannel and TaloCountingFrame read back.
    unit->station->Analog().SetAllGenerators(Sim::TaloGeneratorSettings::Counting());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        Sim::AudioEngineClient& engine = Open(Name(c.filter, kRate));
        ULONG pin = 0;
        ASSERT_EQ(engine.FindStreamingPin(true, &pin), DWORD(ERROR_SUCCESS));
        HANDLE handle = nullptr;
        ASSERT_EQ(engine.OpenPin(pin, FormatBytes(c.format), &handle), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(engine.StartCapture(handle), DWORD(ERROR_SUCCESS));
        Machine().RunFor(Sim::kSecond);
        engine.StopStreaming();
        Sim::AudioEngineClient::Counters counters = engine.GetCounters();
        std::vector<uint8_t> bytes = engine.Captured();
        engine.ClosePin(handle);
        client.reset();
        ULONG sampleBytes = c.format.WaveFormatExt.Format.wBitsPerSample / 8;
        ULONG frameBytes = 2 * sampleBytes;
        // At least half a second of frames is required: 24000 at kRate.
        ASSERT_GT(bytes.size(), size_t(frameBytes) * kRate / 2);
        EXPECT_EQ(counters.underruns, 0u);
        uint64_t errors = 0;
        uint64_t frames = bytes.size() / frameBytes;
        std::optional<uint32_t> previous;
        for (uint64_t f = 0; f < frames; ++f) {
            for (ULONG ch = 0; ch < 2; ++ch) {
                uint32_t container = 0;
                std::memcpy(&container, &bytes[f * frameBytes + ch * sampleBytes], sampleBytes);
                // A 4-byte container holds the 24 bits in its top bytes and shifts them down
                // arithmetically. A 3-byte container is moved up and back down to extend its sign,
                // so bytes 01 00 80 give 0x800001, then 0xFF800001.
                int32_t sample = sampleBytes == 4 ? int32_t(container) >> 8 : int32_t(container << 8) >> 8;
                if (sampleBytes == 4 && (container & 0xFF) != 0) {
                    ++errors; // 24 valid bits: the low byte is 0
                }
                // Filter 0 must capture inputs 0 and 1, filter 1 inputs 2 and 3, and filter 2
                // inputs 4 and 5, as firstInput gives.
                if (Sim::TaloCountingChannel(sample) != c.firstInput + ch) {
                    ++errors;
                }
                uint32_t frame = Sim::TaloCountingFrame(sample);
                if (ch == 0) {
                    // Channel 0's frame must be one more than the previous frame's, wrapping at
                    // kTaloCountingFrameMask. The first frame only sets the start.
                    if (previous && frame != ((*previous + 1) & Sim::kTaloCountingFrameMask)) {
                        ++errors;
                    }
                    previous = frame;
                } else if (frame != *previous) {
                    ++errors;
                }
            }
        }
        EXPECT_EQ(errors, 0u) << frames << " frames";
    }
}

TEST_F(WaveEndToEndTest, ThePortAndTheStreamRefusePinsTheFilterDoesNotOffer)
{
    Sim::AudioEngineClient& engine = Open(Name(0, kRate));
    const std::vector<uint8_t> good = FormatBytes(WaveFormat(2, 32, 24, kRate));
    HANDLE first = nullptr;
    // The first render pin is opened and kept, so the later try on pin 1 meets a busy instance.
    ASSERT_EQ(engine.OpenPin(1, good, &first), DWORD(ERROR_SUCCESS));
    std::vector<uint8_t> analog = good;
    // The same bytes with an analog subformat, which no range of the capture pin accepts.
    reinterpret_cast<KSDATAFORMAT*>(analog.data())->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    struct Case
    {
        const char* name;
        ULONG pin;
        std::vector<uint8_t> format;
        DWORD error;
    };
    const Case cases[] = {
        {"a second render pin", 1, good, ERROR_BUSY},
        {"the bridge pin", 0, good, ERROR_INVALID_FUNCTION},
        {"a pin the filter lacks", 4, good, ERROR_INVALID_PARAMETER},
        {"no range of the pin", 2, analog, ERROR_NO_MATCH},
        {"a format the stream refuses", 2, FormatBytes(WaveFormat(1, 16, 16, kRate, WAVE_FORMAT_PCM)),
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE handle = nullptr;
        EXPECT_EQ(engine.OpenPin(c.pin, c.format, &handle), c.error);
        // A refused open hands back no handle.
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(set->HoldCount(), 1) << "only the first pin holds the rate";
    // The stream's refusal gave the capture pin's instance back.
    HANDLE capture = nullptr;
    EXPECT_EQ(engine.OpenPin(2, good, &capture), DWORD(ERROR_SUCCESS));
    engine.ClosePin(capture);
    engine.ClosePin(first);
}

TEST_F(WaveEndToEndTest, ARateChangeUnderRunningStreamsWaitsForTheLastClose)
{
    Sim::AudioEngineClient& engine = Open(Name(0, kRate));
    HANDLE render = nullptr;
    HANDLE capture = nullptr;
    ASSERT_EQ(engine.OpenPin(1, FormatBytes(WaveFormat(2, 32, 24, kRate)), &render), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.OpenPin(2, FormatBytes(WaveFormat(2, 16, 16, kRate)), &capture), DWORD(ERROR_SUCCESS));
    // Render writes silence, because only the holds matter here.
    ASSERT_EQ(engine.StartRender(render, [](uint8_t* data, size_t bytes) { std::memset(data, 0, bytes); }),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.StartCapture(capture), DWORD(ERROR_SUCCESS));
    Machine().RunFor(100 * kMs);
    // The panel cannot move a rate the streams hold; the clock manager's request waits.
    EXPECT_FALSE(SetPanelRate(96000));
    // The request is taken but waits: 100 ms later the filters are still registered at kRate under
    // their rate-2 names.
    set->RequestRate(96000, 0);
    Machine().RunFor(100 * kMs);
    EXPECT_EQ(set->registeredRate, kRate);
    EXPECT_EQ(WaveNames(), (std::vector<std::u16string>{u"Wave1-1-2", u"Wave1-2-2", u"WaveIn1-1-2"}));
    engine.StopStreaming();
    engine.ClosePin(render);
    EXPECT_EQ(set->registeredRate, kRate) << "the capture pin still holds it";
    engine.ClosePin(capture);
    // The capture pin's close is the last release, and it applies the 96000 that waited.
    EXPECT_EQ(set->registeredRate, 96000u);
    // The old filter's handle stays open, but the filter is gone: no new pin on it.
    HANDLE late = nullptr;
    EXPECT_EQ(engine.OpenPin(1, FormatBytes(WaveFormat(2, 32, 24, kRate)), &late),
              DWORD(ERROR_DEVICE_NOT_CONNECTED));
    client.reset();
    // The filters are now registered under the rate-4 names.
    EXPECT_EQ(WaveNames(), (std::vector<std::u16string>{u"Wave1-1-4", u"Wave1-2-4", u"WaveIn1-1-4"}));
    // The client finds the filters again at the new rate and streams there; the device follows.
    Sim::AudioEngineClient& again = Open(Name(0, 96000));
    HANDLE pin = nullptr;
    ASSERT_EQ(again.OpenPin(1, FormatBytes(WaveFormat(2, 32, 24, 96000)), &pin), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(again.StartRender(pin, [](uint8_t* data, size_t bytes) { std::memset(data, 0, bytes); }),
              DWORD(ERROR_SUCCESS));
    Machine().RunFor(200 * kMs);
    // The device's own rate follows the stream to the new rate within 200 virtual milliseconds.
    EXPECT_EQ(unit->station->DeviceRate(), 96000u);
    again.StopStreaming();
    EXPECT_EQ(again.GetCounters().underruns, 0u);
    again.ClosePin(pin);
}

TEST_F(WaveEndToEndTest, AFormatSetThroughThePinsPropertyReachesItsStream)
{
    Sim::AudioEngineClient& engine = Open(Name(0, kRate));
    const std::vector<uint8_t> pcm = FormatBytes(WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM));
    const std::vector<uint8_t> wide = FormatBytes(WaveFormat(2, 32, 24, kRate));
    HANDLE pin = nullptr;
    ASSERT_EQ(engine.OpenPin(1, pcm, &pin), DWORD(ERROR_SUCCESS));
    // Reads the pin's buffer size and framing through port class, in the 64-bit process.
    auto pinInfo = [&]() {
        Sim::ProcessScope scope(Process64());
        Platform::PortCls::WavePinInfo info = {};
        EXPECT_EQ(Platform::PortCls::QueryWavePin(pin, &info), STATUS_SUCCESS);
        return info;
    };

    std::vector<uint8_t> analog = wide;
    reinterpret_cast<KSDATAFORMAT*>(analog.data())->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    std::vector<uint8_t> cut(wide.begin(), wide.begin() + 90); // its size field still says 104
    struct Case
    {
        const char* name;
        KSSTATE state;
        std::vector<uint8_t> format;
        DWORD error;
    };
    // Each case is tried in its own state and must leave the pin's format and buffer as they were.
    const Case refused[] = {
        {"while it runs", KSSTATE_RUN, wide, ERROR_INVALID_FUNCTION},
        {"another rate", KSSTATE_STOP, FormatBytes(WaveFormat(2, 32, 24, 96000)), ERROR_INVALID_FUNCTION},
        {"one channel", KSSTATE_PAUSE, FormatBytes(WaveFormat(1, 16, 16, kRate, WAVE_FORMAT_PCM)),
         ERROR_INVALID_FUNCTION},
        {"no range of the pin", KSSTATE_STOP, analog, ERROR_NO_MATCH},
        {"shorter than its size", KSSTATE_STOP, cut, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The state is set before each try and put back to stop after it, so every case starts
        // from stop.
        ASSERT_EQ(engine.SetState(pin, c.state), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(engine.SetFormat(pin, c.format), c.error);
        std::vector<uint8_t> kept;
        ASSERT_EQ(engine.GetFormat(pin, &kept), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(kept, pcm);
        // 100 ms at 48000 Hz is 4800 frames of 4 bytes, which is 19200 bytes.
        EXPECT_EQ(pinInfo().size, 19200u) << "100 ms of 16-bit stereo";
        ASSERT_EQ(engine.SetState(pin, KSSTATE_STOP), DWORD(ERROR_SUCCESS));
    }

    // Accepted while paused: the port answers the new format and lends the stream's new buffer.
    ULONG framing = pinInfo().framing;
    ASSERT_EQ(engine.SetState(pin, KSSTATE_PAUSE), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.SetFormat(pin, wide), DWORD(ERROR_SUCCESS));
    std::vector<uint8_t> now;
    ASSERT_EQ(engine.GetFormat(pin, &now), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(now, wide);
    // The 32-bit stereo format doubles the frame to 8 bytes, so 4800 frames take 38400 bytes, and
    // the framing doubles with it.
    EXPECT_EQ(pinInfo().size, 38400u);
    EXPECT_EQ(pinInfo().framing, 2 * framing);

    // The counting pattern in the new format reaches the outputs bit-exact.
    Sim::TaloAnalog& outputs = unit->station->Analog();
    OutputCheck check;
    // 4-byte containers with 24 valid bits, to match wide.
    check.pattern = {4, 24};
    outputs.SetPlaybackTap([&check](uint64_t, ULONG frames, ULONG width, const int32_t* samples) {
        check.Packet(frames, width, samples);
    });
    uint64_t offset = 0;
    RenderPattern pattern = check.pattern;
    ASSERT_EQ(engine.StartRender(pin,
                                 [&offset, pattern](uint8_t* data, size_t bytes) {
                                     for (size_t i = 0; i < bytes; ++i) {
                                         data[i] = pattern.Byte(offset++);
                                     }
                                 }),
              DWORD(ERROR_SUCCESS));
    Machine().RunFor(Sim::kSecond);
    outputs.SetPlaybackTap({});
    engine.StopStreaming();
    EXPECT_EQ(engine.GetCounters().underruns, 0u);
    engine.ClosePin(pin);
    EXPECT_TRUE(check.started);
    // One second of playback must check at least 43200 frames.
    EXPECT_GT(check.frames, kRate * 9 / 10);
    EXPECT_EQ(check.errors, 0u);
    EXPECT_EQ(set->HoldCount(), 0);
}

TEST_F(WaveEndToEndTest, TenMinutesOfPositionsFollowTheDeviceClock)
{
    // The device's clock runs 80 parts per million fast against the bus.
    unit->station->SetClockPpm(80);
    Sim::AudioEngineClient& engine = Open(Name(0, kRate));
    HANDLE render = nullptr;
    ASSERT_EQ(engine.OpenPin(1, FormatBytes(WaveFormat(2, 16, 16, kRate, WAVE_FORMAT_PCM)), &render),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.StartRender(render, [](uint8_t* data, size_t bytes) { std::memset(data, 0x11, bytes); }),
              DWORD(ERROR_SUCCESS));
    Machine().RunFor(Sim::kSecond);
    // The first second is left out, so start-up does not count.
    uint64_t startPlayed = engine.GetCounters().bytesRendered;
    // Ten virtual minutes; one in the deterministic rerun, which runs one thread at a time.
    const uint64_t seconds = Sim::DefaultSchedule() == Sim::Schedule::Deterministic ? 60 : 600;
    Machine().RunFor(seconds * Sim::kSecond);
    Sim::AudioEngineClient::Counters counters = engine.GetCounters();
    engine.StopStreaming();
    engine.ClosePin(render);
    EXPECT_EQ(counters.backwards, 0u);
    EXPECT_EQ(counters.underruns, 0u);
    // At least 90 periods for each virtual second.
    EXPECT_GT(counters.periods, seconds * 90);
    // The bytes the position moved by follow the device's clock (80 ppm fast), not the bus's.
    double frames = double(counters.bytesRendered - startPlayed) / 4;
    double expected = double(kRate) * seconds * (1 + 80e-6);
    // Over 600 s the device clock gives 28,802,304 frames, 2304 more than the bus clock's
    // 28,800,000, and the tolerance is 960 frames.
    EXPECT_NEAR(frames, expected, kRate * 0.02) << "bus clock would give " << double(kRate) * seconds;
}

TEST_F(WaveEndToEndTest, AUnitPulledOutWhileTheClientStreamsEndsItsPins)
{
    Sim::AudioEngineClient& engine = Open(Name(0, kRate));
    HANDLE render = nullptr;
    HANDLE capture = nullptr;
    ASSERT_EQ(engine.OpenPin(1, FormatBytes(WaveFormat(2, 32, 24, kRate)), &render), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.OpenPin(2, FormatBytes(WaveFormat(2, 32, 24, kRate)), &capture), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.StartRender(render, [](uint8_t* data, size_t bytes) { std::memset(data, 0x22, bytes); }),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(engine.StartCapture(capture), DWORD(ERROR_SUCCESS));
    Machine().RunFor(200 * kMs);
    // The unit is pulled while both pins run, and the client's pin handles stay open past it.
    UnplugUnit(*unit);
    // Virtual time passes with the unit gone and the streams still started; only then does the
    // client stop and close its pins.
    Machine().RunFor(200 * kMs);
    engine.StopStreaming();
    engine.ClosePin(render);
    engine.ClosePin(capture);
    client.reset();
    Machine().RunFor(10 * kMs);
    // The fixture's end checks that no pool and no thread of the unit is left.
}

} // namespace
} // namespace SysTest
