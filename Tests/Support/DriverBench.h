// The test harness over the machine that runs the driver through Plug and Play: units started
// as the driver starts them, requests to a unit's control device from kernel mode or from
// simulated 64-bit and 32-bit user processes (CreateFileW and DeviceIoControl), their results,
// and the registry paths the driver's settings live at. Used by the driver's tests and the fuzz
// targets.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/DriverHost/PnpDriverMachine.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SysTest {

// What the host controller answers for a unit's controller-name request.
using HostNameReply = Sim::Usb::ControllerNameReply;

struct UnitOptions
{
    bool highSpeed = true;
    USHORT bcdDevice = 0x0105;
    // false: the driver's copy of the device descriptor is hidden while the unit runs, as if
    // the read had given none.
    bool hasDescriptor = true;
    HostNameReply hostName;
    // The driver key that IoOpenDeviceRegistryKey gives the unit (a registry path); empty: none.
    std::string driverKeyPath;
};

// A started unit with the driver's objects for it.
struct TestUnit
{
    Sim::PnpDriverUnit* pnp = nullptr;
    // Valid until the unit's objects are deleted (after its removal, once every handle is closed).
    AdapterObject* adapter = nullptr;
    PDEVICE_OBJECT controlDevice = nullptr;
    ULONG number = 0; // 1 to 4
    bool stopped = false;
    // The descriptor the bench hid (hasDescriptor false), given back before the removal.
    const UCHAR* hiddenDescriptor = nullptr;
    ULONG hiddenDescriptorLength = 0;
};

// The most host-name requests the controller held at once, for one unit and over all units.
struct BusConcurrency
{
    LONG unitMax;
    LONG allMax;
};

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

class DriverBench : public Sim::PnpDriverMachine
{
public:
    void Start(const Sim::PnpMachineOptions& options = {});
    void Finish();
    void Reboot();

    // Plugs a unit and lets Plug and Play start it. nullptr when the driver left it inert (no
    // unit number free).
    TestUnit* StartUnit(const UnitOptions& options = {});
    // Query-remove and remove; the unit's objects go once every handle is closed.
    void StopUnit(TestUnit* unit);

    // The loaded driver; loads it, when no unit did yet, by plugging a unit the driver keeps
    // inert (a serial number on firmware generation 2), so no unit number or pipe is taken.
    PDRIVER_OBJECT Driver();

    BusConcurrency HostNameConcurrency(TestUnit* unit);
    void ResetHostNameConcurrency();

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

private:
    void GiveBackDescriptors();

    std::vector<std::unique_ptr<TestUnit>> units_;
};

} // namespace SysTest
