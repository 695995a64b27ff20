// The demonstration's wave step: a tone through one of a unit's wave filters, as Windows' audio
// engine plays it, with the positions the pin reports and what the device's outputs played.
#pragma once

#include "Sim/Demo/DemoMachine.h"

namespace Demo {

// Lists unit `index`'s wave filters, plays a 1 kHz tone through the first duplex filter's
// render pin for a second, prints the pin's positions as the client polls them and the level
// the device's outputs played, and checks that the client never ran dry.
void PlayToneThroughWaveFilter(DemoMachine& machine, size_t index, ULONG rate);

} // namespace Demo
