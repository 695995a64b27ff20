// Libraries and programs in a simulated process: the loader's search, counts and DllMain calls,
// exports by name and ordinal, module file names, the system directory per width, and program
// starts answered as Windows answers them with the program present or missing.
#include "TestServer.h"

#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The module is installed under this path, and GetModuleFileNameA answers it. It is 31 characters
// long, which is the count ExportsAndFileNames expects.
const std::u16string kLibrary = u"C:\\Windows\\System32\\TestSrv.dll";

class Library : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before each test, so the counts that Seen reports start from TestServer's reset
        // state.
        TestServer::Reset();
        // The library is installed under System32 only, so a 32-bit process searching SysWOW64
        // does not find it by bare name.
        Platform::InstallLinkedModule(TestServer::Module(kLibrary));
    }

    Sim::Machine machine;
    Sim::Process& process = machine.CreateProcess("host.exe", false);
    Sim::Process& process32 = machine.CreateProcess("host32.exe", true);
};

TEST_F(Library, LoadsAreCountedAndDllMainSeesTheFirstAndTheLast)
{
    Sim::ProcessScope scope(process);
    HMODULE first = LoadLibraryW(L"TestSrv.dll"); // found in the system directory
    ASSERT_NE(first, nullptr);
    // DllMain receives the module handle as its instance.
    EXPECT_EQ(TestServer::Seen().instance, reinterpret_cast<HINSTANCE>(first));
    // The second load returns the same handle and raises the count to 2. attaches stays 1, because
    // DllMain sees only the first load.
    EXPECT_EQ(LoadLibraryW(L"c:\\windows\\system32\\TESTSRV"), first)
        << "same file, \".dll\" added, any case";
    EXPECT_EQ(TestServer::Seen().attaches, 1);
    // Count 2 to 1 brings no detach; 1 to 0 detaches. A third free finds no module and answers
    // ERROR_MOD_NOT_FOUND.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(TestServer::Seen().detaches, 0);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(TestServer::Seen().detaches, 1);
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Library, LoadFailuresAnswerTheLoadersErrors)
{
    struct Case
    {
        const char* what;
        Sim::Process* process;
        const WCHAR* name;
        DWORD error;
    };
    // The file lies in the system directory but is not a library, so loading it answers
    // ERROR_BAD_EXE_FORMAT.
    Platform::AddMachineFile(u"C:\\Windows\\System32\\Notes.txt");
    const Case cases[] = {
        {"missing file", &process, L"Missing.dll", ERROR_MOD_NOT_FOUND},
        {"missing path", &process, L"C:\\Other\\TestSrv.dll", ERROR_MOD_NOT_FOUND},
        {"not a library", &process, L"Notes.txt", ERROR_BAD_EXE_FORMAT},
        // A 32-bit process searches SysWOW64, where the library is not.
        {"32-bit process, system directory", &process32, L"TestSrv.dll", ERROR_MOD_NOT_FOUND},
        {"32-bit process, 64-bit library", &process32, L"C:\\Windows\\System32\\TestSrv.dll",
         ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sim::ProcessScope scope(*c.process);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    Sim::ProcessScope scope(process);
    // DllMain refuses the attach, so the load fails and leaves the module unloaded: its count is
    // 0.
    TestServer::failAttach = true;
    EXPECT_EQ(LoadLibraryW(L"TestSrv.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(Platform::LoadedModuleCount(kLibrary), 0u);
}

TEST_F(Library, ExportsAndFileNamesOfALoadedLibrary)
{
    Sim::ProcessScope scope(process);
    HMODULE library = LoadLibraryA("TestSrv.dll");
    ASSERT_NE(library, nullptr);
    FARPROC byName = GetProcAddress(library, "DllCanUnloadNow");
    ASSERT_NE(byName, nullptr);
    // A value below 65536 in the name's place is taken as an ordinal; ordinal 4 is the same export
    // as DllCanUnloadNow.
    EXPECT_EQ(GetProcAddress(library, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(4))), byName);
    EXPECT_EQ(GetProcAddress(library, "DllCanUnloadnow"), nullptr) << "export names keep their case";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    char path[64];
    // The answer is the length without the terminating null.
    EXPECT_EQ(GetModuleFileNameA(library, path, sizeof path), kLibrary.size());
    EXPECT_STREQ(path, "C:\\Windows\\System32\\TestSrv.dll");
    // Too small: cut, terminated, the buffer's size answered with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameA(library, path, 11), 11u);
    // Size 11 holds 10 characters and the null, which is "C:\Windows".
    EXPECT_STREQ(path, "C:\\Windows");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    FreeLibrary(library);
    // After the only FreeLibrary, the handle names no module.
    EXPECT_EQ(GetProcAddress(library, "DllCanUnloadNow"), nullptr);
    EXPECT_EQ(GetModuleFileNameA(library, path, sizeof path), 0u);
}

TEST_F(Library, SystemDirectoryFollowsTheProcessWidth)
{
    struct Case
    {
        Sim::Process* process;
        const char* expected;
    };
    for (const Case& c :
         {Case{&process, "C:\\Windows\\System32"}, Case{&process32, "C:\\Windows\\SysWOW64"}}) {
        SCOPED_TRACE(c.expected);
        Sim::ProcessScope scope(*c.process);
        char directory[64];
        UINT length = static_cast<UINT>(std::strlen(c.expected));
        EXPECT_EQ(GetSystemDirectoryA(directory, sizeof directory), length);
        EXPECT_STREQ(directory, c.expected);
        // A buffer of exactly the length is one short. Both directories are 19 characters, so the
        // answer is 20.
        EXPECT_EQ(GetSystemDirectoryA(directory, length), length + 1) << "the size needed, with the null";
        WCHAR wide[64];
        // The wide form counts WCHARs and gives the same length.
        EXPECT_EQ(GetSystemDirectoryW(wide, 64), length);
    }
}

TEST_F(Library, ProgramStartsAreRecordedAndAnsweredByWhatIsOnTheDisk)
{
    Platform::AddMachineFile(u"C:\\Windows\\System32\\Panel.exe");
    Platform::AddMachineFile(u"C:\\Windows\\SysWOW64\\Panel32.exe");
    struct Case
    {
        const char* commandLine;
        Sim::Process* process;
        UINT answer; // above 31: started
        const char16_t* program;
    };
    // A bare name is searched for and recorded as spelled. A failed start still records what was
    // looked for: an empty line records ".exe", and a library answers ERROR_BAD_FORMAT.
    const Case cases[] = {
        {"Panel.exe DrvConfig 0", &process, 33, u"C:\\Windows\\System32\\Panel.exe"},
        {"panel DrvConfig 0", &process, 33, u"C:\\Windows\\System32\\panel.exe"}, // as spelled
        {"\"C:\\Windows\\System32\\Panel.exe\" x", &process, 33, u"C:\\Windows\\System32\\Panel.exe"},
        {"Missing.exe DrvConfig 0", &process, ERROR_FILE_NOT_FOUND, u"Missing.exe"},
        {"Panel.exe DrvConfig 0", &process32, ERROR_FILE_NOT_FOUND, u"Panel.exe"},
        {"Panel32.exe", &process32, 33, u"C:\\Windows\\SysWOW64\\Panel32.exe"},
        {"TestSrv.dll", &process, ERROR_BAD_FORMAT, u"C:\\Windows\\System32\\TestSrv.dll"},
        {"", &process, ERROR_FILE_NOT_FOUND, u".exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        Sim::ProcessScope scope(*c.process);
        // Each WinExec adds exactly one record, whether the program started or not.
        size_t before = Platform::LaunchRecords().size();
        EXPECT_EQ(WinExec(c.commandLine, 5), c.answer);
        auto records = Platform::LaunchRecords();
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(records.back().process, c.process->Name());
        EXPECT_EQ(records.back().program, c.program);
        // Errors such as ERROR_FILE_NOT_FOUND and ERROR_BAD_FORMAT lie below 32, so an answer of
        // 31 or less means nothing started.
        EXPECT_EQ(records.back().started, c.answer > 31);
        EXPECT_EQ(records.back().show, 5u);
    }
}

TEST_F(Library, StringsCompareWithoutRegardToCase)
{
    Sim::ProcessScope scope(process);
    EXPECT_EQ(lstrcmpiA("C:\\Windows\\System32\\Vxas4420.dll", "c:\\WINDOWS\\system32\\VXAS4420.DLL"), 0);
    EXPECT_LT(lstrcmpiA("abc", "abd"), 0);
    EXPECT_GT(lstrcmpiA("abcd", "ABC"), 0);
    // A null string sorts before any other string.
    EXPECT_LT(lstrcmpiA(nullptr, "a"), 0);
    // Case is ignored beyond ASCII as well.
    EXPECT_EQ(lstrcmpiW(L"\u00E9t\u00E9", L"\u00C9T\u00C9"), 0);
    EXPECT_EQ(lstrlenA("four"), 4);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

} // namespace
