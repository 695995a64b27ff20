// A unit's clock as the control panel sets and reads it through the control device, from a
// user process.
#pragma once

#include "Sim/Core/Process.h"

#include <cstdint>

namespace Demo {

struct ClockView
{
    bool setAccepted = false;
    uint32_t currentRate = 0;
    uint32_t reportedRate = 0;
    uint8_t statusByte6 = 0;
    uint8_t statusByte7 = 0;
    uint32_t streamsActive = 0;
};

// Sets unit `number`'s rate (IOCTL_CLOCK_SET_RATE), then reads the rates and the status block.
ClockView SetAndReadClock(Sim::Process& process, unsigned number, uint32_t rate);
void PrintClockView(const ClockView& view, uint32_t asked, uint32_t deviceRate);

} // namespace Demo
