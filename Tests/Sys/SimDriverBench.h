// A simulated machine with the driver loaded over a fake USB bus: units whose control devices
// and links exist as the unit's bring-up makes them, driven from simulated 64-bit and 32-bit
// user processes through CreateFileW and DeviceIoControl, or from kernel mode. Used by the
// tests and the fuzz target; a broken set-up ends the process.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"
#include "Sys/sysw10/AdapterObject.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace SysTest {

// What the fake bus answers for the host-controller name request of one unit.
struct HostNameReply
{
    NTSTATUS status = STATUS_SUCCESS;
    // The length the reply's first 32-bit value reports; the name bytes follow.
    ULONG reportedBytes = 0;
    std::vector<UCHAR> nameBytes;
    // Completes the request this long after it arrived (virtual time), 0: at once.
    ULONG delayMs = 0;
};

struct UnitOptions
{
    bool highSpeed = true;
    USHORT bcdDevice = 0x0105;
    bool hasDescriptor = true;
    HostNameReply hostName;
    // The driver key that IoOpenDeviceRegistryKey gives the unit; empty: none.
    std::u16string driverKeyPath;
};

// Options of a unit at full speed, with the given bcdDevice.
UnitOptions FullSpeedOptions(USHORT bcdDevice = 0x0105);
// Options of a unit whose driver key lies at the given path.
UnitOptions DriverKeyOptions(const std::u16string& driverKeyPath);

struct TestUnit;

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

class SimDriverBench
{
public:
    // Boots a machine on a fresh disk directory with both drivers loaded.
    void Start();
    // Stops every unit, unloads the drivers, shuts the machine down and removes the disk.
    void Finish();

    // Shuts the machine down and boots it again from the same disk (the registry survives).
    void Reboot();

    // Brings a unit up as far as the control device goes: configuration binding, control device
    // with the first free number, settings load, high-speed flag, link at high speed, state 1
    // and the start's reference. nullptr when no unit number was free.
    TestUnit* StartUnit(const UnitOptions& options = {});
    // The unit's stop: settings saved, state 5, the start's reference dropped.
    void StopUnit(TestUnit* unit);

    // Sends one request to the unit's control device from kernel mode (no handle).
    RequestResult KernelIoctl(TestUnit* unit, ULONG code, void* buffer, ULONG inputLength,
                              ULONG outputLength);
    // Opens "\\.\Vxwm420000n", sends one request and closes the handle, as the panel does.
    // The buffer is copied into and out of the process's user memory.
    UserResult UserIoctl(Sim::Process& process, ULONG unitNumber, ULONG code, void* buffer, ULONG inputLength,
                         ULONG outputLength);
    // Opens the unit's user-mode path in the current process.
    HANDLE OpenUnit(ULONG unitNumber);

    // Registry helpers (kernel mode).
    static void CreateKeyPath(const std::u16string& path);
    static void SetValue(const std::u16string& keyPath, const std::u16string& name, ULONG type,
                         const void* data, ULONG bytes);
    static void SetDword(const std::u16string& keyPath, const std::u16string& name, ULONG value);
    static bool ReadDword(const std::u16string& keyPath, const std::u16string& name, ULONG* value);
    static std::u16string CommonKeyPath();
    static std::u16string ProductInfoKeyPath();

    Sim::Machine& Machine() { return *machine_; }
    Sim::Process& Process64() { return *process64_; }
    Sim::Process& Process32() { return *process32_; }

    std::filesystem::path disk_;
    std::unique_ptr<Sim::Machine> machine_;
    Sim::Process* process64_ = nullptr;
    Sim::Process* process32_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT bus_ = nullptr;
    std::vector<std::unique_ptr<TestUnit>> units_;

private:
    void Boot();
    void Shutdown();
};

// Ends the process with a message when a set-up step fails.
void BenchCheck(bool condition, const char* what);

// Test hook of the fake bus: the most host-name requests it ever held at once, per unit and
// over all units.
struct BusConcurrency
{
    LONG unitMax;
    LONG allMax;
};
BusConcurrency HostNameConcurrency(TestUnit* unit);
void ResetHostNameConcurrency();

struct TestUnit
{
    UnitOptions options;
    // Valid until the unit's objects are deleted (after its stop, once every handle is closed).
    AdapterObject* adapter = nullptr;
    PDEVICE_OBJECT controlDevice = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    ULONG number = 0; // 1 to 4
    UCHAR descriptor[18] = {};
    bool stopped = false;
    // Host-name requests the fake bus holds for this unit.
    volatile LONG inFlight = 0;
    volatile LONG maxInFlight = 0;
};

} // namespace SysTest
