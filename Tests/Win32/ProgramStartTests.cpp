// Named mutexes across a machine's processes, programs started by WinExec when the program was
// linked in (a new process whose first thread runs the entry with the command's arguments), and
// where WinExec looks for a program named without a folder.
#include "Platform/Win32/UserModeHost.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

const wchar_t kName[] = L"com.example.Program.exe";

class ProgramStart : public ::testing::Test
{
protected:
    Sim::Machine machine;
    Sim::Process& first = machine.CreateProcess("first.exe", false);
    Sim::Process& second = machine.CreateProcess("second.exe", false);
};

TEST_F(ProgramStart, AMutexNameIsSeenFromAnotherProcessUntilItsLastHandleCloses)
{
    HANDLE held = nullptr;
    {
        Sim::ProcessScope scope(first);
        EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        held = CreateMutexW(nullptr, FALSE, kName);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    {
        Sim::ProcessScope scope(second);
        HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(CloseHandle(opened));
        // Names are case-sensitive.
        EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"COM.EXAMPLE.PROGRAM.EXE"), nullptr);
        // A second creation opens the same object and says so.
        HANDLE again = CreateMutexW(nullptr, FALSE, kName);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_TRUE(CloseHandle(again));
    }
    {
        Sim::ProcessScope scope(first);
        EXPECT_TRUE(CloseHandle(held));
    }
    Sim::ProcessScope scope(second);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
}

// A test's observer runs after each call has answered, and the caller still reads its own error.
TEST_F(ProgramStart, AnObserverSeesEachMutexCallWithTheCallersErrorKept)
{
    Sim::ProcessScope scope(first);
    std::vector<std::u16string> seen;
    Platform::ObserveMutexCalls([&](const std::u16string& name) {
        seen.push_back(name);
        SetLastError(ERROR_INVALID_DATA);
    });
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE held = CreateMutexW(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE again = CreateMutexW(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    Platform::ObserveMutexCalls(nullptr);
    EXPECT_EQ(seen, (std::vector<std::u16string>(3, u"com.example.Program.exe")));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(held));
}

TEST_F(ProgramStart, MutexRequestsOutsideWhatIsOfferedFail)
{
    Sim::ProcessScope scope(first);
    HANDLE held = CreateMutexW(nullptr, FALSE, kName);
    struct Case
    {
        const char* what;
        std::function<HANDLE()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"initially owned", [] { return CreateMutexW(nullptr, TRUE, L"other"); }, ERROR_NOT_SUPPORTED},
        {"more than all access", [] { return OpenMutexW(0x10000000, FALSE, kName); }, ERROR_ACCESS_DENIED},
        {"no name", [] { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr); }, ERROR_INVALID_PARAMETER},
        {"empty name", [] { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L""); }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A wait on it is not offered.
    EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(held));
}

TEST_F(ProgramStart, ALinkedProgramRunsInANewProcessWithTheArguments)
{
    static std::atomic<int> runs{0};
    static std::u16string seenArguments;
    static std::string seenProcess;
    static std::atomic<int> seenShow{0};
    runs = 0;
    Platform::InstallLinkedProgram(u"C:\\Windows\\System32\\Panel.exe",
                                   [](const std::u16string& arguments, int show) {
                                       seenArguments = arguments;
                                       seenProcess = Sim::CurrentProcess().Name();
                                       seenShow = show;
                                       ++runs;
                                       return 0;
                                   });
    Sim::ProcessScope scope(first);
    EXPECT_EQ(WinExec("Panel.exe  DrvConfig 0", SW_SHOW), 33u);
    machine.RunFor(100 * 10000);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seenArguments, u"DrvConfig 0");
    EXPECT_EQ(seenProcess, "Panel.exe");
    EXPECT_EQ(seenShow, SW_SHOW);
    auto records = Platform::LaunchRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ran);

    // A quoted path with no arguments; a program only on the disk starts nothing.
    EXPECT_EQ(WinExec("\"C:\\Windows\\System32\\Panel.exe\"", SW_SHOW), 33u);
    machine.RunFor(100 * 10000);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(seenArguments, u"");
    Platform::AddMachineFile(u"C:\\Windows\\System32\\Other.exe");
    EXPECT_EQ(WinExec("Other.exe", SW_SHOW), 33u);
    machine.RunFor(100 * 10000);
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(Platform::LaunchRecords().back().ran);
}

// A bare name is looked for beside the caller's program first, then in its current folder, and
// only then in the system's folders; a name with a folder is taken as given and never searched.
TEST_F(ProgramStart, ABareNameIsLookedForBesideTheCallerBeforeTheSystemFolders)
{
    Platform::SetProcessProgramFile(first, u"C:\\Program Files\\Host App\\first.exe");
    Platform::SetProcessCurrentFolder(first, u"D:\\Projects\\");
    {
        Sim::ProcessScope scope(first);
        EXPECT_EQ(WinExec("Tool.exe", SW_SHOW), static_cast<UINT>(ERROR_FILE_NOT_FOUND));
        // Each file added is found before the ones already there.
        const char16_t* const order[] = {
            u"C:\\Windows\\Tool.exe",
            u"C:\\Windows\\System\\Tool.exe",
            u"C:\\Windows\\System32\\Tool.exe",
            u"D:\\Projects\\Tool.exe",
            u"C:\\Program Files\\Host App\\Tool.exe",
        };
        for (const char16_t* path : order) {
            Platform::AddMachineFile(path);
            EXPECT_EQ(WinExec("Tool DrvConfig 0", SW_SHOW), 33u);
            EXPECT_EQ(Platform::LaunchRecords().back().program, path);
        }
        // A full path that is not there fails although the name is found everywhere else.
        EXPECT_EQ(WinExec("\"C:\\Other Folder\\Tool.exe\" DrvConfig 0", SW_SHOW),
                  static_cast<UINT>(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(Platform::LaunchRecords().back().started);
    }
    // A process without a program file or current folder starts with the system directory.
    Sim::ProcessScope scope(second);
    EXPECT_EQ(WinExec("Tool.exe", SW_SHOW), 33u);
    EXPECT_EQ(Platform::LaunchRecords().back().program, u"C:\\Windows\\System32\\Tool.exe");
}

// A started program looks for the programs it starts beside its own file first.
TEST_F(ProgramStart, AStartedProgramSearchesItsOwnFolderFirst)
{
    static std::atomic<UINT> answer{0};
    answer = 0;
    Platform::AddMachineFile(u"C:\\Windows\\System32\\Helper.exe");
    Platform::AddMachineFile(u"C:\\Tools\\Helper.exe");
    Platform::InstallLinkedProgram(u"C:\\Tools\\Starter.exe", [](const std::u16string&, int) {
        answer = WinExec("Helper.exe", SW_SHOW);
        return 0;
    });
    Sim::ProcessScope scope(first);
    EXPECT_EQ(WinExec("\"C:\\Tools\\Starter.exe\"", SW_SHOW), 33u);
    machine.RunFor(100 * 10000);
    EXPECT_EQ(answer, 33u);
    EXPECT_EQ(Platform::LaunchRecords().back().program, u"C:\\Tools\\Helper.exe");
}

} // namespace
