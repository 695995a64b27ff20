// Host-only: what a test or the simulation sets up for user mode on the current machine: the
// files present on its disk, the libraries a test program was linked with (which a process
// "loads" by their file name, calling their DllMain and exports as Windows would), the record of
// launched programs. (ComHost.h has the registration helper that does what regsvr32 does.)
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/WinLibrary.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Sim {
class Process;
}

namespace Platform {

// The system directory as a process of that width sees it ("C:\Windows\System32", or
// "C:\Windows\SysWOW64" for a 32-bit process), and the Windows directory.
std::u16string SystemDirectoryFor(bool is32Bit);
constexpr const char16_t* kWindowsDirectory = u"C:\\Windows";

typedef BOOL(WINAPI* DllMainRoutine)(HINSTANCE instance, DWORD reason, LPVOID reserved);

struct ModuleExport
{
    std::string name;
    WORD ordinal; // 0: exported by name only
    FARPROC address;
};

// An export's address as GetProcAddress hands it out (the caller casts it back to its type).
template <class Function> FARPROC ExportAddress(Function* function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// A library linked into the test program, standing for the image file at `path`.
struct LinkedModule
{
    std::u16string path; // full path, e.g. C:\Windows\System32\Name.dll
    bool is32Bit = false;
    DllMainRoutine dllMain = nullptr; // the image's entry routine; may be null
    std::vector<ModuleExport> exports;
};

// Puts the library's file on the disk and makes it loadable (replacing one of the same path).
void InstallLinkedModule(const LinkedModule& module);
// Puts a file that is no library of ours on the disk (a program, a document), or takes a file away.
void AddMachineFile(const std::u16string& path);
void RemoveMachineFile(const std::u16string& path);
bool MachineFileExists(const std::u16string& path);
// The content of a disk file (CreateFileW/ReadFile/WriteFile see it); writing makes the file.
void WriteMachineFile(const std::u16string& path, const std::vector<uint8_t>& bytes);
// The content, or nothing when no such file is on the disk.
std::optional<std::vector<uint8_t>> ReadMachineFile(const std::u16string& path);
// An empty folder (a folder also exists while a file lies below it; a drive root always does).
void AddMachineFolder(const std::u16string& path);
// The bytes the disk can still take (unlimited until set): a write that needs more fails with
// ERROR_DISK_FULL after writing what fits, as a full disk does.
void SetMachineDiskFree(uint64_t bytes);

// A program linked into the test program, standing for the program file at `path`: WinExec of
// that file starts a new 64-bit process of the machine whose first thread runs `entry` with the
// command line's arguments (the text after the program's name) and the show state. The process
// stays until the machine goes.
using ProgramEntry = std::function<int(const std::u16string& arguments, int show)>;
void InstallLinkedProgram(const std::u16string& path, ProgramEntry entry);

// The program file a process was started from and its current folder: WinExec looks for a
// program named without a folder in the program file's folder and then in the current folder,
// before the system directories. A process the test makes has neither until they are set; a
// program that WinExec starts has its own file.
void SetProcessProgramFile(Sim::Process& process, const std::u16string& path);
void SetProcessCurrentFolder(Sim::Process& process, const std::u16string& folder);

// Called on the caller's thread each time a CreateMutexW or OpenMutexW has answered, with the
// name (the caller's last error kept): a test's way to start another program at that very
// moment. An empty function removes it.
void ObserveMutexCalls(std::function<void(const std::u16string& name)> observer);

// How many processes have the library loaded now.
unsigned LoadedModuleCount(const std::u16string& path);

// One program start (WinExec, CreateProcess): the command line, the program file it named as it
// was searched for, the show state and the answer given.
struct LaunchRecord
{
    std::string process;
    std::u16string commandLine;
    std::u16string program; // the file found, or the name as given when none was found
    UINT show = 0;
    bool started = false;
    DWORD error = 0;  // the Win32 error when not started
    bool ran = false; // a linked program's entry was started in a new process
};
std::vector<LaunchRecord> LaunchRecords();

} // namespace Platform
