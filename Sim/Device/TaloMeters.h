// The TALO-STATION's level meters: what its eight level reports carry, measured on the signal
// its analog side carries. Per report period the unit keeps the peak magnitude of each pre-amp
// input (inputs 1 and 2: the generator plus a loopback cable, as the capture endpoint sends
// them) and of mixer outputs 1 and 2 (what the outputs play, after the output levels); the
// compressors' meters come from each input's peak through the compressor's static curve.
// Readings are linear, 16383 for full scale: the 24-bit peak magnitude >> 9, at most 16383.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Sim/Device/ParameterMemory.h"

#include <array>
#include <cstdint>
#include <functional>

namespace Sim {

// The device's clock as the meters read it: the frames counted before the bus interval now
// running, and the rate it runs at (kernel's lock held).
struct TaloClockReading
{
    uint64_t frame = 0;
    uint32_t rate = 0;
};
using TaloClockSource = std::function<TaloClockReading()>;

// The pre-amp inputs and the mixer outputs the unit meters.
constexpr uint32_t kTaloMeteredInputs = 2;
constexpr uint32_t kTaloMeteredOutputs = 2;

// A 24-bit peak magnitude (0 to 0x800000) as a level reading (0 to 16383).
uint16_t TaloMeterReading(uint32_t peak);

// One channel's compressor as the parameter memory holds it (raw values): on, gate (0 off, else
// gate - 70 dB), threshold - 50 dB, ratio index (1.0, 1.2, 1.5, 2, 2.8, 4, 8, 16, infinite;
// 9 and above 1.0), output gain compGain - 50 dB.
struct TaloCompressor
{
    bool on = false;
    uint32_t gate = 0;
    uint32_t threshold = 30;
    uint32_t ratio = 2;
    uint32_t gain = 37;

    static TaloCompressor Of(const ParamValues& values, uint32_t channel);
};

// What one compressor's meters read for an input peak: its output (after the gate, the curve
// and the output gain, clipped to full scale) and its gain reduction (16383 for none). Off, it
// passes the input unchanged and reduces nothing.
struct TaloCompressorReading
{
    uint16_t output;
    uint16_t reduction;
};
TaloCompressorReading TaloCompressorMeters(uint32_t inputPeak, const TaloCompressor& compressor);

// The peaks of one report period.
struct TaloMeterPeaks
{
    std::array<uint32_t, kTaloMeteredInputs> inputs{};
    std::array<uint32_t, kTaloMeteredOutputs> outputs{};
};

// The eight readings of a level report: pre-amp inputs 1-2, compressor outputs 1-2, mixer
// outputs 1-2, gain reductions 1-2.
MeterLevelSet TaloMeterLevels(const TaloMeterPeaks& peaks, const std::array<TaloCompressor, 2>& compressors);

// The peaks gathered since the last report (kernel's lock held). Off, nothing is gathered and
// the analog side's hooks cost one test.
class TaloMeterSpan
{
public:
    // Metering on: the next report covers the frames from `frame`.
    void Start(uint64_t frame);
    void Stop();
    bool Running() const { return running_; }
    // The first input frame not yet measured.
    uint64_t InputsFrom() const { return inputsFrom_; }
    // The inputs were measured up to `frame` (excluded), with these peaks.
    void AddInputs(uint64_t frame, const std::array<uint32_t, kTaloMeteredInputs>& peaks);
    void AddOutput(uint32_t output, uint32_t peak);
    // The peaks so far; the next period starts empty.
    TaloMeterPeaks Take();

private:
    bool running_ = false;
    uint64_t inputsFrom_ = 0;
    TaloMeterPeaks peaks_;
};

} // namespace Sim
