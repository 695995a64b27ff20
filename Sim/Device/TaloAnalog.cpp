// The TALO-STATION's analog side: the inputs' generators, the outputs' play position, the
// loopback cables with their latency and levels, and the bounded records of both sides.
#include "Sim/Device/TaloAnalog.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Device/ParameterMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The most recent kTaloRecordFrames frames of one side, each in the slot of its frame number.
struct TaloAnalog::Record
{
    std::vector<TaloRecordedFrame> slots =
        std::vector<TaloRecordedFrame>(kTaloRecordFrames, {kNoFrame, 0, {}});

    TaloRecordedFrame& Slot(uint64_t frame) { return slots[frame % kTaloRecordFrames]; }
    const TaloRecordedFrame* Find(uint64_t frame) const
    {
        const TaloRecordedFrame& slot = slots[frame % kTaloRecordFrames];
        return slot.frame == frame ? &slot : nullptr;
    }
    std::vector<TaloRecordedFrame> Held() const
    {
        std::vector<TaloRecordedFrame> held;
        for (const TaloRecordedFrame& slot : slots) {
            if (slot.frame != kNoFrame) {
                held.push_back(slot);
            }
        }
        std::sort(held.begin(), held.end(),
                  [](const TaloRecordedFrame& a, const TaloRecordedFrame& b) { return a.frame < b.frame; });
        return held;
    }
    std::optional<uint64_t> FindFrom(ULONG channel, uint64_t from, int32_t threshold) const
    {
        std::optional<uint64_t> found;
        for (const TaloRecordedFrame& slot : slots) {
            if (slot.frame == kNoFrame || slot.frame < from || channel >= slot.channels ||
                std::abs(static_cast<int64_t>(slot.samples[channel])) < threshold) {
                continue;
            }
            if (!found || slot.frame < *found) {
                found = slot.frame;
            }
        }
        return found;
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
};

TaloAnalog::TaloAnalog() : state_(std::make_unique<State>()) {}

TaloAnalog::~TaloAnalog()
{
    if (state_->following != nullptr) {
        state_->following->SetChangeObserver({});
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
    }
    if (old != nullptr && old != memory) {
        old->SetChangeObserver({});
    }
    if (memory == nullptr) {
        return;
    }
    auto take = [this, memory] {
        std::array<uint32_t, 3> levels{memory->Value(ParamField::MixerLevel0),
                                       memory->Value(ParamField::MixerLevel1),
                                       memory->Value(ParamField::MixerLevel2)};
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        SetMixerLevelsLocked(levels);
    };
    memory->SetChangeObserver(take);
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
    const TaloRecordedFrame* found = state_->played.Find(frame);
    if (found == nullptr || output >= found->channels) {
        return std::nullopt;
    }
    return found->samples[output];
}

std::vector<TaloRecordedFrame> TaloAnalog::SentFrames() const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    return state_->sent.Held();
}

std::optional<int32_t> TaloAnalog::SentSample(ULONG input, uint64_t frame) const
{
    std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
    const TaloRecordedFrame* found = state_->sent.Find(frame);
    if (found == nullptr || input >= found->channels) {
        return std::nullopt;
    }
    return found->samples[input];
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
    for (ULONG i = 0; i < frames; ++i) {
        uint64_t frame = first + i;
        TaloRecordedFrame& record = s.sent.Slot(frame);
        record.frame = frame;
        record.channels = channels;
        record.samples.fill(0);
        // The frame the loopback hears now left the outputs the converters' latency ago.
        const TaloRecordedFrame* heard =
            cables && frame >= latency ? s.played.Find(frame - latency) : nullptr;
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
                int32_t out = Scale(heard->samples[*cable], s.levels[*cable < 2 ? 0 : 1]);
                sample = Clip(int64_t(sample) + Scale(out, s.levels[2]));
            }
            record.samples[c] = sample;
            containers[c] = TaloCaptureContainer(sample);
        }
        std::memcpy(packet + size_t(i) * channels * 4, containers, size_t(channels) * 4);
    }
}

// The common case on its own: every input counting, no cable.
void TaloAnalog::CountingLocked(uint64_t first, ULONG frames, ULONG channels, PUCHAR packet)
{
    TaloRecordedFrame* slots = state_->sent.slots.data();
    for (ULONG i = 0; i < frames; ++i) {
        uint64_t frame = first + i;
        TaloRecordedFrame& record = slots[frame % kTaloRecordFrames];
        record.frame = frame;
        record.channels = channels;
        int32_t* row = record.samples.data();
        uint32_t low = static_cast<uint32_t>(frame & kTaloCountingFrameMask);
        PUCHAR out = packet + size_t(i) * channels * 4;
        for (ULONG c = 0; c < channels; ++c) {
            int32_t sample = static_cast<int32_t>(((c << kTaloCountingFrameBits) | low) << 8) >> 8;
            row[c] = sample;
            ULONG container = (static_cast<ULONG>(sample) << 8) | 0x01;
            std::memcpy(out + c * 4, &container, 4);
        }
        for (ULONG c = channels; c < kTaloInputs; ++c) {
            row[c] = 0;
        }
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
    TaloRecordedFrame* slots = s.played.slots.data();
    uint64_t dirty = 0;
    for (ULONG i = 0; i < frames; ++i) {
        TaloRecordedFrame& record = slots[(first + i) % kTaloRecordFrames];
        record.frame = first + i;
        record.channels = channels;
        int32_t* row = record.samples.data();
        const UCHAR* in = packet + size_t(i) * stride;
        for (ULONG c = 0; c < channels; ++c) {
            ULONG container;
            std::memcpy(&container, in + c * 4, 4);
            dirty += (container & 0xFF) != 0 ? 1 : 0;
            row[c] = TaloSampleOf(container);
        }
        for (ULONG c = channels; c < kTaloInputs; ++c) {
            row[c] = 0;
        }
        if (tapped) {
            std::memcpy(&s.tapSamples[size_t(i) * channels], row, size_t(channels) * 4);
        }
    }
    s.counters.dirtyContainers += dirty;
    s.outputNext = first + frames;
    s.counters.frames += frames;
    if (tapped) {
        s.tap(first, frames, channels, s.tapSamples.data());
    }
}

void TaloAnalog::StopPlaybackLocked()
{
    state_->outputNext = kNoFrame;
}

} // namespace Sim
