// The TALO-STATION's analog side: the inputs' generators, the outputs' play position, the
// loopback cables with their latency and levels, and the bounded records of both sides.
#include "Sim/Device/TaloAnalog.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Device/ParameterMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

namespace Sim {

namespace {

constexpr uint64_t kNoFrame = ~uint64_t(0);
constexpr double kPi = 3.14159265358979323846;

int32_t Clip(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, kTaloSampleMin, kTaloSampleMax));
}

// sample x level / 0x200000, rounded down (an arithmetic shift) and clipped.
int32_t Scale(int32_t sample, uint32_t level)
{
    if (level == kTaloUnityLevel) {
        return sample;
    }
    return Clip((static_cast<int64_t>(sample) * level) >> 21);
}

} // namespace

// The unit's extra samples per rate (its delay beyond the host's transfers) less what the model
// spends of them elsewhere: the outputs' lead (kTaloOutputLead) and one microframe of packet
// transport; the converters take the rest.
ULONG TaloLoopbackLatency(ULONG rate)
{
    struct RateLatency
    {
        ULONG rate;
        ULONG frames;
    };
    static constexpr RateLatency kLatencies[] = {
        {32000, 70},   {44100, 73},   {48000, 75},   {88200, 83},   {96000, 84},
        {176400, 101}, {192000, 105}, {352800, 218}, {384000, 226},
    };
    for (const RateLatency& entry : kLatencies) {
        if (entry.rate == rate) {
            return entry.frames;
        }
    }
    return 45;
}

int32_t TaloCountingSample(ULONG channel, uint64_t frame)
{
    // Bits 21-23 the channel, 0-20 the frame, sign-extended from bit 23.
    uint32_t raw =
        ((channel & 7u) << kTaloCountingFrameBits) | static_cast<uint32_t>(frame & kTaloCountingFrameMask);
    return static_cast<int32_t>(raw << 8) >> 8;
}

ULONG TaloCountingChannel(int32_t sample)
{
    return (static_cast<uint32_t>(sample) >> kTaloCountingFrameBits) & 7u;
}

uint32_t TaloCountingFrame(int32_t sample)
{
    return static_cast<uint32_t>(sample) & kTaloCountingFrameMask;
}

int32_t TaloSampleOf(ULONG container)
{
    return static_cast<int32_t>(container) >> 8;
}

ULONG TaloCaptureContainer(int32_t sample)
{
    return (static_cast<ULONG>(sample) << 8) | 0x01;
}

ULONG TaloPlaybackContainer(int32_t sample)
{
    return static_cast<ULONG>(sample) << 8;
}

// The most recent kTaloRecordFrames frames of one side, as runs of consecutive frames (one per
// packet, merged with the run before when it follows on). A run of the counting pattern holds
// no samples (they follow from the frame); any other run keeps its samples in a ring of rows,
// one row per recorded frame in the order recorded. A frame costs a row's stores at most, not a
// slot of a large table, so recording stays cheap at every rate. Frames only move forward: a
// run that starts at or before the last held frame first drops the frames it overlaps.
struct TaloAnalog::Record
{
    struct Run
    {
        uint64_t first;
        uint64_t frames;
        ULONG channels;
        bool counting;
        // The ring row of the first frame (rows are counted since birth).
        uint64_t row;
    };

    std::deque<Run> runs;
    std::vector<int32_t> rows = std::vector<int32_t>(size_t(kTaloRecordFrames) * kTaloInputs);
    uint64_t nextRow = 0;
    uint64_t held = 0;

    int32_t* Row(uint64_t row) { return &rows[size_t(row % kTaloRecordFrames) * kTaloInputs]; }
    const int32_t* Row(uint64_t row) const { return &rows[size_t(row % kTaloRecordFrames) * kTaloInputs]; }

    // Records `frames` frames from `first`; answers the ring row of the first one (for a run
    // that is not counting, whose caller fills rows row .. row + frames - 1).
    uint64_t Append(uint64_t first, uint64_t frames, ULONG channels, bool counting)
    {
        DropFrom(first);
        uint64_t row = nextRow;
        if (!counting) {
            nextRow += frames;
        }
        if (frames > kTaloRecordFrames) {
            // Only the last kTaloRecordFrames of them are held.
            uint64_t skip = frames - kTaloRecordFrames;
            Evict(held);
            runs.push_back({first + skip, kTaloRecordFrames, channels, counting, row + skip});
            held = kTaloRecordFrames;
            return row;
        }
        if (held + frames > kTaloRecordFrames) {
            Evict(held + frames - kTaloRecordFrames);
        }
        held += frames;
        if (!runs.empty()) {
            Run& last = runs.back();
            if (last.first + last.frames == first && last.channels == channels && last.counting == counting &&
                (counting || last.row + last.frames == row)) {
                last.frames += frames;
                return row;
            }
        }
        runs.push_back({first, frames, channels, counting, row});
        return row;
    }
    void DropFrom(uint64_t first)
    {
        while (!runs.empty() && runs.back().first + runs.back().frames > first) {
            Run& last = runs.back();
            uint64_t keep = last.first < first ? first - last.first : 0;
            held -= last.frames - keep;
            if (keep == 0) {
                runs.pop_back();
            } else {
                last.frames = keep;
            }
        }
    }
    void Evict(uint64_t count)
    {
        while (count > 0 && !runs.empty()) {
            Run& oldest = runs.front();
            uint64_t take = std::min(count, oldest.frames);
            oldest.first += take;
            oldest.frames -= take;
            if (!oldest.counting) {
                oldest.row += take;
            }
            held -= take;
            count -= take;
            if (oldest.frames == 0) {
                runs.pop_front();
            }
        }
    }
    const Run* RunOf(uint64_t frame) const
    {
        auto after = std::upper_bound(runs.begin(), runs.end(), frame,
                                      [](uint64_t value, const Run& run) { return value < run.first; });
        if (after == runs.begin()) {
            return nullptr;
        }
        const Run& run = *(after - 1);
        return frame - run.first < run.frames ? &run : nullptr;
    }
    int32_t Sample(const Run& run, uint64_t frame, ULONG channel) const
    {
        if (channel >= run.channels) {
            return 0;
        }
        return run.counting ? TaloCountingSample(channel, frame)
                            : Row(run.row + (frame - run.first))[channel];
    }
    TaloRecordedFrame FrameOf(const Run& run, uint64_t frame) const
    {
        TaloRecordedFrame recorded{frame, run.channels, {}};
        for (ULONG c = 0; c < kTaloInputs; ++c) {
            recorded.samples[c] = Sample(run, frame, c);
        }
        return recorded;
    }
    std::optional<TaloRecordedFrame> Find(uint64_t frame) const
    {
        const Run* run = RunOf(frame);
        return run != nullptr ? std::optional<TaloRecordedFrame>(FrameOf(*run, frame)) : std::nullopt;
    }
    std::vector<TaloRecordedFrame> Held() const
    {
        std::vector<TaloRecordedFrame> frames;
        frames.reserve(held);
        for (const Run& run : runs) {
            for (uint64_t f = 0; f < run.frames; ++f) {
                frames.push_back(FrameOf(run, run.first + f));
            }
        }
        return frames;
    }
    std::optional<uint64_t> FindFrom(ULONG channel, uint64_t from, int32_t threshold) const
    {
        for (const Run& run : runs) {
            if (channel >= run.channels || run.first + run.frames <= from) {
                continue;
            }
            for (uint64_t frame = std::max(from, run.first); frame < run.first + run.frames; ++frame) {
                if (std::abs(static_cast<int64_t>(Sample(run, frame, channel))) >= threshold) {
                    return frame;
                }
            }
        }
        return std::nullopt;
    }
};

struct TaloAnalog::State
{
    std::array<TaloGeneratorSettings, kTaloInputs> generators{};
    std::array<std::optional<ULONG>, kTaloInputs> loopback{};
    std::array<uint32_t, 3> levels{kTaloUnityLevel, kTaloUnityLevel, kTaloUnityLevel};
    Record played;
    Record sent;
    // The device frame the next output frame plays at; kNoFrame: stopped.
    uint64_t outputNext = kNoFrame;
    TaloPlaybackCounters counters;
    TaloPlaybackTap tap;
    std::vector<int32_t> tapSamples;
    ParameterMemory* following = nullptr;
    // The meters: the peaks of the period, the compressors they apply, the device's clock.
    TaloMeterSpan meters;
    std::array<TaloCompressor, 2> compressors{};
    TaloClockSource clock;
};

TaloAnalog::TaloAnalog(TaloClockSource clock) : state_(std::make_unique<State>())
{
    state_->clock = std::move(clock);
}

TaloAnalog::~TaloAnalog()
{
    if (state_->following != nullptr) {
        state_->following->SetChangeObserver({});
        state_->following->SetLevelSource({});
    }
}

int32_t TaloAnalog::GeneratorSample(const TaloGeneratorSettings& settings, ULONG input, uint64_t frame,
                                    ULONG rate)
{
    switch (settings.kind) {
    case TaloGenerator::Silence:
        return 0;
    case TaloGenerator::Sine: {
        if (rate == 0) {
            return 0;
        }
        // The phase from the frame's place in the period, so that it stays exact for long runs.
        double cycles = settings.frequency * static_cast<double>(frame % (uint64_t(rate) * 1000)) / rate;
        double value = settings.level * std::sin(2.0 * kPi * (cycles - std::floor(cycles)));
        return Clip(std::llround(value));
    }
    case TaloGenerator::Impulse:
        return frame == settings.frame ? Clip(settings.level) : 0;
    case TaloGenerator::Counting:
        return TaloCountingSample(input, frame);
    }
    return 0;
}

// ---- Test side ----

void TaloAnalog::SetGenerator(ULONG input, const TaloGeneratorSettings& settings)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    if (input < kTaloInputs) {
        state_->generators[input] = settings;
    }
}

void TaloAnalog::SetAllGenerators(const TaloGeneratorSettings& settings)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    state_->generators.fill(settings);
}

TaloGeneratorSettings TaloAnalog::Generator(ULONG input) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return input < kTaloInputs ? state_->generators[input] : TaloGeneratorSettings::Silence();
}

void TaloAnalog::SetLoopback(ULONG input, std::optional<ULONG> output)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    if (input < kTaloInputs && (!output || *output < kTaloOutputs)) {
        state_->loopback[input] = output;
    }
}

void TaloAnalog::SetLoopbackAll(bool connected)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    for (ULONG input = 0; input < kTaloInputs; ++input) {
        state_->loopback[input] =
            connected && input < kTaloOutputs ? std::optional<ULONG>(input) : std::nullopt;
    }
}

std::optional<ULONG> TaloAnalog::Loopback(ULONG input) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return input < kTaloInputs ? state_->loopback[input] : std::nullopt;
}

void TaloAnalog::SetMixerLevels(uint32_t level0, uint32_t level1, uint32_t level2)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    SetMixerLevelsLocked({level0, level1, level2});
}

std::array<uint32_t, 3> TaloAnalog::MixerLevels() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->levels;
}

void TaloAnalog::FollowParameterMemory(ParameterMemory* memory)
{
    ParameterMemory* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        old = state_->following;
        state_->following = memory;
        if (memory == nullptr) {
            state_->meters.Stop();
        }
    }
    if (old != nullptr && old != memory) {
        old->SetChangeObserver({});
        old->SetLevelSource({});
    }
    if (memory == nullptr) {
        return;
    }
    auto take = [this, memory] {
        ParamValues values = memory->Values();
        bool metering = memory->MeteringOn();
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        FollowLocked(values, metering);
    };
    memory->SetChangeObserver(take);
    memory->SetLevelSource([this] { return MeterReport(); });
    take();
}

std::vector<TaloRecordedFrame> TaloAnalog::PlayedFrames() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->played.Held();
}

std::optional<int32_t> TaloAnalog::PlayedSample(ULONG output, uint64_t frame) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    const Record::Run* run = state_->played.RunOf(frame);
    if (run == nullptr || output >= run->channels) {
        return std::nullopt;
    }
    return state_->played.Sample(*run, frame, output);
}

std::vector<TaloRecordedFrame> TaloAnalog::SentFrames() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->sent.Held();
}

std::optional<int32_t> TaloAnalog::SentSample(ULONG input, uint64_t frame) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    const Record::Run* run = state_->sent.RunOf(frame);
    if (run == nullptr || input >= run->channels) {
        return std::nullopt;
    }
    return state_->sent.Sample(*run, frame, input);
}

std::optional<uint64_t> TaloAnalog::FindPlayed(ULONG output, uint64_t from, int32_t threshold) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->played.FindFrom(output, from, threshold);
}

std::optional<uint64_t> TaloAnalog::FindSent(ULONG input, uint64_t from, int32_t threshold) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->sent.FindFrom(input, from, threshold);
}

std::optional<uint64_t> TaloAnalog::RoundTrip(ULONG output, ULONG input, uint64_t from,
                                              int32_t threshold) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    std::optional<uint64_t> played = state_->played.FindFrom(output, from, threshold);
    if (!played) {
        return std::nullopt;
    }
    std::optional<uint64_t> sent = state_->sent.FindFrom(input, *played, threshold);
    if (!sent) {
        return std::nullopt;
    }
    return *sent - *played;
}

TaloPlaybackCounters TaloAnalog::PlaybackCounters() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->counters;
}

void TaloAnalog::SetPlaybackTap(TaloPlaybackTap tap)
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    state_->tap = std::move(tap);
}

// ---- Device side ----

void TaloAnalog::SetMixerLevelsLocked(const std::array<uint32_t, 3>& levels)
{
    for (size_t i = 0; i < levels.size(); ++i) {
        state_->levels[i] = std::min<uint32_t>(levels[i], 0xFFFFFF);
    }
}

void TaloAnalog::CaptureLocked(uint64_t first, ULONG frames, ULONG channels, ULONG rate, PUCHAR packet)
{
    State& s = *state_;
    channels = std::min(channels, kTaloInputs);
    bool cables = false;
    for (ULONG c = 0; c < channels; ++c) {
        cables = cables || s.loopback[c].has_value();
    }
    bool counting = !cables;
    for (ULONG c = 0; c < channels; ++c) {
        counting = counting && s.generators[c].kind == TaloGenerator::Counting;
    }
    if (counting) {
        CountingLocked(first, frames, channels, packet);
        return;
    }
    ULONG containers[kTaloInputs];
    ULONG latency = TaloLoopbackLatency(rate);
    uint64_t row = s.sent.Append(first, frames, channels, false);
    for (ULONG i = 0; i < frames; ++i) {
        uint64_t frame = first + i;
        // Rows beyond the record's size (a packet larger than it) are not kept.
        int32_t* recorded = frames - i <= kTaloRecordFrames ? s.sent.Row(row + i) : nullptr;
        // The frame the loopback hears now left the outputs the converters' latency ago.
        const Record::Run* heard = cables && frame >= latency ? s.played.RunOf(frame - latency) : nullptr;
        for (ULONG c = 0; c < channels; ++c) {
            const TaloGeneratorSettings& generator = s.generators[c];
            int32_t sample = 0;
            switch (generator.kind) {
            case TaloGenerator::Counting:
                sample = TaloCountingSample(c, frame);
                break;
            case TaloGenerator::Silence:
                break;
            default:
                sample = GeneratorSample(generator, c, frame, rate);
                break;
            }
            const std::optional<ULONG>& cable = s.loopback[c];
            if (heard != nullptr && cable && *cable < heard->channels) {
                int32_t played = s.played.Sample(*heard, frame - latency, *cable);
                int32_t out = Scale(played, s.levels[*cable < 2 ? 0 : 1]);
                sample = Clip(int64_t(sample) + Scale(out, s.levels[2]));
            }
            if (recorded != nullptr) {
                recorded[c] = sample;
            }
            containers[c] = TaloCaptureContainer(sample);
        }
        std::memcpy(packet + size_t(i) * channels * 4, containers, size_t(channels) * 4);
    }
}

namespace {

// Counting containers of `frames` frames from `first`: the channel's bits (and the arrival
// mark) are the same in every frame, so each container is that constant or'ed with the frame.
template <ULONG kChannels> void CountingFrames(uint64_t first, ULONG frames, ULONG channels, PUCHAR packet)
{
    ULONG count = kChannels != 0 ? kChannels : channels;
    ULONG fixed[kTaloInputs];
    for (ULONG c = 0; c < count; ++c) {
        fixed[c] = (c << kTaloCountingFrameBits << 8) | 0x01;
    }
    for (ULONG i = 0; i < frames; ++i) {
        ULONG low = static_cast<ULONG>((first + i) & kTaloCountingFrameMask) << 8;
        PUCHAR out = packet + size_t(i) * count * 4;
        for (ULONG c = 0; c < count; ++c) {
            ULONG container = fixed[c] | low;
            std::memcpy(out + c * 4, &container, 4);
        }
    }
}

// The samples of `frames` played frames into the record's rows from `row` (the rows of the
// last kTaloRecordFrames frames only); answers how many containers had a lowest byte set.
template <ULONG kChannels, typename Rows>
uint64_t PlayFrames(const UCHAR* packet, ULONG frames, ULONG channels, Rows& record, uint64_t row)
{
    ULONG count = kChannels != 0 ? kChannels : channels;
    ULONG skip = frames > kTaloRecordFrames ? frames - kTaloRecordFrames : 0;
    uint64_t dirty = 0;
    for (ULONG i = 0; i < frames; ++i) {
        const UCHAR* in = packet + size_t(i) * count * 4;
        int32_t* recorded = i >= skip ? record.Row(row + i) : nullptr;
        int32_t samples[kTaloOutputs];
        for (ULONG c = 0; c < count; ++c) {
            ULONG container;
            std::memcpy(&container, in + c * 4, 4);
            dirty += (container & 0xFF) != 0 ? 1 : 0;
            samples[c] = TaloSampleOf(container);
        }
        if (recorded != nullptr) {
            std::memcpy(recorded, samples, size_t(count) * 4);
        }
    }
    return dirty;
}

} // namespace

// The common case on its own: every input counting, no cable. The record keeps the run alone.
void TaloAnalog::CountingLocked(uint64_t first, ULONG frames, ULONG channels, PUCHAR packet)
{
    state_->sent.Append(first, frames, channels, true);
    // The counting sample << 8 with the arrival mark: bits 29-31 the channel, 8-28 the frame.
    switch (channels) {
    case 6:
        CountingFrames<6>(first, frames, channels, packet);
        break;
    case 2:
        CountingFrames<2>(first, frames, channels, packet);
        break;
    default:
        CountingFrames<0>(first, frames, channels, packet);
        break;
    }
}

void TaloAnalog::PlaybackLocked(uint64_t nextIntervalFrame, ULONG channels, const UCHAR* packet, ULONG length)
{
    State& s = *state_;
    channels = std::min(channels, kTaloOutputs);
    if (channels == 0 || length == 0) {
        return;
    }
    ULONG stride = channels * 4;
    ULONG frames = length / stride;
    s.counters.packets++;
    if (length % stride != 0) {
        s.counters.raggedPackets++;
    }
    if (frames == 0) {
        return;
    }
    // The packet's frames cannot play before the next interval starts; a stream that starts,
    // or a host that fell behind, plays from there plus the lead.
    uint64_t earliest = nextIntervalFrame;
    if (s.outputNext == kNoFrame) {
        s.outputNext = earliest + kTaloOutputLead;
    } else if (s.outputNext < earliest) {
        s.counters.underruns++;
        s.outputNext = earliest + kTaloOutputLead;
    } else if (s.outputNext > earliest + kTaloOutputBuffer) {
        s.counters.overruns++; // the buffer is full: the packet is lost
        return;
    }
    uint64_t first = s.outputNext;
    bool tapped = static_cast<bool>(s.tap);
    if (tapped) {
        s.tapSamples.resize(size_t(frames) * channels);
    }
    uint64_t row = s.played.Append(first, frames, channels, false);
    uint64_t dirty = 0;
    switch (channels) {
    case 4:
        dirty = PlayFrames<4>(packet, frames, channels, s.played, row);
        break;
    case 2:
        dirty = PlayFrames<2>(packet, frames, channels, s.played, row);
        break;
    default:
        dirty = PlayFrames<0>(packet, frames, channels, s.played, row);
        break;
    }
    if (tapped) {
        for (ULONG i = 0; i < frames; ++i) {
            for (ULONG c = 0; c < channels; ++c) {
                ULONG container;
                std::memcpy(&container, packet + (size_t(i) * channels + c) * 4, 4);
                s.tapSamples[size_t(i) * channels + c] = TaloSampleOf(container);
            }
        }
    }
    s.counters.dirtyContainers += dirty;
    s.outputNext = first + frames;
    s.counters.frames += frames;
    if (s.meters.Running()) {
        MeterPlayedLocked(first, frames, channels, nextIntervalFrame);
    }
    if (tapped) {
        s.tap(first, frames, channels, s.tapSamples.data());
    }
}

void TaloAnalog::StopPlaybackLocked()
{
    state_->outputNext = kNoFrame;
}

// ---- The meters ----

void TaloAnalog::FollowLocked(const ParamValues& values, bool metering)
{
    State& s = *state_;
    SetMixerLevelsLocked({values[static_cast<size_t>(ParamField::MixerLevel0)],
                          values[static_cast<size_t>(ParamField::MixerLevel1)],
                          values[static_cast<size_t>(ParamField::MixerLevel2)]});
    s.compressors = {TaloCompressor::Of(values, 0), TaloCompressor::Of(values, 1)};
    if (metering && !s.meters.Running()) {
        s.meters.Start(s.clock ? s.clock().frame : 0);
    } else if (!metering && s.meters.Running()) {
        s.meters.Stop();
    }
}

MeterLevelSet TaloAnalog::MeterReport()
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    State& s = *state_;
    if (s.meters.Running() && s.clock) {
        TaloClockReading now = s.clock();
        MeterInputsLocked(now.frame, now.rate);
    }
    return TaloMeterLevels(s.meters.Take(), s.compressors);
}

// As CaptureLocked computes each input's sample.
int32_t TaloAnalog::InputSampleLocked(ULONG input, uint64_t frame, ULONG rate) const
{
    const State& s = *state_;
    if (input >= kTaloInputs) {
        return 0;
    }
    const TaloGeneratorSettings& generator = s.generators[input];
    int32_t sample =
        generator.kind == TaloGenerator::Silence ? 0 : GeneratorSample(generator, input, frame, rate);
    const std::optional<ULONG>& cable = s.loopback[input];
    ULONG latency = TaloLoopbackLatency(rate);
    if (cable && frame >= latency) {
        const std::optional<TaloRecordedFrame> heard = s.played.Find(frame - latency);
        if (heard && *cable < heard->channels) {
            int32_t out = Scale(heard->samples[*cable], s.levels[*cable < 2 ? 0 : 1]);
            sample = Clip(int64_t(sample) + Scale(out, s.levels[2]));
        }
    }
    return sample;
}

// Every frame of the metered inputs from the last one measured; a report long overdue measures
// its last second only.
void TaloAnalog::MeterInputsLocked(uint64_t to, ULONG rate)
{
    State& s = *state_;
    uint64_t from = std::max(s.meters.InputsFrom(), to - std::min<uint64_t>(to, rate));
    if (to <= from) {
        return;
    }
    std::array<uint32_t, kTaloMeteredInputs> peaks{};
    for (ULONG input = 0; input < kTaloMeteredInputs; ++input) {
        if (s.generators[input].kind == TaloGenerator::Silence && !s.loopback[input]) {
            continue;
        }
        uint32_t peak = 0;
        for (uint64_t frame = from; frame < to; ++frame) {
            int64_t sample = InputSampleLocked(input, frame, rate);
            peak = std::max(peak, static_cast<uint32_t>(sample < 0 ? -sample : sample));
        }
        peaks[input] = peak;
    }
    s.meters.AddInputs(to, peaks);
}

// Outputs 1 and 2 as they leave the unit (after the levels, which keep the order of samples,
// so the highest and lowest sample give the peak). A cable into a metered input reads the
// played record, so the inputs are measured here too, before the record moves on: up to the
// packet's own interval (the bus may hand over several intervals' packets at once, and the
// cable's later frames are not played yet).
void TaloAnalog::MeterPlayedLocked(uint64_t first, ULONG frames, ULONG channels, uint64_t nextIntervalFrame)
{
    State& s = *state_;
    for (ULONG c = 0; c < std::min(channels, kTaloMeteredOutputs); ++c) {
        int32_t high = 0;
        int32_t low = 0;
        for (uint64_t frame = first; frame < first + frames; ++frame) {
            const Record::Run* run = s.played.RunOf(frame);
            int32_t sample = run != nullptr ? s.played.Sample(*run, frame, c) : 0;
            high = std::max(high, sample);
            low = std::min(low, sample);
        }
        int64_t top = Scale(Scale(high, s.levels[0]), s.levels[2]);
        int64_t bottom = Scale(Scale(low, s.levels[0]), s.levels[2]);
        s.meters.AddOutput(c, static_cast<uint32_t>(std::max(top, -bottom)));
    }
    bool cabled = false;
    for (ULONG input = 0; input < kTaloMeteredInputs; ++input) {
        cabled = cabled || s.loopback[input].has_value();
    }
    if (cabled && s.clock) {
        MeterInputsLocked(nextIntervalFrame, s.clock().rate);
    }
}

} // namespace Sim
