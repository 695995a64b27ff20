// What a user of the package sees of one unit: its control device opened by its link from a
// simulated user process, and the device-information and settings requests answered through it.
#pragma once

#include "Shared/UnitSettings.h"
#include "Sim/Core/Process.h"

#include <cstdint>
#include <string>

namespace Demo {

struct UnitView
{
    std::string link; // "\\.\Vxwm442000n"
    bool opened = false;
    uint32_t openError = 0; // GetLastError after a failed open
    uint32_t bcdDevice = 0;
    uint32_t version = 0;
    bool highSpeed = false;
    std::string hostName;
    unsigned outputs = 0;
    unsigned inputs = 0;
    UnitSettingsBlock settings = {};
};

// Opens unit `number`'s link in `process`, reads what the panel shows and closes the handle.
// Fails the demonstration when the link opens but a request is refused.
UnitView ReadUnitView(Sim::Process& process, unsigned number);
// Prints the view as detail lines.
void PrintUnitView(const UnitView& view);

} // namespace Demo
