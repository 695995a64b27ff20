// Files of the machine's disk through CreateFileW, ReadFile and WriteFile: the dispositions and
// their errors, a missing folder, a folder opened as a file, the access a handle was opened with,
// sharing between opens, reads at the end, a full disk, and handles of another kind.
#include "Platform/Win32/UserModeHost.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::u16string kFolder = u"C:\\Users\\Test\\Documents";
const WCHAR* const kPath = L"C:\\Users\\Test\\Documents\\unit.talo";

class DiskFiles : public ::testing::Test
{
protected:
    // Runs before each test, so kPath names a file inside an existing folder. A folder that was
    // never added, such as C:\Nowhere in PathsThatNameNoFileFail, answers ERROR_PATH_NOT_FOUND
    // instead.
    void SetUp() override { Platform::AddMachineFolder(kFolder); }

    // share defaults to 0, an exclusive open. The handle and GetLastError come straight from
    // CreateFileW, with no security attributes and no template.
    HANDLE Open(DWORD access, DWORD disposition, DWORD share = 0, const WCHAR* path = kPath)
    {
        return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // A missing file reads as empty through value_or, so this cannot tell a missing file from an
    // empty one; the dispositions test reads the optional itself for that reason.
    static std::vector<uint8_t> Content()
    {
        return Platform::ReadMachineFile(u"C:\\Users\\Test\\Documents\\unit.talo")
            .value_or(std::vector<uint8_t>{});
    }

    // Members initialise in declaration order: process needs machine already built, and scope
    // needs process. The scope lasts the fixture's whole life, so every call in a test body runs
    // with process in scope.
    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("panel.exe", false);
    Sim::ProcessScope scope{process};
};

TEST_F(DiskFiles, WrittenBytesAreReadBackAndTheEndReadsNothing)
{
    HANDLE file = Open(GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A new file leaves ERROR_SUCCESS. Replacing a present file answers ERROR_ALREADY_EXISTS
    // instead, as the dispositions table shows.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new file";
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(file, "abc", 3, &count, nullptr));
    EXPECT_EQ(count, 3u);
    // The second write continues where the first stopped: 3 bytes then 2 give the five bytes
    // checked below.
    ASSERT_TRUE(WriteFile(file, "de", 2, &count, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Content(), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));

    // A fresh handle reads from the start: of the five bytes, the first read takes 'a' to 'd', and
    // the second takes only 'e' into buffer[0].
    file = Open(GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[8] = {};
    ASSERT_TRUE(ReadFile(file, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 4u);
    ASSERT_TRUE(ReadFile(file, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 1u) << "what is left";
    EXPECT_EQ(buffer[0], 'e');
    // At the end, ReadFile still returns TRUE and reports 0 bytes.
    ASSERT_TRUE(ReadFile(file, buffer, 4, &count, nullptr)) << "the end is no error";
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DiskFiles, DispositionsAnswerAsDocumented)
{
    struct Case
    {
        const char* name;
        bool exists;
        DWORD disposition;
        bool opens;
        DWORD error;
        size_t sizeAfter; // the file held 3 bytes when it existed
    };
    // sizeAfter 3 means the three preset bytes were kept. A file that was emptied, created new or
    // is still missing gives 0.
    const Case cases[] = {
        {"CREATE_NEW, missing", false, CREATE_NEW, true, ERROR_SUCCESS, 0},
        {"CREATE_NEW, present", true, CREATE_NEW, false, ERROR_FILE_EXISTS, 3},
        {"CREATE_ALWAYS, present: emptied", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
        {"OPEN_EXISTING, missing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
        {"OPEN_EXISTING, present: kept", true, OPEN_EXISTING, true, ERROR_SUCCESS, 3},
        {"OPEN_ALWAYS, present: kept", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 3},
        {"OPEN_ALWAYS, missing", false, OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
        {"TRUNCATE_EXISTING, missing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
        {"TRUNCATE_EXISTING, present", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file, so a file created by an earlier case cannot reach this
        // one.
        Platform::RemoveMachineFile(u"C:\\Users\\Test\\Documents\\unit.talo");
        if (c.exists) {
            Platform::WriteMachineFile(u"C:\\Users\\Test\\Documents\\unit.talo", {1, 2, 3});
        }
        // The access is the same in every case, so only the disposition varies.
        HANDLE file = Open(GENERIC_READ | GENERIC_WRITE, c.disposition);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        // The error is checked on success too. CREATE_ALWAYS and OPEN_ALWAYS on a present file
        // succeed yet answer ERROR_ALREADY_EXISTS.
        EXPECT_EQ(GetLastError(), c.error);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        auto content = Platform::ReadMachineFile(u"C:\\Users\\Test\\Documents\\unit.talo");
        // The file exists afterwards if it existed before or the open created it. CREATE_NEW on a
        // present file refuses the open and keeps it with 3 bytes; OPEN_EXISTING on a missing file
        // leaves it missing.
        EXPECT_EQ(content.has_value(), c.exists || c.opens);
        EXPECT_EQ(content.value_or(std::vector<uint8_t>{}).size(), c.sizeAfter);
    }
}

TEST_F(DiskFiles, PathsThatNameNoFileFail)
{
    struct Case
    {
        const WCHAR* path;
        DWORD error;
    };
    // The folder named without a backslash is refused as ERROR_ACCESS_DENIED. With a trailing
    // backslash the file name is empty, and the answer is ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {L"C:\\Nowhere\\unit.talo", ERROR_PATH_NOT_FOUND},
        {L"C:\\Users\\Test\\Documents", ERROR_ACCESS_DENIED}, // a folder
        {L"C:\\Users\\Test\\Documents\\", ERROR_PATH_NOT_FOUND},
        {L"C:\\Users\\Test\\Documents\\a?b.talo", ERROR_INVALID_NAME},
        {L"unit.talo", ERROR_PATH_NOT_FOUND}, // no current folder on this machine
    };
    for (const Case& c : cases) {
        // The error is cleared first, so a value left by an earlier call cannot pass the check.
        SetLastError(0);
        EXPECT_EQ(Open(GENERIC_WRITE, CREATE_ALWAYS, 0, c.path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // D: was never added as a folder, yet a file in its root can be created.
    HANDLE root = Open(GENERIC_WRITE, CREATE_ALWAYS, 0, L"D:\\unit.talo");
    EXPECT_NE(root, INVALID_HANDLE_VALUE) << "a drive's root always exists";
    CloseHandle(root);
}

TEST_F(DiskFiles, AHandleReadsAndWritesOnlyWithItsAccess)
{
    Platform::WriteMachineFile(u"C:\\Users\\Test\\Documents\\unit.talo", {1, 2, 3});
    HANDLE reader = Open(GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // count starts at 7, so the check below shows that the refused write sets it to 0 rather than
    // leaving it.
    DWORD count = 7;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(count, 0u);
    CloseHandle(reader);

    HANDLE writer = Open(GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char byte = 0;
    EXPECT_FALSE(ReadFile(writer, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(writer);

    // An event is a live handle of another kind, and ReadFile refuses it as ERROR_INVALID_HANDLE.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(event, &byte, 1, &count, nullptr)) << "no file behind the handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    // writer was closed above, so it now answers the same error as the event.
    EXPECT_FALSE(WriteFile(writer, "x", 1, &count, nullptr)) << "closed";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DiskFiles, OpensShareOnlyWhatEachAllows)
{
    struct Case
    {
        const char* name;
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    };
    // In every case, the second open succeeds only when its access lies within the first's share
    // and the first's access lies within its share. For example, a reader sharing nothing is
    // refused because the first handle already reads.
    const Case cases[] = {
        {"exclusive writer keeps out a reader", GENERIC_WRITE, 0, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"two readers sharing reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {"a reader not sharing the first's reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, 0, false},
        {"a writer where only reading is shared", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
         FILE_SHARE_READ, false},
        {"reader and writer sharing both", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    // One file serves every case. OPEN_EXISTING never changes its content.
    Platform::WriteMachineFile(u"C:\\Users\\Test\\Documents\\unit.talo", {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE first = Open(c.firstAccess, OPEN_EXISTING, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open(c.secondAccess, OPEN_EXISTING, c.secondShare);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
        if (second != INVALID_HANDLE_VALUE) {
            CloseHandle(second);
        } else {
            // Only a refused second open is checked for its error.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        CloseHandle(first);
        // An exclusive open after both closes shows that no claim outlives its handle.
        HANDLE after = Open(c.secondAccess, OPEN_EXISTING, 0);
        EXPECT_NE(after, INVALID_HANDLE_VALUE) << "the first's close ends its claim";
        CloseHandle(after);
    }
}

TEST_F(DiskFiles, AFullDiskRefusesAWriteWhole)
{
    // Four bytes are free on the disk.
    Platform::SetMachineDiskFree(4);
    HANDLE file = Open(GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &count, nullptr));
    // After "abc" only 1 byte is free. The 2-byte write is refused whole: count is 0 and nothing
    // is written, and "d" then fills the disk to 4 bytes.
    EXPECT_FALSE(WriteFile(file, "de", 2, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(WriteFile(file, "d", 1, &count, nullptr)) << "what still fits";
    CloseHandle(file);
    EXPECT_EQ(Content().size(), 4u);
    // Emptying the file gives its bytes back.
    file = Open(GENERIC_WRITE, CREATE_ALWAYS);
    // The four bytes are the disk's whole free space, so this write fits only if emptying the file
    // returned all four bytes.
    EXPECT_TRUE(WriteFile(file, "wxyz", 4, &count, nullptr));
    CloseHandle(file);
}

} // namespace
