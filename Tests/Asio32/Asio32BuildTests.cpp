// The 32-bit driver library in a 32-bit host process: where it registers (its file name in the
// 32-bit system directory, the 32-bit registry view), creation through COM, and the control
// panel started through the companion program.
#include "Tests/Asio/AsioDriverSupport.h"

namespace AsioDriverTest {
namespace {

constexpr const char* kClasses32 = "\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node";
constexpr const char* kSoftware32 = "\\Registry\\Machine\\SOFTWARE\\WOW6432Node";

using Build32 = DriverMachine;

TEST_F(Build32, RegistersInThe32BitView)
{
    EXPECT_EQ(AsioDriverPath(), u"C:\\Windows\\SysWOW64\\Vxaw4420.dll");
    Sim::ProcessScope scope(process);
    ASSERT_EQ(Platform::RegisterServer(AsioDriverPath()), S_OK);
    EXPECT_EQ(Platform::GetRegistryString(InprocKeyPath(kClasses32), "").value_or(""),
              "C:\\Windows\\SysWOW64\\Vxaw4420.dll");
    EXPECT_EQ(Platform::GetRegistryString(DriverKeyPath(kSoftware32), "CLSID").value_or(""), kClassIdText);
    EXPECT_FALSE(Platform::RegistryKeyExists(ClassKeyPath()));
    EXPECT_FALSE(Platform::RegistryKeyExists(DriverKeyPath()));

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IASIO* driver = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TaloStation, nullptr, CLSCTX_INPROC_SERVER, CLSID_TaloStation,
                               reinterpret_cast<void**>(&driver)),
              S_OK);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(driver->Release(), 0u);
    CoUninitialize();

    ASSERT_EQ(Platform::UnregisterServer(AsioDriverPath()), S_OK);
    EXPECT_FALSE(Platform::RegistryKeyExists(ClassKeyPath(kClasses32)));
    EXPECT_FALSE(Platform::RegistryKeyExists(DriverKeyPath(kSoftware32)));
}

TEST_F(Build32, ControlPanelStartsTheCompanionProgram)
{
    Platform::AddMachineFile(u"C:\\Windows\\SysWOW64\\Vxah4420.exe");
    Sim::ProcessScope scope(process);
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    std::vector<Platform::LaunchRecord> launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, u"Vxah4420.exe Vxdp4420.exe DrvConfig 0");
    EXPECT_EQ(launches[0].program, u"C:\\Windows\\SysWOW64\\Vxah4420.exe");
    EXPECT_TRUE(launches[0].started);
    EXPECT_EQ(driver->Release(), 0u);
}

} // namespace
} // namespace AsioDriverTest
