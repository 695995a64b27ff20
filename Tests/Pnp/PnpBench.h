// The Plug and Play tests' fixture: a machine with one host controller, the manager, the test
// driver registered for every unit, and units to plug in.
#pragma once

#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Device/TaloStation.h"
#include "Sim/Pnp/PnpManager.h"
#include "Sim/Usb/HostController.h"
#include "Tests/Pnp/PnpTestDriver.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PnpTest {

using Events = std::vector<std::string>;

inline const std::u16string kService = u"PnpTest";

class PnpBench : public ::testing::Test
{
public:
    void SetUp() override { Boot(Sim::MachineOptions{}); }
    void TearDown() override { Shutdown(); }

    void Boot(const Sim::MachineOptions& options)
    {
        ResetDriver();
        machine = std::make_unique<Sim::Machine>(options);
        controller = std::make_unique<Sim::Usb::HostController>();
        manager = std::make_unique<Sim::Pnp::PnpManager>(*controller);
        manager->RegisterDriver(kService, DriverEntry);
    }

    void Shutdown()
    {
        if (!machine) {
            return;
        }
        manager.reset();
        controller.reset();
        stations.clear();
        // The machine verifies at shutdown that the pool holds nothing.
        machine.reset();
    }

    Sim::Pnp::Unit& Plug(const Sim::TaloStationOptions& options = {})
    {
        stations.push_back(std::make_unique<Sim::TaloStation>(options));
        return manager->Plug(*stations.back());
    }

    // Opens unit `number`'s device as a kernel client does; close with ObDereferenceObject.
    PFILE_OBJECT Open(int number, NTSTATUS* status = nullptr)
    {
        std::u16string name = DeviceName(number);
        UNICODE_STRING unicode;
        RtlInitUnicodeString(&unicode, reinterpret_cast<PCWSTR>(name.c_str()));
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS result = IoGetDeviceObjectPointer(&unicode, FILE_READ_DATA, &file, &device);
        if (status != nullptr) {
            *status = result;
        }
        return NT_SUCCESS(result) ? file : nullptr;
    }

    // Outstanding pool allocations per tag, without the quarantine of freed IRPs ("IrpF"),
    // which the machine empties at shutdown.
    static std::map<std::string, ULONG> PoolCounts()
    {
        std::map<std::string, ULONG> counts;
        for (const auto& [tag, usage] : Platform::PoolOutstanding()) {
            if (tag != "IrpF") {
                counts[tag] = usage.allocations;
            }
        }
        return counts;
    }

    // Every simulated thread but the test's own has ended.
    std::vector<std::string> LiveThreads()
    {
        Sim::Kernel& kernel = machine->GetKernel();
        kernel.WaitForThreadsToEnd(Sim::kSecond);
        return kernel.LiveThreadNames();
    }

    std::unique_ptr<Sim::Machine> machine;
    std::unique_ptr<Sim::Usb::HostController> controller;
    std::unique_ptr<Sim::Pnp::PnpManager> manager;
    std::vector<std::unique_ptr<Sim::TaloStation>> stations;
};

} // namespace PnpTest
