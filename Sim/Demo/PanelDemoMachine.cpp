#include "Sim/Demo/PanelDemoMachine.h"

#include "Sim/DriverHost/PnpDriverMachine.h"

#include <vector>

namespace Demo {

struct PanelDemoMachine::Impl : public Sim::PnpDriverMachine
{
    std::vector<Sim::PnpDriverUnit*> units;
    bool finished = false;
};

PanelDemoMachine::PanelDemoMachine(Sim::ClockMode clockMode) : impl_(std::make_unique<Impl>())
{
    Sim::PnpMachineOptions options;
    options.clockMode = clockMode;
    impl_->Start(options);
}

PanelDemoMachine::~PanelDemoMachine()
{
    Finish();
}

int PanelDemoMachine::Plug()
{
    Sim::PnpUnitOptions options;
    options.parameterMemory = true;
    impl_->units.push_back(&impl_->StartUnit(options));
    return static_cast<int>(impl_->units.size()) - 1;
}

void PanelDemoMachine::Unplug(int unit)
{
    impl_->UnplugUnit(*impl_->units.at(static_cast<size_t>(unit)));
}

Sim::ParameterMemory& PanelDemoMachine::Memory(int unit)
{
    return *impl_->units.at(static_cast<size_t>(unit))->memory;
}

Sim::Process& PanelDemoMachine::PanelProcess()
{
    return impl_->Process64();
}

void PanelDemoMachine::Finish()
{
    if (!impl_->finished) {
        impl_->finished = true;
        impl_->Finish();
    }
}

} // namespace Demo
