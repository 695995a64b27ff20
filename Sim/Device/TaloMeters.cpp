// The unit's level meters: readings from peaks, the compressors' static curve, and the peaks of
// one report period.
#include "Sim/Device/TaloMeters.h"

#include <algorithm>
#include <cmath>

namespace Sim {

namespace {

constexpr double kFullScale = 0x800000;
constexpr uint32_t kLargestSample = 0x7FFFFF;
// The compressor's ratios by raw value; 0 stands for an infinite ratio.
constexpr double kRatios[] = {1.0, 1.2, 1.5, 2.0, 2.8, 4.0, 8.0, 16.0, 0.0};

} // namespace

uint16_t TaloMeterReading(uint32_t peak)
{
    return static_cast<uint16_t>(std::min<uint32_t>(peak >> 9, ParameterMemory::kMaxLevel));
}

TaloCompressor TaloCompressor::Of(const ParamValues& values, uint32_t channel)
{
    auto value = [&values, channel](ParamField first) {
        return values[static_cast<size_t>(first) + (channel & 1)];
    };
    TaloCompressor c;
    c.on = value(ParamField::CompOn0) != 0;
    c.gate = value(ParamField::Gate0);
    c.threshold = value(ParamField::Threshold0);
    c.ratio = value(ParamField::Ratio0);
    c.gain = value(ParamField::CompGain0);
    return c;
}

// The static curve on the period's peak (the model has no attack or release): above the
// threshold the level rises 1/ratio dB per dB; the output gain follows; below an open gate's
// level the output is silent. The reduction is what the curve takes off, before the gain.
TaloCompressorReading TaloCompressorMeters(uint32_t inputPeak, const TaloCompressor& compressor)
{
    if (!compressor.on) {
        return {TaloMeterReading(inputPeak), ParameterMemory::kMaxLevel};
    }
    if (inputPeak == 0) {
        return {0, ParameterMemory::kMaxLevel};
    }
    double level = 20.0 * std::log10(inputPeak / kFullScale);
    if (compressor.gate != 0 && level < static_cast<double>(compressor.gate) - 70.0) {
        return {0, ParameterMemory::kMaxLevel};
    }
    double threshold = static_cast<double>(compressor.threshold) - 50.0;
    double ratio = compressor.ratio < std::size(kRatios) ? kRatios[compressor.ratio] : 1.0;
    double curve = level;
    if (level > threshold) {
        curve = ratio == 0.0 ? threshold : threshold + (level - threshold) / ratio;
    }
    double reductionDb = curve - level;
    double gainDb = static_cast<double>(compressor.gain) - 50.0;
    double output = inputPeak * std::pow(10.0, (reductionDb + gainDb) / 20.0);
    uint32_t outputPeak =
        static_cast<uint32_t>(std::llround(std::min(output, static_cast<double>(kLargestSample))));
    long reduction = std::lround(ParameterMemory::kMaxLevel * std::pow(10.0, reductionDb / 20.0));
    return {TaloMeterReading(outputPeak), static_cast<uint16_t>(std::clamp<long>(reduction, 0, 0x3FFF))};
}

MeterLevelSet TaloMeterLevels(const TaloMeterPeaks& peaks, const std::array<TaloCompressor, 2>& compressors)
{
    MeterLevelSet levels{};
    for (uint32_t k = 0; k < 2; ++k) {
        TaloCompressorReading compressed = TaloCompressorMeters(peaks.inputs[k], compressors[k]);
        levels[k] = TaloMeterReading(peaks.inputs[k]);
        levels[2 + k] = compressed.output;
        levels[4 + k] = TaloMeterReading(peaks.outputs[k]);
        levels[6 + k] = compressed.reduction;
    }
    return levels;
}

void TaloMeterSpan::Start(uint64_t frame)
{
    running_ = true;
    inputsFrom_ = frame;
    peaks_ = {};
}

void TaloMeterSpan::Stop()
{
    running_ = false;
    peaks_ = {};
}

void TaloMeterSpan::AddInputs(uint64_t frame, const std::array<uint32_t, kTaloMeteredInputs>& peaks)
{
    inputsFrom_ = std::max(inputsFrom_, frame);
    for (size_t k = 0; k < peaks.size(); ++k) {
        peaks_.inputs[k] = std::max(peaks_.inputs[k], peaks[k]);
    }
}

void TaloMeterSpan::AddOutput(uint32_t output, uint32_t peak)
{
    if (output < kTaloMeteredOutputs) {
        peaks_.outputs[output] = std::max(peaks_.outputs[output], peak);
    }
}

TaloMeterPeaks TaloMeterSpan::Take()
{
    TaloMeterPeaks taken = peaks_;
    peaks_ = {};
    return taken;
}

} // namespace Sim
