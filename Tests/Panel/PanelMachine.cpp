#include "PanelMachine.h"

#include "Tests/Support/DriverBenchPnp.h"

#include <vector>

namespace PanelTest {

struct PanelMachine::Impl : public SysTest::PnpDriverBench
{
    std::vector<Sim::PnpDriverUnit*> units;
};

PanelMachine::PanelMachine() : impl_(std::make_unique<Impl>()) {}
PanelMachine::~PanelMachine() = default;

void PanelMachine::Start()
{
    impl_->Start();
}

void PanelMachine::Finish()
{
    impl_->Finish();
}

int PanelMachine::Plug()
{
    Sim::PnpUnitOptions options;
    options.parameterMemory = true;
    impl_->units.push_back(&impl_->StartUnit(options));
    return static_cast<int>(impl_->units.size()) - 1;
}

void PanelMachine::Unplug(int unit)
{
    impl_->UnplugUnit(*impl_->units[unit]);
}

Sim::ParameterMemory& PanelMachine::Memory(int unit)
{
    return *impl_->units[unit]->memory;
}

void PanelMachine::ExternalClock(int unit, bool external, bool locked)
{
    impl_->units[unit]->station->SetExternalClock(external, locked);
}

void PanelMachine::InputSine(int unit, unsigned input, double frequency, int32_t level)
{
    impl_->units[unit]->station->Analog().SetGenerator(
        input, level == 0 ? Sim::TaloGeneratorSettings::Silence()
                          : Sim::TaloGeneratorSettings::Sine(frequency, level));
}

void PanelMachine::SilenceInputs(int unit)
{
    impl_->units[unit]->station->Analog().SetAllGenerators(Sim::TaloGeneratorSettings::Silence());
}

void PanelMachine::LevelsFromSignal(int unit)
{
    Sim::PnpDriverUnit& u = *impl_->units[unit];
    u.station->Analog().FollowParameterMemory(u.memory.get());
}

int PanelMachine::MidiAlternate(int unit)
{
    return impl_->units[unit]->station->SelectedAlternate(2);
}

Sim::Process& PanelMachine::Process64()
{
    return impl_->Process64();
}

Sim::Machine& PanelMachine::Machine()
{
    return impl_->Machine();
}

} // namespace PanelTest
