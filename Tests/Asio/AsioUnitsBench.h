// The whole machine with the kernel driver and its units, for the ASIO driver object's tests,
// behind a header that keeps the kernel's declarations (its own IUnknown among them) out of the
// tests that include the ASIO interface.
#pragma once

#include "Shared/UnitSettings.h"
#include "Sim/Core/Process.h"

#include <functional>
#include <memory>

namespace AsioDriverTest {

class AsioUnitsBench
{
public:
    AsioUnitsBench();
    ~AsioUnitsBench();

    // Boots the machine with the kernel driver and plugs `units` high-speed units.
    void Start(unsigned units);
    void Finish();

    Sim::Process& Process64();
    Sim::Process& Process32();
    void RunFor(uint64_t duration100ns);

    // Changes every unit's driver settings (read, changed, written) and lets them take effect.
    void ChangeSettings(const std::function<void(UnitSettingsBlock&)>& change);
    // One request from the 64-bit process to unit `number` (1-4); true when it succeeded.
    bool Request(ULONG number, ULONG code, void* record, ULONG bytes);
    // Removes unit `index` (0: the first plugged) as Plug and Play does.
    void StopUnit(unsigned index);

private:
    struct Bench;
    std::unique_ptr<Bench> machine_;
};

} // namespace AsioDriverTest
