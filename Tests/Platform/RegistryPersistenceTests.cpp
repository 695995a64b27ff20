// The registry across reboots of the simulated machine: what is kept, what is not, flushing,
// the host access by path, and damaged files that load what they can.
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace RegistryTest;

// Both paths sit under \Registry\Machine; the second carries a braced segment, so path parsing has
// to keep those characters as they are.
const char kCommon[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420\\Parameters\\Common";
const char kProduct[] =
    "\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{6A1F3C52-2B7E-4D90-9C1A-5E3B7D2F0A41}\\VXID0420";

// Each test points the machine at its own disk directory through options. A Sim::Machine built
// with these options loads the registry file from there, and one destroyed at the end of a scope
// writes the file back. That pair is how the tests simulate a reboot.
class RegistryPersistence : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep concurrent runs, and the tests of this fixture,
        // from sharing one directory.
        disk = std::filesystem::temp_directory_path() /
               ("registry-test-" + std::to_string(getpid()) + "-" + info->name());
        // Removes whatever an earlier run left behind, so every test starts with no registry file.
        std::filesystem::remove_all(disk);
        options.diskDirectory = disk;
    }
    void TearDown() override { std::filesystem::remove_all(disk); }

    // This is the file name the machine uses inside its disk directory; the tests read and
    // overwrite it directly.
    std::filesystem::path File() const { return disk / "registry.txt"; }
    std::string ReadFile() const
    {
        // Binary mode keeps line ends and non-text bytes exactly as written, which the
        // damaged-file cases depend on.
        std::ifstream in(File(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteFile(const std::string& text) const
    {
        // SetUp removed the directory, so it may not exist yet when a test writes the file before
        // any machine has run.
        std::filesystem::create_directories(disk);
        std::ofstream out(File(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::filesystem::path disk;
    Sim::MachineOptions options;
};

TEST_F(RegistryPersistence, KeysAndValuesSurviveARebootVolatileKeysDoNot)
{
    // The bytes include zero, 0xFF, a double quote, a percent sign and a newline, all of which
    // must pass through the line-based text file unchanged.
    const std::vector<UCHAR> binary = {0, 1, 0xFF, 0x25, 0x22, 0x0A, 0};
    {
        Sim::Machine machine(options);
        ASSERT_TRUE(Platform::SetRegistryDword(kCommon, "BufSize2", 9));
        // The value name mixes a quote, a percent sign, a backslash and non-ASCII UTF-8, which the
        // file's quoted names must carry unchanged.
        ASSERT_TRUE(Platform::SetRegistryValue(kCommon, "Odd \"name\" 100% \\ \xC3\xA4", REG_BINARY, binary));
        // An empty value name sets the key's default value.
        ASSERT_TRUE(Platform::SetRegistryString(kProduct, "", "Panel \xE2\x82\xAC"));
        // A REG_NONE value with no data checks that zero-length data survives as an empty vector
        // instead of being dropped.
        ASSERT_TRUE(Platform::SetRegistryValue(kProduct, "Empty", REG_NONE, nullptr, 0));
        ASSERT_TRUE(Platform::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\EmptyKey"));
        // The second argument makes the key volatile, so it must be gone after the reboot.
        ASSERT_TRUE(Platform::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\Runtime", true));
        // A key under the user root, so that persistence covers more than the machine root.
        ASSERT_TRUE(Platform::SetRegistryDword("\\Registry\\User\\S-1-5-21\\Software\\Vendor", "Window", 3));

        HANDLE software = nullptr;
        ASSERT_EQ(OpenKey(&software, L"\\Registry\\Machine\\SOFTWARE"), STATUS_SUCCESS);
        Name cls(L"Class [x]");
        Name name(L"WithClass");
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, software, nullptr);
        HANDLE withClass = nullptr;
        // A class string is passed here, and after the reboot it is looked for through
        // KeyFullInformation.
        ASSERT_EQ(ZwCreateKey(&withClass, KEY_ALL_ACCESS, &oa, 0, cls, REG_OPTION_NON_VOLATILE, nullptr),
                  STATUS_SUCCESS);
        HANDLE inRuntime = nullptr;
        // A volatile subkey inside the volatile key, holding a value; neither the key nor the
        // value may reach the file.
        ASSERT_EQ(CreateKey(&inRuntime, L"Runtime\\Session", software, REG_OPTION_VOLATILE), STATUS_SUCCESS);
        ASSERT_EQ(SetDword(inRuntime, L"Gone", 1), STATUS_SUCCESS);
        // A key deleted before the shutdown is not kept either.
        HANDLE doomed = nullptr;
        ASSERT_EQ(CreateKey(&doomed, L"Doomed", software), STATUS_SUCCESS);
        ASSERT_EQ(ZwDeleteKey(doomed), STATUS_SUCCESS);
        // The deleted key's handle still closes with success. Every handle is closed before the
        // machine shuts down at the end of the scope.
        for (HANDLE h : {doomed, inRuntime, withClass, software}) {
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        }
    }
    // Leaving the scope destroyed the machine, and that wrote the file; no temporary file may
    // remain beside it.
    ASSERT_TRUE(std::filesystem::exists(File()));
    EXPECT_FALSE(std::filesystem::exists(disk / "registry.txt.tmp"));

    Sim::Machine machine(options);
    EXPECT_EQ(Platform::GetRegistryDword(kCommon, "BufSize2"), 9u);
    // The lookup spells the name with different letter case, so value names must still match
    // case-insensitively after loading.
    auto odd = Platform::GetRegistryValue(kCommon, "odd \"NAME\" 100% \\ \xC3\x84");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(odd->data, binary);
    EXPECT_EQ(Platform::GetRegistryString(kProduct, ""), "Panel \xE2\x82\xAC");
    auto empty = Platform::GetRegistryValue(kProduct, "Empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, static_cast<ULONG>(REG_NONE));
    EXPECT_TRUE(empty->data.empty());
    EXPECT_TRUE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\EmptyKey"));
    EXPECT_EQ(Platform::GetRegistryDword("\\Registry\\User\\S-1-5-21\\Software\\Vendor", "Window"), 3u);
    // Neither the volatile key nor the key deleted before shutdown was written.
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Runtime"));
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Doomed"));

    HANDLE parent = nullptr;
    ASSERT_EQ(OpenKey(&parent, L"\\Registry\\Machine\\SOFTWARE"), STATUS_SUCCESS);
    UCHAR buffer[128];
    ULONG result = 0;
    bool found = false;
    // Walks the subkeys by index until the call stops succeeding, looking for the one whose class
    // survived. ClassLength is in bytes, hence the division by 2 to get WCHARs.
    for (ULONG i = 0;
         ZwEnumerateKey(parent, i, KeyFullInformation, buffer, sizeof(buffer), &result) == STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer);
        if (Utf8(info->Class, info->ClassLength / 2) == "Class [x]") {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "the class name was not kept";
    EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);
}

TEST_F(RegistryPersistence, FlushWritesAtOnceAndAMachineWithoutDiskKeepsNothing)
{
    {
        Sim::Machine machine(options);
        HANDLE key = nullptr;
        ASSERT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\Flushed"), STATUS_SUCCESS);
        ASSERT_EQ(SetDword(key, L"Value", 0x11223344), STATUS_SUCCESS);
        // Nothing is on disk before the flush; creating a key and setting a value do not write the
        // file.
        EXPECT_FALSE(std::filesystem::exists(File()));
        ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
        std::string text = ReadFile();
        // Key lines quote the full path, so the path is followed directly by its closing quote.
        EXPECT_NE(text.find("SOFTWARE\\Flushed\""), std::string::npos);
        // 0x11223344 is stored as its little-endian bytes 44 33 22 11, which the file shows as hex
        // text after '='.
        EXPECT_NE(text.find("=44332211"), std::string::npos);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
    {
        Sim::Machine machine; // no disk: starts empty, writes nothing
        EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Flushed"));
        ASSERT_TRUE(Platform::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Other", "x", 1));
        // Flushing a machine without a disk still reports success even though nothing is written.
        EXPECT_TRUE(Platform::FlushRegistry());
    }
    Sim::Machine machine(options);
    // Only the value flushed by the first machine is found; the diskless machine in between left
    // the file alone.
    EXPECT_EQ(Platform::GetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Flushed", "Value"), 0x11223344u);
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Other"));
}

TEST_F(RegistryPersistence, HostAccessByPath)
{
    Sim::Machine machine(options);
    // On a fresh machine with no file, neither the key nor the value exists yet.
    EXPECT_FALSE(Platform::RegistryKeyExists(kCommon));
    EXPECT_FALSE(Platform::GetRegistryValue(kCommon, "BufSize2").has_value());
    // Setting a value by path creates the missing key and its parents; the subkey listing further
    // down shows Parameters under vxwm4420.
    ASSERT_TRUE(Platform::SetRegistryDword(kCommon, "BufSize2", 0x10003));
    EXPECT_TRUE(Platform::RegistryKeyExists(kCommon));
    // Writing a REG_DWORD with only 2 bytes is accepted, because the type is not checked against
    // the length on write.
    ASSERT_TRUE(Platform::SetRegistryValue(kCommon, "Short", REG_DWORD, std::vector<UCHAR>{1, 2}));
    EXPECT_FALSE(Platform::GetRegistryDword(kCommon, "Short").has_value()); // not 4 bytes
    // The string getter refuses a value whose type is REG_DWORD.
    EXPECT_FALSE(Platform::GetRegistryString(kCommon, "BufSize2").has_value());
    // Deletion matches the name case-insensitively; the second attempt finds nothing and returns
    // false.
    EXPECT_TRUE(Platform::DeleteRegistryValue(kCommon, "short"));
    EXPECT_FALSE(Platform::DeleteRegistryValue(kCommon, "short"));

    // Deleting a key takes its subkeys; a handle into the subtree is dead.
    HANDLE common = nullptr;
    // The key is opened before the delete so the test can see what happens to a live handle into
    // the removed subtree.
    ASSERT_EQ(
        OpenKey(&common,
                L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420\\Parameters\\Common"),
        STATUS_SUCCESS);
    // Only direct children are listed, not deeper descendants.
    EXPECT_EQ(Platform::RegistrySubkeys("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420"),
              std::vector<std::string>{"Parameters"});
    EXPECT_TRUE(
        Platform::DeleteRegistryKey("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxwm4420"));
    EXPECT_FALSE(Platform::RegistryKeyExists(kCommon));
    // The handle can still be closed, but writes through it report STATUS_KEY_DELETED.
    EXPECT_EQ(SetDword(common, L"BufSize2", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(common), STATUS_SUCCESS);

    // Malformed paths and the roots are refused.
    EXPECT_FALSE(Platform::SetRegistryDword("Registry\\Machine\\X", "v", 1));
    // A doubled backslash makes an empty path component, which is refused.
    EXPECT_FALSE(Platform::SetRegistryDword("\\Registry\\Machine\\\\X", "v", 1));
    // \Registry\Top is not one of the roots, so no key can be made there.
    EXPECT_FALSE(Platform::SetRegistryDword("\\Registry\\Top", "v", 1));
    // A root itself cannot be deleted, and a missing key cannot be deleted either.
    EXPECT_FALSE(Platform::DeleteRegistryKey("\\Registry\\Machine"));
    EXPECT_FALSE(Platform::DeleteRegistryKey("\\Registry\\Machine\\Missing"));
    EXPECT_TRUE(Platform::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\Vol", true));
    // A non-volatile key is refused below a volatile parent, even though that parent exists.
    EXPECT_FALSE(Platform::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\Vol\\Stable"));
}

// Writes a registry with three keys and returns the file's text.
std::string MakeSampleFile(const Sim::MachineOptions& options)
{
    // Flush writes the file while this machine is still alive, so the text can be read back here.
    // Callers then feed edited copies of it to later machines.
    Sim::Machine machine(options);
    EXPECT_TRUE(Platform::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\A", "One", 1));
    EXPECT_TRUE(Platform::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\A", "Two", 2));
    EXPECT_TRUE(Platform::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\B", "Three", 3));
    EXPECT_TRUE(Platform::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\C", "Four", 4));
    EXPECT_TRUE(Platform::FlushRegistry());
    std::ifstream in(options.diskDirectory / "registry.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Damages the line that holds `marker` by changing one character after it.
std::string DamageLine(std::string text, const std::string& marker)
{
    // The marker must occur. The character right after its first occurrence has its lowest bit
    // flipped; after SOFTWARE\B, for example, the closing quote 0x22 becomes '#' 0x23.
    size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    text[at + marker.size()] ^= 0x01;
    return text;
}

TEST_F(RegistryPersistence, DamagedFilesLoadWhatIsIntact)
{
    // The text from a real flush is the base that every case edits.
    const std::string sample = MakeSampleFile(options);
    const std::string a = "\\Registry\\Machine\\SOFTWARE\\A";
    const std::string b = "\\Registry\\Machine\\SOFTWARE\\B";
    const std::string c = "\\Registry\\Machine\\SOFTWARE\\C";

    // Each case gives the file text and says which of the four values One, Two, Three and Four
    // should be found after loading it.
    struct Case
    {
        const char* what;
        std::string text;
        bool one, two, three, four;
    };
    // In "cut in a line", the text ends six characters before the end of the line holding Four, so
    // only that incomplete line is lost. A file without its header line still loads fully, while a
    // header naming version 2 makes the loader keep nothing.
    const Case cases[] = {
        {"intact", sample, true, true, true, true},
        {"cut in a line", sample.substr(0, sample.find("\n", sample.find("\"Four\"")) - 6), true, true, true,
         false},
        {"one value line damaged", DamageLine(sample, "\"Two\" 4 ="), true, false, true, true},
        {"key line damaged: its values are dropped", DamageLine(sample, "SOFTWARE\\B"), true, true, false,
         true},
        {"lines joined",
         [&] {
             std::string t = sample;
             // Removing the newline after the One line merges it with the line that follows, so
             // both One and Two are lost.
             t.erase(t.find("\n", t.find("\"One\"")), 1);
             return t;
         }(),
         false, false, true, true},
        {"Windows line ends",
         [&] {
             std::string t;
             for (char ch : sample) {
                 // Every LF becomes CR LF, and all four values must still load, so a CR before the
                 // line end is accepted.
                 t += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             }
             return t;
         }(),
         true, true, true, true},
        {"unknown format version", "SIMREG 2\n" + sample.substr(sample.find('\n') + 1), false, false, false,
         false},
        {"header lost", sample.substr(sample.find('\n') + 1), true, true, true, true},
        {"binary garbage", std::string("\x00\xFF\x10key 1 \"\\Registry\x01\n\xFE", 22), false, false, false,
         false},
        {"empty", "", false, false, false, false},
    };
    // Each case overwrites the file and boots a new machine on it. The previous iteration's
    // machine wrote its own file when it was destroyed, and WriteFile replaces that.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        WriteFile(testCase.text);
        Sim::Machine machine(options);
        EXPECT_EQ(Platform::GetRegistryDword(a, "One").has_value(), testCase.one);
        EXPECT_EQ(Platform::GetRegistryDword(a, "Two").has_value(), testCase.two);
        EXPECT_EQ(Platform::GetRegistryDword(b, "Three").has_value(), testCase.three);
        EXPECT_EQ(Platform::GetRegistryDword(c, "Four").has_value(), testCase.four);
        // Where Two survives, its data must still be the value 2, not merely present.
        if (testCase.two) {
            EXPECT_EQ(Platform::GetRegistryDword(a, "Two"), 2u);
        }
        // The machine works on: the roots are there and a key can be made and kept.
        HANDLE key = nullptr;
        // Even after loading nothing, the roots exist, so creating a key by absolute path
        // succeeds.
        ASSERT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\After"), STATUS_SUCCESS);
        EXPECT_EQ(SetDword(key, L"Ok", 1), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
}

TEST_F(RegistryPersistence, DamagedValueDataAndNamesAreRefusedLineByLine)
{
    // Lines whose checksum matches but whose content breaks the rules are skipped as well.
    MakeSampleFile(options);
    // Each of these lines gets a correct checksum, so only the content rules can reject them.
    const std::string lines[] = {
        "value 1 \"x\" 4 =0",                 // odd hex digits
        "value 1 \"x\" 4 =zz",                // not hex
        "value 1 \"x\" 99999999999 =00",      // type beyond 32 bits
        "value 1 \"x%12\" 4 =00",             // short escape
        "value 1 \"x 4 =00",                  // unterminated name
        "value 77 \"x\" 4 =00",               // no such key line
        "key 9 \"\\Registry\\Top\"",          // outside the roots
        "key 9 \"\\Registry\\Machine\\\\X\"", // empty name
        "key 9 \"Machine\\X\"",               // not absolute
        "key 9 \"\\Registry\\Machine\\X\" extra",
    };
    // Version 1 is the header the loader accepts; the damaged-file test shows that version 2 is
    // refused.
    std::string text = "SIMREG 1\n";
    // A valid key line with id 1 first, then the broken lines, then a valid value for key 1.
    auto withChecksum = [](const std::string& line) {
        // This is a bitwise CRC-32 with the reflected polynomial 0xEDB88320, starting from all
        // ones and inverted at the end. The result is appended as " ~" plus eight uppercase hex
        // digits.
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char ch : line) {
            crc ^= ch;
            for (int k = 0; k < 8; ++k) {
                crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
            }
        }
        char hex[9];
        // %08X pads to eight digits, and hex has room for those plus the terminator.
        snprintf(hex, sizeof(hex), "%08X", crc ^ 0xFFFFFFFFu);
        return line + " ~" + hex + "\n";
    };
    text += withChecksum("key 1 \"\\Registry\\Machine\\SOFTWARE\\Checked\"");
    for (const std::string& line : lines) {
        text += withChecksum(line);
    }
    // 07000000 is 7 in little-endian bytes. This line comes after all the broken ones, so a
    // rejected line does not stop the loading of later lines.
    text += withChecksum("value 1 \"Kept\" 4 =07000000");
    WriteFile(text);

    Sim::Machine machine(options);
    EXPECT_EQ(Platform::GetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Checked", "Kept"), 7u);
    // None of the broken value lines named "x" left a value behind.
    EXPECT_FALSE(Platform::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\Checked", "x").has_value());
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Top"));
    EXPECT_FALSE(Platform::RegistryKeyExists("\\Registry\\Machine\\X"));
}

TEST_F(RegistryPersistence, AFileThatCannotBeWrittenFailsTheFlush)
{
    std::filesystem::create_directories(File()); // a directory where the file should be
    Sim::Machine machine(options);
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(&key, L"\\Registry\\Machine\\SOFTWARE\\X"), STATUS_SUCCESS);
    // The write into a directory path fails, and the flush returns STATUS_UNSUCCESSFUL.
    EXPECT_EQ(ZwFlushKey(key), STATUS_UNSUCCESSFUL);
    // A failed write leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(disk / "registry.txt.tmp"));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

} // namespace
