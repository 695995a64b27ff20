// The test harness over the machine with the driver loaded: requests to a unit's control device
// from kernel mode or from simulated 64-bit and 32-bit user processes (CreateFileW and
// DeviceIoControl), their results, and the registry paths the driver's settings live at. Used by
// the driver's tests and the fuzz targets.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/DriverHost/DriverMachine.h"

#include <functional>
#include <string>
#include <vector>

namespace SysTest {

using HostNameReply = Sim::HostNameReply;
using UnitOptions = Sim::FakeUsbUnitOptions;
using TestUnit = Sim::DriverUnit;
using Sim::BusConcurrency;

// Options of a unit at full speed, with the given bcdDevice.
UnitOptions FullSpeedOptions(USHORT bcdDevice = 0x0105);
// Options of a unit whose driver key lies at the given registry path.
UnitOptions DriverKeyOptions(const std::string& driverKeyPath);

struct RequestResult
{
    NTSTATUS status;
    ULONG_PTR information;
};

struct UserResult
{
    BOOL ok;
    DWORD error;
    DWORD bytes;
};

// UTF-16 bytes of a text, without a terminator.
std::vector<UCHAR> Utf16Bytes(const std::u16string& text);

// The most host-name requests the bus held at once, for the unit and over all units.
inline BusConcurrency HostNameConcurrency(TestUnit* unit)
{
    return Sim::FakeUsbBus::HostNameConcurrency(*unit);
}
inline void ResetHostNameConcurrency()
{
    Sim::FakeUsbBus::ResetHostNameConcurrency();
}

class DriverBench : public Sim::DriverMachine
{
public:
    // Sends one request to the unit's control device from kernel mode (no handle).
    RequestResult KernelIoctl(TestUnit* unit, ULONG code, void* buffer, ULONG inputLength, ULONG outputLength,
                              const std::function<void()>& beforeCall = {});
    // Opens "\\.\Vxwm420000n", sends one request and closes the handle, as the panel does.
    // The buffer is copied into and out of the process's user memory.
    static UserResult UserIoctl(Sim::Process& process, ULONG unitNumber, ULONG code, void* buffer,
                                ULONG inputLength, ULONG outputLength);
    // Opens the unit's user-mode path in the current process.
    static HANDLE OpenUnit(ULONG unitNumber);

    // Where the driver keeps its settings, and the installation's product key (registry paths
    // for Platform/Nt/RegistryHost.h).
    static std::string CommonKeyPath();
    static std::string ProductInfoKeyPath();
};

} // namespace SysTest
