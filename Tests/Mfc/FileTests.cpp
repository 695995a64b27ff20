// CFile over the disk's files: the open flags' meaning (create, truncate, share), the cause an
// open or a write fails with, reads at the end, the destructor closing; CFileDialog's filter,
// flags, owner and answer.
#include "MfcTestSupport.h"
#include "Platform/Win32/UserModeHost.h"
#include "Platform/Win32/WinUserHost.h"

#include <string>
#include <vector>

using namespace MfcTests;

namespace {

// Lives in the C:\Data folder the fixture adds; tests that need the file to exist write it first.
const WCHAR* const kPath = L"C:\\Data\\file.bin";

std::u16string Text(LPCWSTR text)
{
    // Copies the WCHAR text up to its terminator as char16_t, a type the expectations can compare
    // and print.
    return reinterpret_cast<const char16_t*>(text);
}

class MfcFile : public MfcTest
{
protected:
    MfcFile() { Platform::AddMachineFolder(u"C:\\Data"); }
};

TEST_F(MfcFile, OpenFailuresNameTheirCause)
{
    struct Case
    {
        const char* name;
        const WCHAR* path;
        UINT flags;
        int cause;
        LONG osError;
    };
    // Each failing open, with the exception cause and OS error it must record. A folder opened as
    // a file is refused as access denied, and a '|' in the name is a bad path.
    const Case cases[] = {
        {"missing file", kPath, CFile::modeRead, CFileException::fileNotFound, ERROR_FILE_NOT_FOUND},
        {"missing folder", L"C:\\Nowhere\\file.bin", CFile::modeCreate | CFile::modeWrite,
         CFileException::badPath, ERROR_PATH_NOT_FOUND},
        {"a folder", L"C:\\Data", CFile::modeRead, CFileException::accessDenied, ERROR_ACCESS_DENIED},
        {"bad name", L"C:\\Data\\a|b", CFile::modeCreate | CFile::modeWrite, CFileException::badPath,
         ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFile file;
        CFileException error;
        EXPECT_FALSE(file.Open(c.path, c.flags, &error));
        EXPECT_EQ(error.m_cause, c.cause);
        EXPECT_EQ(error.m_lOsError, c.osError);
        EXPECT_EQ(Text(error.m_strFileName), Text(c.path));
        // A failed open leaves no handle behind.
        EXPECT_EQ(file.m_hFile, INVALID_HANDLE_VALUE);
    }
}

TEST_F(MfcFile, CreateTruncatesUnlessToldNotTo)
{
    Platform::WriteMachineFile(u"C:\\Data\\file.bin", {1, 2, 3, 4});
    {
        CFile file;
        // modeNoTruncate keeps the 4 bytes: the first read of 8 returns 4, and a read at the end
        // returns 0 rather than throwing.
        ASSERT_TRUE(file.Open(kPath, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite));
        uint8_t bytes[8] = {};
        EXPECT_EQ(file.Read(bytes, 8), 4u) << "kept";
        EXPECT_EQ(file.Read(bytes, 8), 0u) << "the end";
    }
    EXPECT_EQ(Platform::ReadMachineFile(u"C:\\Data\\file.bin")->size(), 4u);
    {
        CFile file;
        // modeCreate without modeNoTruncate empties the file, so after the 2-byte write it holds
        // just 'ab'.
        ASSERT_TRUE(file.Open(kPath, CFile::modeCreate | CFile::modeWrite));
        file.Write("ab", 2);
        // The destructor closes the file.
    }
    EXPECT_EQ(*Platform::ReadMachineFile(u"C:\\Data\\file.bin"), (std::vector<uint8_t>{'a', 'b'}));
}

TEST_F(MfcFile, ShareFlagsDecideASecondOpen)
{
    Platform::WriteMachineFile(u"C:\\Data\\file.bin", {1});
    struct Case
    {
        UINT first;
        bool secondReaderOpens;
    };
    // The second open only reads and denies nothing. It fails exactly when the first open denies
    // reading, which shareCompat does like shareExclusive.
    const Case cases[] = {
        {CFile::modeRead | CFile::shareCompat, false}, // as shareExclusive
        {CFile::modeRead | CFile::shareExclusive, false}, {CFile::modeRead | CFile::shareDenyRead, false},
        {CFile::modeRead | CFile::shareDenyWrite, true},  {CFile::modeRead | CFile::shareDenyNone, true},
    };
    for (const Case& c : cases) {
        // Both files are declared in the loop, so their destructors close them before the next
        // case opens the file again.
        CFile first;
        ASSERT_TRUE(first.Open(kPath, c.first));
        CFile second;
        CFileException error;
        EXPECT_EQ(second.Open(kPath, CFile::modeRead | CFile::shareDenyNone, &error),
                  c.secondReaderOpens ? TRUE : FALSE)
            << std::hex << c.first;
        if (!c.secondReaderOpens) {
            EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
        }
    }
}

TEST_F(MfcFile, AWriteOnAFullDiskThrowsDiskFull)
{
    // With 3 bytes free, the first 2-byte write fits and the second, needing 4 in all, fails. None
    // of the second write is kept, so the file stays at 2 bytes.
    Platform::SetMachineDiskFree(3);
    CFile file;
    ASSERT_TRUE(file.Open(kPath, CFile::modeCreate | CFile::modeWrite));
    file.Write("ab", 2);
    int cause = CFileException::none;
    try {
        file.Write("cd", 2);
    } catch (CFileException* e) {
        cause = e->m_cause;
        e->Delete();
    }
    EXPECT_EQ(cause, CFileException::diskFull);
    file.Close();
    EXPECT_EQ(file.m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::ReadMachineFile(u"C:\\Data\\file.bin")->size(), 2u);
}

TEST_F(MfcFile, AReadOfAWriteOnlyFileThrows)
{
    CFile file;
    ASSERT_TRUE(file.Open(kPath, CFile::modeCreate | CFile::modeWrite));
    uint8_t byte = 0;
    int cause = CFileException::none;
    try {
        // A read through a write-only handle throws rather than returning zero bytes.
        file.Read(&byte, 1);
    } catch (CFileException* e) {
        cause = e->m_cause;
        e->Delete();
    }
    EXPECT_EQ(cause, CFileException::accessDenied);
}

TEST_F(MfcFile, FileDialogPassesItsFilterAndFlagsAndAnswersThePath)
{
    struct Case
    {
        BOOL open;
        int answer;
        const char* kind;
    };
    const Case cases[] = {
        {TRUE, IDOK, "GetOpenFileName"},
        {FALSE, IDOK, "GetSaveFileName"},
        {TRUE, IDCANCEL, "GetOpenFileName"},
    };
    for (const Case& c : cases) {
        Platform::HostClearModalRecords();
        // Scripts the next dialog of that kind to answer with C:\Data\chosen; the records capture
        // what CFileDialog passed.
        Platform::HostScriptAnswer(c.kind, c.answer, u"C:\\Data\\chosen");
        CFileDialog dialog(c.open, L".bin", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                           L"Data (*.bin)|*.bin|All files (*.*)|*.*||");
        EXPECT_EQ(dialog.DoModal(), c.answer);
        auto records = Platform::HostModalRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, c.kind);
        // The recorded filter is the constructor's string with one '|' fewer at the end, and the
        // flags gain OFN_EXPLORER.
        EXPECT_EQ(records[0].caption, u"Data (*.bin)|*.bin|All files (*.*)|*.*|");
        EXPECT_EQ(records[0].flags, static_cast<UINT>(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER));
        EXPECT_EQ(records[0].owner, nullptr) << "no parent and no main window";
        if (c.answer == IDOK) {
            // The scripted path had no extension, so ".bin" is the default extension appended to
            // it.
            EXPECT_EQ(Text(dialog.GetPathName()), u"C:\\Data\\chosen.bin")
                << "the default extension added by the dialog";
        }
    }
}

} // namespace
