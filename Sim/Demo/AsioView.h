// The ASIO part of the demonstration: an ASIO host in a user process finds the registered driver,
// creates it, streams through the plugged units for some virtual seconds and prints what a user
// would check: the driver's name, channels, buffer size, latencies, the measured round trip
// through a loopback cable, and the buffer switches counted and missed.
#pragma once

#include "Sim/Demo/DemoMachine.h"

namespace Demo {

// Installs the driver library on the machine's disk and registers it from the user process.
void InstallAsioDriver(DemoMachine& machine);
// Streams through every plugged unit (in normal mode) for `seconds` of virtual time.
void RunAsioHost(DemoMachine& machine, unsigned seconds);

} // namespace Demo
