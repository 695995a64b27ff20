// A stand-in USB bus driver: units plugged into it get a physical device object with an 18-byte
// device descriptor, an optional driver key, and a bus that answers the host-controller name
// request (IRP_MJ_INTERNAL_DEVICE_CONTROL) as each unit's options say, at once or after a delay
// in virtual time. It stands in until the simulated USB stack does this.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"

#include <string>
#include <vector>

namespace Sim {

// What the bus answers for the host-controller name request of one unit.
struct HostNameReply
{
    NTSTATUS status = STATUS_SUCCESS;
    // The length the reply's first 32-bit value reports; the name bytes follow.
    ULONG reportedBytes = 0;
    std::vector<UCHAR> nameBytes;
    // Completes the request this long after it arrived (virtual time), 0: at once.
    ULONG delayMs = 0;
};

struct FakeUsbUnitOptions
{
    bool highSpeed = true;
    USHORT bcdDevice = 0x0105;
    bool hasDescriptor = true;
    HostNameReply hostName;
    // The driver key that IoOpenDeviceRegistryKey gives the unit (a registry path); empty: none.
    std::string driverKeyPath;
};

// One unit on the bus.
struct FakeUsbUnit
{
    FakeUsbUnitOptions options;
    PDEVICE_OBJECT pdo = nullptr;
    UCHAR descriptor[18] = {};
    // Host-name requests the bus holds for this unit.
    volatile LONG inFlight = 0;
    volatile LONG maxInFlight = 0;
};

// The most host-name requests the bus ever held at once, for one unit and over all units.
struct BusConcurrency
{
    LONG unitMax;
    LONG allMax;
};

class FakeUsbBus
{
public:
    // Loads the bus driver ("\Driver\TestUsbBus") on the current machine.
    NTSTATUS Load();
    // Unloads it; every unit must have been unplugged.
    void Unload();
    bool Loaded() const { return driver_ != nullptr; }

    // Creates the unit's physical device object with its descriptor and driver key.
    NTSTATUS Plug(FakeUsbUnit& unit);
    // Deletes the unit's physical device object.
    void Unplug(FakeUsbUnit& unit);

    static BusConcurrency HostNameConcurrency(const FakeUsbUnit& unit);
    // Forgets the most requests seen at once over all units.
    static void ResetHostNameConcurrency();

private:
    PDRIVER_OBJECT driver_ = nullptr;
};

} // namespace Sim
