// Test fixture over the driver bench: a fresh machine with the driver loaded for every test.
#pragma once

#include "Tests/Support/DriverBench.h"

#include <gtest/gtest.h>

namespace SysTest {

class DriverFixture : public ::testing::Test, public DriverBench
{
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Finish(); }
};

} // namespace SysTest
