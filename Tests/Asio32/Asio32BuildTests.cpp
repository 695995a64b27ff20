// The 32-bit driver library in a 32-bit host process: where it registers (its file name in the
// 32-bit system directory, the 32-bit registry view), creation through COM, and the control
// panel started through the companion program installed beside it.
#include "Tests/Asio/PanelLaunchFixture.h"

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

// The companion program is installed beside the 32-bit library and started by that full path,
// with the panel's file name; one of its name in the host's folder or the current folder is not.
TEST_F(PanelLaunch, TheCompanionBesideTheLibraryStartsAndNoPlantedOne)
{
    EXPECT_EQ(LibraryFolder(), u"C:\\Windows\\SysWOW64");
    const std::u16string companion = LibraryFolder() + u"\\Vxah4420.exe";
    const std::u16string command = u"\"" + companion + u"\" Vxdp4420.exe DrvConfig 0";
    const struct
    {
        const char* what;
        bool installed;
    } cases[] = {{"installed", true}, {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Platform::RemoveMachineFile(companion);
        Plant(kHostFolder, u"Vxah4420.exe");
        Plant(kCurrentFolder, u"Vxah4420.exe");
        if (c.installed) {
            Plant(LibraryFolder(), u"Vxah4420.exe");
        } else {
            Platform::HostScriptAnswer("MessageBox", IDOK);
        }
        const size_t launchesBefore = Platform::LaunchRecords().size();
        const size_t boxesBefore = Platform::HostModalRecords().size();
        const size_t runsBefore = Runs().size();
        EXPECT_EQ(ControlPanel(), ASE_OK);
        std::vector<Platform::LaunchRecord> launches = Platform::LaunchRecords();
        ASSERT_EQ(launches.size(), launchesBefore + 1);
        EXPECT_EQ(launches.back().commandLine, command);
        EXPECT_EQ(launches.back().started, c.installed);
        std::vector<Run> runs = Runs();
        if (c.installed) {
            ASSERT_EQ(runs.size(), runsBefore + 1);
            EXPECT_EQ(runs.back().program, companion);
            EXPECT_EQ(runs.back().arguments, u"Vxdp4420.exe DrvConfig 0");
            EXPECT_EQ(Platform::HostModalRecords().size(), boxesBefore);
        } else {
            EXPECT_EQ(runs.size(), runsBefore);
            std::vector<Platform::HostModalRecord> boxes = Platform::HostModalRecords();
            ASSERT_EQ(boxes.size(), boxesBefore + 1);
            EXPECT_EQ(boxes.back().text, command);
        }
    }
}

} // namespace
} // namespace AsioDriverTest
