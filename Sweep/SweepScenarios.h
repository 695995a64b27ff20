// The scenarios of the low-resources sweep: each drives the kernel driver through one part of
// its life on a machine that loads it through Plug and Play, with the package's own simulated
// clients. A step that fails ends the scenario quietly: under low resources a step may fail, and
// the sweep judges what the driver left, not the step.
#pragma once

#include "Tests/Support/DriverBenchPnp.h"

#include <functional>
#include <string>
#include <vector>

namespace Sweep {

struct Scenario
{
    const char* name;
    const char* what;
    std::function<void(SysTest::PnpDriverBench& bench)> run;
};

const std::vector<Scenario>& Scenarios();
const Scenario* FindScenario(const std::string& name);

// The driver's stored settings: seven values other than the defaults, put in its key before a
// scenario. Afterwards the key must hold them, or the block the settings scenario writes (the
// same with MIDI IN switched): a load that could not read them must not have the driver store
// values it never read.
void SeedStoredSettings();
bool StoredSettingsKept(std::string* why);

// Whether a freshly plugged unit starts and answers at high speed, and goes again cleanly.
bool UnitServes(SysTest::PnpDriverBench& bench, std::string* why);

} // namespace Sweep
