// The test harness over the machine that loads the driver through Plug and Play: the same
// requests from the simulated 64-bit and 32-bit processes as the driver bench, and the checks
// that nothing is left once every unit is gone and the driver unloaded.
#pragma once

#include "Platform/Nt/ExHost.h"
#include "Sim/Core/Kernel.h"
#include "Sim/DriverHost/PnpDriverMachine.h"
#include "Tests/Support/DriverBench.h"

#include <map>
#include <string>
#include <vector>

namespace SysTest {

class PnpDriverBench : public Sim::PnpDriverMachine
{
public:
    static UserResult UserIoctl(Sim::Process& process, ULONG unitNumber, ULONG code, void* buffer,
                                ULONG inputLength, ULONG outputLength)
    {
        return DriverBench::UserIoctl(process, unitNumber, code, buffer, inputLength, outputLength);
    }

    // A 4-byte value read through the unit's control device from `process`; ok false when the
    // request failed.
    static UserResult ReadValue(Sim::Process& process, ULONG unitNumber, ULONG code, ULONG* value)
    {
        *value = 0xAAAAAAAA;
        return UserIoctl(process, unitNumber, code, value, 4, 4);
    }

    // Opens the unit's user-mode path in the given process.
    static HANDLE OpenUnit(Sim::Process& process, ULONG unitNumber)
    {
        Sim::ProcessScope scope(process);
        return DriverBench::OpenUnit(unitNumber);
    }
    static void CloseUnit(Sim::Process& process, HANDLE handle)
    {
        Sim::ProcessScope scope(process);
        CloseHandle(handle);
    }

    // Outstanding pool allocations per tag, without the quarantine of freed IRPs ("IrpF"),
    // which the machine empties at shutdown.
    static std::map<std::string, ULONG> PoolCounts()
    {
        std::map<std::string, ULONG> counts;
        for (const auto& [tag, usage] : Platform::PoolOutstanding()) {
            if (tag != "IrpF" && usage.allocations != 0) {
                counts[tag] = usage.allocations;
            }
        }
        return counts;
    }

    // The driver's own outstanding allocations per tag.
    static std::map<std::string, ULONG> DriverPoolCounts()
    {
        std::map<std::string, ULONG> counts;
        for (const auto& [tag, usage] : PoolCounts()) {
            if (tag.rfind("Vx", 0) == 0) {
                counts[tag] = usage;
            }
        }
        return counts;
    }

    // Every simulated thread but the test's own has ended.
    std::vector<std::string> LiveThreads()
    {
        Sim::Kernel& kernel = Machine().GetKernel();
        kernel.WaitForThreadsToEnd(Sim::kSecond);
        return kernel.LiveThreadNames();
    }
};

} // namespace SysTest
