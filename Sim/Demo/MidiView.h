// The demonstration's MIDI step: a short phrase through a unit's MIDI filter and the loopback
// cable between its MIDI jacks, and what came back.
#pragma once

#include "Sim/Demo/DemoMachine.h"

namespace Demo {

// Plugs the loopback cable into unit `index`, plays the phrase into the MIDI filter's render
// pin, records the capture pin, prints what came back with its time stamps and checks it.
void PlayThroughLoopback(DemoMachine& machine, size_t index);

} // namespace Demo
