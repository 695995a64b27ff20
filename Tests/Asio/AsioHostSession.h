// The fixture of an ASIO host on the whole machine: the driver's classes keys and the linked driver
// library of the program's width installed, hosts made in the process of that width, and each
// unit's analog side.
#pragma once

#include "Tests/Asio/AsioFixture.h"

#include "Asio2Ours/AsioModuleHost.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Clients/AsioHost.h"

#include <memory>
#include <string>
#include <vector>

namespace AsioTest {

class AsioHostSession : public AsioFixture
{
protected:
    void SetUp() override
    {
        AsioFixture::SetUp();
        Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
        Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\WOW6432Node\\CLSID");
        Platform::InstallLinkedModule(AsioDriverModule());
    }

    void TearDown() override
    {
        hosts_.clear();
        AsioFixture::TearDown();
    }

    // The width of the linked driver library: the host tests are built once with each.
#if defined(ASIO_HOST_TEST_32BIT)
    static constexpr bool kHost32 = true;
    Sim::Process& HostProcess()
    {
        return Process32();
    }
#else
    static constexpr bool kHost32 = false;
    Sim::Process& HostProcess()
    {
        return Process64();
    }
#endif

    Sim::AsioHost& NewHost(Sim::Process& process)
    {
        hosts_.push_back(std::make_unique<Sim::AsioHost>(process));
        return *hosts_.back();
    }

    // A host with the driver registered, created and initialised.
    Sim::AsioHost& ReadyHost(Sim::Process& process, LONG expectInit = 1)
    {
        Sim::AsioHost& host = NewHost(process);
        EXPECT_EQ(host.RegisterServer(AsioDriverPath()), 0);
        EXPECT_EQ(host.Create("TALO-STATION"), 0);
        EXPECT_EQ(host.Init(), expectInit);
        return host;
    }

    Sim::TaloAnalog& Analog(unsigned unit)
    {
        return units_[unit]->pnp->station->Analog();
    }

    std::vector<std::unique_ptr<Sim::AsioHost>> hosts_;
};

} // namespace AsioTest
