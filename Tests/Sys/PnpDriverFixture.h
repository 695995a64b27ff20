// Test fixture over the Plug and Play driver bench: a fresh machine with the driver registered
// for every test; at the end every unit is pulled out and nothing of the driver may be left.
#pragma once

#include "Platform/PortCls/PortClsHost.h"
#include "Tests/Support/DriverBenchPnp.h"

#include <gtest/gtest.h>

#include <string>

namespace SysTest {

class PnpDriverFixture : public ::testing::Test, public PnpDriverBench
{
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Finish(); }

    // The path of the unit's MIDI filter as a MIDI client finds it; empty when none is registered.
    static std::u16string MidiFilterPath(const Sim::PnpDriverUnit& unit)
    {
        for (auto& path :
             Platform::PortCls::SubdeviceInterfacePaths(PortClassDevice(unit), KSCATEGORY_AUDIO)) {
            if (path.size() >= 8 && path.substr(path.size() - 8) == u"\\Midi1-1") {
                return path;
            }
        }
        return u"";
    }
};

} // namespace SysTest
