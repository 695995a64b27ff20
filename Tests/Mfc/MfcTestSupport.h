// Shared by the MFC subset's tests: a machine with the panel's user process whose thread the
// test acts as, with the panel's .res as the program's resources.
#pragma once

#include <afxwin.h>

#include "Platform/Resources/ResourceHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

namespace MfcTests {

class MfcTest : public ::testing::Test
{
protected:
    MfcTest() : process(machine.CreateProcess("panel.exe", false)), scope(process)
    {
        std::string error;
        module = Platform::LoadResourceModule(PANEL_RES_PATH, u"VXDP4420.exe", &error);
        EXPECT_NE(module, nullptr) << error;
        Platform::SetMainResourceModule(module);
    }
    ~MfcTest() override
    {
        Platform::SetMainResourceModule(nullptr);
        Platform::UnloadResourceModule(module);
    }
    // Dispatches whatever the thread's queue holds.
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    Sim::Machine machine;
    Sim::Process& process;
    Sim::ProcessScope scope;
    HMODULE module = nullptr;
};

} // namespace MfcTests
