// The ASIO part of the demonstration: an ASIO host in a user process finds the registered driver,
// creates it, streams through the plugged units for some virtual seconds and prints what a user
// would check: the driver's name, channels, buffer size, latencies, the measured round trip
// through a loopback cable, and the buffer switches counted and missed.
#pragma once

#include "Sim/Demo/DemoMachine.h"

#include <cstdint>
#include <functional>

namespace Demo {

// Installs the driver library on the machine's disk and registers it from the user process.
void InstallAsioDriver(DemoMachine& machine);
// Called every poll interval while the host streams, with the time into the run and the host's
// sample position.
using AsioPoll = std::function<void(unsigned ms, uint64_t samplePosition)>;

// Puts units 1 to `units` in normal mode, then streams through the units the driver takes (it
// expects `units` of them) for `seconds` of virtual time, calling `poll` every `pollMs`.
void RunAsioHost(DemoMachine& machine, unsigned seconds, unsigned units, const AsioPoll& poll = {},
                 unsigned pollMs = 0);

} // namespace Demo
