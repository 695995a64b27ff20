// Test fixture over the Plug and Play driver bench: a fresh machine with the driver registered
// for every test; at the end every unit is pulled out and nothing of the driver may be left.
#pragma once

#include "Tests/Support/DriverBenchPnp.h"

#include <gtest/gtest.h>

namespace SysTest {

class PnpDriverFixture : public ::testing::Test, public PnpDriverBench
{
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Finish(); }
};

} // namespace SysTest
