// A small port class adapter driver for the port class tests, over a stand-in bus driver whose
// physical device answers Plug and Play and power requests. Both record, in order, what they
// see; a fixture loads them on a fresh machine and sends the requests a PnP manager would.
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace PortClsTest {

// The adapter's part of the device extension, after port class's.
struct AdapterExtension
{
    PVOID adapter;
    ULONG marker;
};
constexpr ULONG kAdapterTag = 0x72436350; // "PcCr"

struct Behaviour
{
    NTSTATUS startStatus = STATUS_SUCCESS;      // what the adapter's start routine answers
    bool registerPower = true;                  // whether the start registers power management
    NTSTATUS queryPowerStatus = STATUS_SUCCESS; // the adapter's answer to a query of a device state
};

// The events, in order ("bus:start", "adapter:start(0)", "adapter:power(D3)", ...).
std::vector<std::string>& Events();
Behaviour& Behave();
// Adapter objects alive.
int LiveAdapters();

class PortClsFixture : public ::testing::Test
{
protected:
    PortClsFixture();
    ~PortClsFixture() override;

    // Sends a Plug and Play request to the top of the PDO's stack and waits for it; answers its
    // final status.
    NTSTATUS SendPnp(UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
    NTSTATUS SendPower(UCHAR minor, POWER_STATE_TYPE type, ULONG state);
    // Sends a create (with the file name, when given) or a close to the port class device.
    NTSTATUS SendFileRequest(UCHAR major, const wchar_t* fileName = nullptr);
    // The events since the last call.
    std::vector<std::string> TakeEvents();

    Sim::Machine machine;
    PDRIVER_OBJECT busDriver = nullptr;
    PDRIVER_OBJECT adapterDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr; // the port class device, after AddDevice
};

} // namespace PortClsTest
