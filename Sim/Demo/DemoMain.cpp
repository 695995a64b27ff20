// The demonstration: the simulated machine boots, two units are plugged in and the driver
// loaded through Plug and Play, a user process reads each unit through its control device, the
// control panel sets a unit's rate and the device confirms it, an ASIO host streams through both
// units, the machine sleeps and wakes, one
// unit is pulled out, the other removed, the driver unloads and the machine shuts down with
// nothing left. Then the control panel program runs a short session on a machine of its own
// (PanelSession.cpp), with a screenshot of each step.
//
// Usage: demo [--fast | --real-time] [--seed N] [--pictures DIR]
#include "Sim/Demo/AsioView.h"
#include "Sim/Demo/ClockView.h"
#include "Sim/Demo/DemoLog.h"
#include "Sim/Demo/DemoMachine.h"
#include "Sim/Demo/MidiView.h"
#include "Sim/Demo/PanelSession.h"
#include "Sim/Demo/WaveView.h"
#include "Sim/Demo/UnitView.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kErrorFileNotFound = 2; // ERROR_FILE_NOT_FOUND

void Usage()
{
    std::fprintf(stderr, "usage: demo [--fast | --real-time] [--seed N] [--pictures DIR]\n"
                         "  --fast          virtual time jumps ahead whenever the machine waits (default)\n"
                         "  --real-time     virtual time follows the wall clock\n"
                         "  --seed N        with --fast: run one thread at a time in the order seed N picks\n"
                         "  --pictures DIR  where the panel session's screenshots go (demo-pictures)\n");
}

bool ParseArguments(int argc, char** argv, Demo::DemoOptions& options, std::string& pictures)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--fast") {
            options.clockMode = Sim::ClockMode::Fast;
        } else if (argument == "--real-time") {
            options.clockMode = Sim::ClockMode::RealTime;
        } else if (argument == "--seed" && i + 1 < argc) {
            char* end = nullptr;
            options.seed = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0') {
                return false;
            }
            options.seeded = true;
        } else if (argument == "--pictures" && i + 1 < argc) {
            pictures = argv[++i];
        } else {
            return false;
        }
    }
    // The real-time clock always runs the processors in parallel: a seed has nothing to pick.
    return !(options.seeded && options.clockMode == Sim::ClockMode::RealTime);
}

// Reads unit `number` from the user process, prints it and checks what every unit answers.
Demo::UnitView ShowUnit(Demo::DemoMachine& machine, unsigned number)
{
    Demo::UnitView view = Demo::ReadUnitView(machine.UserProcess(), number);
    Demo::PrintUnitView(view);
    Demo::Check(view.opened, "the unit's control device opens by its link");
    Demo::Check(view.bcdDevice == 0x0105, "bcdDevice 0x0105");
    Demo::Check(view.highSpeed, "the unit runs at high speed");
    Demo::Check(view.hostName == "\\Device\\USBFDO-0", "the host controller's name");
    return view;
}

void ShowGone(Demo::DemoMachine& machine, unsigned number)
{
    Demo::UnitView view = Demo::ReadUnitView(machine.UserProcess(), number);
    Demo::PrintUnitView(view);
    Demo::Check(!view.opened && view.openError == kErrorFileNotFound, "the removed unit's link is gone");
}

} // namespace

int main(int argc, char** argv)
{
    Demo::DemoOptions options;
    std::string pictures = "demo-pictures";
    if (!ParseArguments(argc, argv, options, pictures)) {
        Usage();
        return 2;
    }
    std::printf("demonstration: %s clock%s\n",
                options.clockMode == Sim::ClockMode::Fast ? "fast" : "real-time",
                options.seeded ? (", seed " + std::to_string(options.seed)).c_str() : "");

    Demo::DemoMachine machine(options);
    Demo::Step("machine booted: one USB host controller, the driver registered for the unit");

    Demo::Step("plug in unit A");
    size_t unitA = machine.Plug();
    Demo::Check(machine.DriverLoaded(), "the driver is loaded with the first unit");
    Demo::Detail("driver loaded, unit A %s", machine.StateName(unitA));
    Demo::Step("plug in unit B");
    size_t unitB = machine.Plug();
    Demo::Detail("unit B %s", machine.StateName(unitB));
    machine.Pass(200);

    Demo::Step("what the panel sees of unit A");
    ShowUnit(machine, 1);
    Demo::Step("what the panel sees of unit B");
    ShowUnit(machine, 2);
    machine.Pass(200);

    Demo::Step("the panel sets unit A to 48000 Hz through its control device");
    Demo::ClockView clock = Demo::SetAndReadClock(machine.UserProcess(), 1, 48000);
    Demo::PrintClockView(clock, 48000, machine.DeviceRate(unitA));
    Demo::Check(clock.setAccepted, "the rate set is confirmed");
    Demo::Check(clock.currentRate == 48000 && clock.reportedRate == 48000,
                "the unit runs and reports 48000 Hz");
    Demo::Check(machine.DeviceRate(unitA) == 48000, "the device itself runs at 48000 Hz");
    Demo::Step("unit A refuses 22050 Hz, which it does not offer");
    clock = Demo::SetAndReadClock(machine.UserProcess(), 1, 22050);
    Demo::PrintClockView(clock, 22050, machine.DeviceRate(unitA));
    Demo::Check(!clock.setAccepted && clock.currentRate == 48000, "an unsupported rate changes nothing");
    Demo::Step("a MIDI phrase through unit A's MIDI filter and a loopback cable");
    Demo::PlayThroughLoopback(machine, unitA);
    machine.Pass(200);
    Demo::Step("a 1 kHz tone through unit A's first wave filter, as Windows' audio engine plays it");
    Demo::PlayToneThroughWaveFilter(machine, unitA, 48000);
    machine.Pass(200);

    Demo::Step("an ASIO host streams through both units at 44100 Hz");
    clock = Demo::SetAndReadClock(machine.UserProcess(), 1, 44100);
    Demo::Check(clock.setAccepted, "unit A back at 44100 Hz");
    Demo::InstallAsioDriver(machine);
    Demo::RunAsioHost(machine, 5);
    machine.Pass(200);

    Demo::Step("sleep (S3)");
    machine.Sleep();
    machine.Pass(1000);
    Demo::Step("wake (S0)");
    machine.Wake();
    machine.Pass(200);
    Demo::Step("both units answer after the wake");
    ShowUnit(machine, 1);
    ShowUnit(machine, 2);

    Demo::Step("unplug unit A");
    machine.Unplug(unitA);
    Demo::Detail("unit A %s", machine.StateName(unitA));
    machine.Pass(200);
    Demo::Step("unit A is gone, unit B still answers");
    ShowGone(machine, 1);
    ShowUnit(machine, 2);

    Demo::Step("remove unit B");
    machine.Remove(unitB);
    Demo::Detail("unit B %s", machine.StateName(unitB));
    ShowGone(machine, 2);
    Demo::Check(!machine.DriverLoaded(), "the driver is unloaded after its last unit");
    Demo::Detail("driver unloaded");

    Demo::Step("shut down");
    machine.ShutDown();

    Demo::RunPanelSession(options.clockMode, pictures);
    std::printf("demonstration complete\n");
    return 0;
}
