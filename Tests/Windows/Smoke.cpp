#include <windows.h>
#include <gtest/gtest.h>
TEST(WindowsSmoke, Builds) { SUCCEED(); }
