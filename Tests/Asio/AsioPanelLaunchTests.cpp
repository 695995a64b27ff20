// The 64-bit library starts the control panel by its full path in the library's own folder: a
// program of the panel's name planted in the host program's folder or the current folder is
// never started, and without the panel beside the library nothing starts at all.
#include "Tests/Asio/PanelLaunchFixture.h"

namespace AsioDriverTest {
namespace {

constexpr const char16_t* kPanel = u"Vxdp4420.exe";

TEST_F(PanelLaunch, ThePanelBesideTheLibraryStartsAndNoPlantedOne)
{
    Plant(kHostFolder, kPanel);
    Plant(kCurrentFolder, kPanel);
    Plant(LibraryFolder(), kPanel);
    EXPECT_EQ(ControlPanel(), ASE_OK);
    const std::u16string panel = LibraryFolder() + u"\\" + kPanel;
    std::vector<Platform::LaunchRecord> launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, u"\"" + panel + u"\" DrvConfig 0");
    EXPECT_EQ(launches[0].program, panel);
    EXPECT_EQ(launches[0].show, static_cast<UINT>(SW_SHOW));
    EXPECT_TRUE(launches[0].started);
    std::vector<Run> runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, panel);
    EXPECT_EQ(runs[0].arguments, u"DrvConfig 0");
    EXPECT_TRUE(Platform::HostModalRecords().empty());
}

TEST_F(PanelLaunch, WithoutThePanelBesideTheLibraryNothingStartsAndTheCommandLineIsShown)
{
    Plant(kHostFolder, kPanel);
    Plant(kCurrentFolder, kPanel);
    Platform::AddMachineFile(u"C:\\Windows\\Vxdp4420.exe"); // found by a search, never by the driver
    Platform::HostScriptAnswer("MessageBox", IDOK);
    EXPECT_EQ(ControlPanel(), ASE_OK);
    const std::u16string command = u"\"" + LibraryFolder() + u"\\" + kPanel + u"\" DrvConfig 0";
    std::vector<Platform::LaunchRecord> launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, command);
    EXPECT_FALSE(launches[0].started);
    EXPECT_EQ(launches[0].error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Runs().empty());
    std::vector<Platform::HostModalRecord> boxes = Platform::HostModalRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, "MessageBox");
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].text, command);
    EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK));
}

// A library whose own path the loader cannot give (here: called in a process that never loaded
// it) falls back to nothing: no program is looked for, and the box names the panel.
TEST_F(PanelLaunch, WithoutTheLibrarysFolderNothingIsSearchedFor)
{
    Plant(kHostFolder, kPanel);
    Plant(LibraryFolder(), kPanel);
    Platform::HostScriptAnswer("MessageBox", IDOK);
    EXPECT_EQ(ControlPanel(false), ASE_OK);
    EXPECT_TRUE(Platform::LaunchRecords().empty());
    EXPECT_TRUE(Runs().empty());
    std::vector<Platform::HostModalRecord> boxes = Platform::HostModalRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Vxdp4420.exe DrvConfig 0");
}

} // namespace
} // namespace AsioDriverTest
