// The TALO-STATION's analog side: what its capture endpoint sends and what becomes of what its
// playback endpoint takes. Each input has a generator (silence, sine, impulse, or a counting
// pattern that names its channel and device frame in every sample); each output plays the
// frames the host sends, in order, from the device's clock; a loopback cable may lead an output
// back to an input, delayed by the converters' latency at the rate and scaled by the output levels
// (the parameter memory's three mixer levels). While metering is on, the unit measures the
// peaks its level reports carry (TaloMeters.h) on the same signals. Bounded records of the frames played and
// sent let a test find an impulse on either side and measure the round trip.
//
// Device frames are counted by the device's own clock (TaloStation::ClockFramesBefore): the
// frames of bus interval n are [ClockFramesBefore(n), ClockFramesBefore(n + 1)).
//
// Samples are 24-bit signed values. On the wire, capture containers are sample << 8 with a
// lowest byte of 0x01 (the host detects arrival by it); playback containers are sample << 8
// with a lowest byte of 0 (a non-zero one is counted).
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Device/TaloMeters.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Sim {

class ParameterMemory;

// The most channels either side carries.
constexpr ULONG kTaloInputs = 6;
constexpr ULONG kTaloOutputs = 4;

// The round trip of the converters at a rate: an output frame played at device frame f is
// heard at the loopback's input at device frame f + this. The converters' filters run on the
// sample clock, and their delay in samples differs with the speed mode and the rate, as a real
// pair's does; the figures make the unit's delay beyond the host's transfers what its driver's
// per-rate extra samples say (docs/device-model.md). Rates the unit does not run take 45.
ULONG TaloLoopbackLatency(ULONG rate);

// A mixer level of 0x200000 is unity (0 dB); 0x7FFFFF is about +12 dB.
constexpr uint32_t kTaloUnityLevel = 0x200000;

// A stream's first output frame plays this many frames after the start of the interval that
// follows its packet's (and after an underrun), so that the host's packet lengths may wander a
// few frames against the clock's; the outputs buffer at most kTaloOutputBuffer frames ahead of
// the clock.
constexpr ULONG kTaloOutputLead = 16;
constexpr ULONG kTaloOutputBuffer = 512;

// The frames each record keeps (the most recent ones).
constexpr ULONG kTaloRecordFrames = 8192;

constexpr int32_t kTaloSampleMax = 0x7FFFFF;
constexpr int32_t kTaloSampleMin = -0x800000;

enum class TaloGenerator
{
    Silence,
    // level x sin(2 pi frequency frame / rate), rounded to the nearest sample, phase 0 at device
    // frame 0 (so it jumps when the rate changes).
    Sine,
    // `level` at device frame `frame`, 0 elsewhere.
    Impulse,
    // TaloCountingSample(input, frame): every sample names its channel and frame.
    Counting,
};

struct TaloGeneratorSettings
{
    TaloGenerator kind = TaloGenerator::Counting;
    double frequency = 1000.0;
    int32_t level = 0x400000;
    uint64_t frame = 0;

    static TaloGeneratorSettings Silence() { return {TaloGenerator::Silence, 0, 0, 0}; }
    static TaloGeneratorSettings Sine(double frequency, int32_t level)
    {
        return {TaloGenerator::Sine, frequency, level, 0};
    }
    static TaloGeneratorSettings Impulse(uint64_t frame, int32_t level)
    {
        return {TaloGenerator::Impulse, 0, level, frame};
    }
    static TaloGeneratorSettings Counting() { return {}; }
};

// The counting pattern: bits 21-23 the channel, bits 0-20 the device frame modulo 2^21, as a
// signed 24-bit sample (channels 4 and 5 are negative). Consecutive frames of a channel differ
// by 1 modulo 2^21, so a lost, repeated or reordered frame shows.
constexpr ULONG kTaloCountingFrameBits = 21;
constexpr uint32_t kTaloCountingFrameMask = (1u << kTaloCountingFrameBits) - 1;
int32_t TaloCountingSample(ULONG channel, uint64_t frame);
ULONG TaloCountingChannel(int32_t sample);
uint32_t TaloCountingFrame(int32_t sample);

// A 24-bit sample from a capture or playback container (the upper three bytes), and back.
int32_t TaloSampleOf(ULONG container);
ULONG TaloCaptureContainer(int32_t sample);
ULONG TaloPlaybackContainer(int32_t sample);

// One frame the outputs played, or the inputs sent: its device frame and its samples (channels
// beyond the stream's count are 0).
struct TaloRecordedFrame
{
    uint64_t frame;
    ULONG channels;
    std::array<int32_t, kTaloInputs> samples;
};

struct TaloPlaybackCounters
{
    uint64_t packets = 0;
    uint64_t frames = 0;
    // Packets whose length was not a whole number of frames (the rest was ignored).
    uint64_t raggedPackets = 0;
    // Samples whose container's lowest byte was not 0.
    uint64_t dirtyContainers = 0;
    // The host fell behind the device's clock: the next frame played later than its turn, and
    // the outputs were silent in between.
    uint64_t underruns = 0;
    // The host ran ahead of the clock by more than the outputs buffer: the packet was dropped.
    uint64_t overruns = 0;
};

// Called for each packet played, under the kernel's lock (it must not call platform routines):
// `frames` frames from device frame `first`, `channels` samples each, interleaved.
using TaloPlaybackTap =
    std::function<void(uint64_t first, ULONG frames, ULONG channels, const int32_t* samples)>;

class TaloAnalog
{
public:
    // `clock`: where the meters read the device's clock (without one they read silence).
    explicit TaloAnalog(TaloClockSource clock = {});
    ~TaloAnalog();
    TaloAnalog(const TaloAnalog&) = delete;
    TaloAnalog& operator=(const TaloAnalog&) = delete;

    // The sample a generator makes on `input` at device frame `frame` at `rate`.
    static int32_t GeneratorSample(const TaloGeneratorSettings& settings, ULONG input, uint64_t frame,
                                   ULONG rate);

    // ---- Test side (each takes the kernel's lock) ----
    // The generator of one input (every input: the counting pattern at birth).
    void SetGenerator(ULONG input, const TaloGeneratorSettings& settings);
    void SetAllGenerators(const TaloGeneratorSettings& settings);
    TaloGeneratorSettings Generator(ULONG input) const;
    // A loopback cable from `output` to `input` (nullopt: none). The input sends its generator's
    // sample plus the cable's, clipped to 24 bits. No cables at birth.
    void SetLoopback(ULONG input, std::optional<ULONG> output);
    // Output k to input k for every output; false: every cable unplugged.
    void SetLoopbackAll(bool connected);
    std::optional<ULONG> Loopback(ULONG input) const;
    // The output levels the loopback carries: level 0 scales outputs 0-1, level 1 outputs 2-3,
    // level 2 all of them after that; each sample x level / 0x200000, rounded down and clipped.
    // kTaloUnityLevel at birth (unity: bit-exact).
    void SetMixerLevels(uint32_t level0, uint32_t level1, uint32_t level2);
    std::array<uint32_t, 3> MixerLevels() const;
    // Takes the mixer levels, the compressors and the metering switch from `memory` now and
    // after every change there, and gives it the level reports measured here (call without
    // the kernel's lock; null: stop following). `memory` must outlive the following.
    void FollowParameterMemory(ParameterMemory* memory);
    // The levels of one report: the peaks since the last one (or since metering started),
    // then a new period. Silence while metering is off.
    MeterLevelSet MeterReport();

    // The played record: the most recent kTaloRecordFrames frames, oldest first.
    std::vector<TaloRecordedFrame> PlayedFrames() const;
    // One played sample, if that frame is still held and was played.
    std::optional<int32_t> PlayedSample(ULONG output, uint64_t frame) const;
    // The sent record: what the capture endpoint sent, the same way.
    std::vector<TaloRecordedFrame> SentFrames() const;
    std::optional<int32_t> SentSample(ULONG input, uint64_t frame) const;
    // The first held frame at or after `from` whose sample's magnitude is at least `threshold`.
    std::optional<uint64_t> FindPlayed(ULONG output, uint64_t from, int32_t threshold) const;
    std::optional<uint64_t> FindSent(ULONG input, uint64_t from, int32_t threshold) const;
    // The device frames from a played impulse on `output` to its arrival on `input` (both at
    // or after `from`); TaloLoopbackLatency(rate) when the cable connects them.
    std::optional<uint64_t> RoundTrip(ULONG output, ULONG input, uint64_t from, int32_t threshold) const;
    TaloPlaybackCounters PlaybackCounters() const;
    // Called for every packet played from now on (empty: none).
    void SetPlaybackTap(TaloPlaybackTap tap);

    // ---- Device side (the kernel's lock held) ----
    // Fills one capture packet: `frames` frames from device frame `first` at `rate`, `channels`
    // containers each.
    void CaptureLocked(uint64_t first, ULONG frames, ULONG channels, ULONG rate, PUCHAR packet);
    // Plays one packet received in the bus interval before the one that starts at device frame
    // `nextIntervalFrame`: its frames follow the previous packet's, or start a stream
    // kTaloOutputLead frames into the next interval.
    void PlaybackLocked(uint64_t nextIntervalFrame, ULONG channels, const UCHAR* packet, ULONG length);
    // The playback stream stopped (alternate 0, another alternate, a rate change): the next
    // packet starts the outputs again.
    void StopPlaybackLocked();
    void SetMixerLevelsLocked(const std::array<uint32_t, 3>& levels);
    // The sample input `input` carries at device frame `frame` at `rate`: its generator's plus
    // the loopback cable's, as the capture endpoint sends it.
    int32_t InputSampleLocked(ULONG input, uint64_t frame, ULONG rate) const;

private:
    struct Record;
    // The meters: the metered inputs up to device frame `to`; the peaks of outputs 1 and 2 in
    // frames just played (a packet of the interval before the one at `nextIntervalFrame`).
    void MeterInputsLocked(uint64_t to, ULONG rate);
    void MeterPlayedLocked(uint64_t first, ULONG frames, ULONG channels, uint64_t nextIntervalFrame);
    void FollowLocked(const ParamValues& values, bool metering);
    void CountingLocked(uint64_t first, ULONG frames, ULONG channels, PUCHAR packet);
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Sim
