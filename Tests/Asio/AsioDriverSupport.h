// What the ASIO driver's own tests share: the driver library installed on a plain machine (no
// kernel driver, so no unit is ever found), its registry paths, and the object made through its
// class factory in a simulated process. Kept free of the kernel's headers, which declare their
// own IUnknown.
#pragma once

#include "Asio2Ours/AsioModuleHost.h"
#include "Asio2Ours/AsioOurs.h"
#include "Asio2Ours/DllExports.h"

#include "Platform/Nt/RegistryHost.h"
#include "Platform/Win32/ComHost.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <string>

namespace AsioDriverTest {

constexpr const char* kClassIdText = "{6B0E4C2A-93D5-4F71-A8E2-3C57D91B04F6}";

inline std::string ClassKeyPath(const std::string& classesRoot = Platform::kClassesRootKeyPath)
{
    return classesRoot + "\\CLSID\\" + kClassIdText;
}
inline std::string InprocKeyPath(const std::string& classesRoot = Platform::kClassesRootKeyPath)
{
    return ClassKeyPath(classesRoot) + "\\InprocServer32";
}
inline std::string DriverKeyPath(const std::string& software = "\\Registry\\Machine\\SOFTWARE")
{
    return software + "\\ASIO\\TALO-STATION";
}

// Asks the library's factory for the object (as COM does after loading the library).
inline HRESULT CreateThroughFactory(REFIID iid, void** object, IUnknown* outer = nullptr)
{
    IClassFactory* factory = nullptr;
    HRESULT hr = DllGetClassObject(CLSID_TaloStation, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

// The class keys every Windows installation has, in both registry views.
inline void CreateStandardClassKeys()
{
    Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\CLSID");
    Platform::CreateRegistryKey(std::string(Platform::kClassesRootKeyPath) + "\\WOW6432Node\\CLSID");
}

// A plain machine with the library installed and a host process of its width.
class DriverMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CreateStandardClassKeys();
        Platform::InstallLinkedModule(AsioDriverModule());
    }

    IASIO* CreateDriver()
    {
        IASIO* driver = nullptr;
        EXPECT_EQ(CreateThroughFactory(CLSID_TaloStation, reinterpret_cast<void**>(&driver)), S_OK);
        return driver;
    }

    Sim::Machine machine;
    // A host process of the library's width.
    Sim::Process& process = machine.CreateProcess("host.exe", AsioDriverModule().is32Bit);
};

} // namespace AsioDriverTest
