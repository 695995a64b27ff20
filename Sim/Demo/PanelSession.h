// The demonstration's panel session: the control panel program on its own machine, started with
// no unit, a unit plugged, a few controls changed, a second unit chosen, the About box opened,
// the ASIO driver's panel command, the units pulled; a screenshot of each step.
#pragma once

#include "Sim/Core/Machine.h"

#include <string>

namespace Demo {

// Runs the session; the screenshots go to `pictures` (demo-panel-*.png).
void RunPanelSession(Sim::ClockMode clockMode, const std::string& pictures);

} // namespace Demo
