// The machine of the demonstration's panel session, kept out of the panel's translation unit
// (the kernel's headers and the panel's user-mode headers do not mix): the driver through Plug
// and Play, units whose cable 1 reaches their parameter memory, and the panel's 64-bit process.
#pragma once

#include "Sim/Core/Machine.h"
#include "Sim/Device/ParameterMemory.h"

#include <memory>

namespace Sim {
class Process;
}

namespace Demo {

class PanelDemoMachine
{
public:
    explicit PanelDemoMachine(Sim::ClockMode clockMode);
    ~PanelDemoMachine();

    // Plugs a unit; answers its handle (0, 1, ... in plugging order).
    int Plug();
    void Unplug(int unit);
    Sim::ParameterMemory& Memory(int unit);
    Sim::Process& PanelProcess();
    // Tears the units down and shuts the machine down.
    void Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Demo
