// The machine side of the panel's tests, kept out of the panel's translation units (the kernel's
// headers and the user-mode COM headers do not mix): a machine that runs the kernel driver
// through Plug and Play, with TALO-STATION units plugged, pulled and changed at the unit.
#pragma once

#include "Sim/Device/ParameterMemory.h"

#include <memory>

namespace Sim {
class Process;
class Machine;
} // namespace Sim

namespace PanelTest {

class PanelMachine
{
public:
    PanelMachine();
    ~PanelMachine();

    void Start();
    void Finish();

    // Plugs a unit whose cable 1 reaches a parameter memory; answers its handle (0, 1, ...
    // in plugging order).
    int Plug();
    // Surprise removal.
    void Unplug(int unit);
    // The unit's parameter memory (the simulated front panel).
    Sim::ParameterMemory& Memory(int unit);
    // Status bytes 6 and 7 of the unit's status reports.
    void ExternalClock(int unit, bool external, bool locked);
    // A sine of `level` (24-bit peak; 0: silence) on one input of the unit's analog side.
    void InputSine(int unit, unsigned input, double frequency, int32_t level);
    // Every input silent (each counts at birth).
    void SilenceInputs(int unit);
    // The level reports measured on the unit's signal again, after levels a test set.
    void LevelsFromSignal(int unit);
    // The alternate the driver selected on the unit's MIDI interface (interface 2).
    int MidiAlternate(int unit);

    Sim::Process& Process64();
    Sim::Machine& Machine();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace PanelTest
