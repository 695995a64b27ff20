// The shipped driver carries nothing that only exists for tests: no record of which entry points
// ran, no switch that makes a start step fail, no stand-in for the stream-activity test. Tests
// reach those paths through the platform's fault injection, the device model and the components'
// own state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(ShippedDriverTest, TheDriverSourcesHoldNoTestScaffolding)
{
    // This file is Tests/Sys/<name>; the driver's sources are under Sys/. The build names sources
    // relative to the build directory, where the test program lies.
    std::filesystem::path self(__FILE__);
    if (self.is_relative()) {
        self = std::filesystem::canonical("/proc/self/exe").parent_path() / self;
    }
    std::filesystem::path root = self.parent_path().parent_path().parent_path() / "Sys";
    ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) {
            continue;
        }
        ++files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string lower = text.str();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        for (const char* word : {"placeholder", "kreached", "failstart"}) {
            EXPECT_EQ(lower.find(word), std::string::npos) << entry.path() << " holds " << word;
        }
    }
    EXPECT_GT(files, 50);
}

} // namespace
