// The control panel's start from a host program: the host runs from its own folder with another
// current folder, a program of the started one's name may be planted in both, and the driver
// library is loaded by the loader (its DllMain learns its instance, as under COM). Shared by the
// 64-bit and 32-bit library's tests; what the panel start is called differs only in the program.
#pragma once

#include "Tests/Asio/AsioDriverSupport.h"

#include "Platform/Win32/WinUserHost.h"

#include <mutex>
#include <vector>

namespace AsioDriverTest {

class PanelLaunch : public DriverMachine
{
protected:
    static constexpr const char16_t* kHostFolder = u"C:\\Program Files\\Some Host";
    static constexpr const char16_t* kCurrentFolder = u"D:\\Sessions\\Today";

    struct Run
    {
        std::u16string program;
        std::u16string arguments;
    };

    void SetUp() override
    {
        DriverMachine::SetUp();
        Platform::SetProcessProgramFile(process, std::u16string(kHostFolder) + u"\\host.exe");
        Platform::SetProcessCurrentFolder(process, kCurrentFolder);
    }
    void TearDown() override
    {
        if (library != nullptr) {
            Sim::ProcessScope scope(process);
            FreeLibrary(library);
        }
    }

    // The library's folder: where the package installs it and the program it starts.
    static std::u16string LibraryFolder()
    {
        std::u16string path = AsioDriverPath();
        return path.substr(0, path.find_last_of(u'\\'));
    }

    // A program file at folder\name that records each run with its arguments.
    void Plant(const std::u16string& folder, const std::u16string& name)
    {
        std::u16string path = folder + u"\\" + name;
        Platform::InstallLinkedProgram(path, [this, path](const std::u16string& arguments, int) {
            std::lock_guard<std::mutex> guard(runsLock);
            runs.push_back({path, arguments});
            return 0;
        });
    }

    // Loads the library as COM would and asks its object to start the panel; lets whatever started
    // run. A test that expects the message box scripts its answer (an unexpected box aborts).
    ASIOError ControlPanel(bool loadLibrary = true)
    {
        ASIOError result = ASE_NotPresent;
        {
            Sim::ProcessScope scope(process);
            if (loadLibrary) {
                library = LoadLibraryW(reinterpret_cast<LPCWSTR>(AsioDriverPath().c_str()));
                EXPECT_NE(library, nullptr);
            }
            IASIO* driver = CreateDriver();
            if (driver == nullptr) {
                return result;
            }
            static_cast<AsioOurs*>(driver)->lastResult = 12345;
            result = driver->controlPanel();
            EXPECT_EQ(static_cast<AsioOurs*>(driver)->lastResult, ASE_OK);
            EXPECT_EQ(driver->Release(), 0u);
        }
        machine.RunFor(100 * 10000);
        return result;
    }

    std::vector<Run> Runs()
    {
        std::lock_guard<std::mutex> guard(runsLock);
        return runs;
    }

    HMODULE library = nullptr;
    std::mutex runsLock;
    std::vector<Run> runs;
};

} // namespace AsioDriverTest
