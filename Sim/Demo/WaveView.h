// The demonstration's wave step: a tone through one of a unit's wave filters, as Windows' audio
// engine plays it, with the positions the pin reports and what the device's outputs played.
#pragma once

#include "Sim/Demo/DemoMachine.h"

#include <cstdint>
#include <memory>

namespace Demo {

// A 1 kHz tone at -6 dB through unit `index`'s first duplex filter that keeps playing while the
// machine runs: Start lists the unit's wave filters, negotiates the format for the rate, opens
// the render pin and runs it; Stop ends it, prints what the client counted and the level the
// device's outputs played, and checks that the client never ran dry.
class WaveTone
{
public:
    // Where the pin is: the device's offset in the cyclic buffer, the bytes it played since the
    // pin ran and their stream time.
    struct Position
    {
        uint64_t playOffset;
        uint64_t bytesPlayed;
        uint64_t playedMs;
    };

    WaveTone(DemoMachine& machine, size_t index);
    ~WaveTone();
    WaveTone(const WaveTone&) = delete;
    WaveTone& operator=(const WaveTone&) = delete;

    void Start(ULONG rate);
    Position Read();
    void Stop();

private:
    struct State;
    DemoMachine& machine_;
    size_t index_;
    std::unique_ptr<State> state_;
};

// Plays the tone for about a second and prints the pin's positions as the client polls them.
void PlayToneThroughWaveFilter(DemoMachine& machine, size_t index, ULONG rate);

} // namespace Demo
