// What user mode finds on the simulated machine's disk and in its processes: the files present
// (programs and libraries, by full path), the libraries a test program was linked with and that
// processes may load in their stead, each process's loaded libraries, COM's per-thread state
// and the programs launched. One per machine.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/UserModeHost.h"
#include "Sim/Core/Machine.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <cstdint>
#include <vector>

namespace Sim {

class Process;

class UserModules : public MachineService
{
public:
    explicit UserModules(Machine&) {}

    struct Loaded
    {
        const Platform::LinkedModule* module; // owned by `linked`
        HMODULE handle;
        unsigned count;
        bool threadCallsOff;
    };

    struct ComThread
    {
        unsigned count = 0;
        DWORD model = 0;
        Process* process = nullptr;
    };

    // Guards every member.
    std::mutex lock;
    // The files on the disk: full paths as given, by their upper-cased form.
    std::map<std::u16string, std::u16string> files;
    // The content of the disk's files (a file without an entry is empty), by the same key.
    std::map<std::u16string, std::vector<uint8_t>> contents;
    // Folders made without a file below them (upper-cased, without the closing backslash).
    std::set<std::u16string> folders;
    // Bytes the disk can still take; a write beyond them fails as with a full disk.
    uint64_t diskFree = UINT64_MAX;
    // The opens of disk files, for the sharing check: by open id, the file's key, whether it
    // reads, whether it writes, and its share mode.
    struct OpenFile
    {
        std::u16string key;
        bool reads;
        bool writes;
        DWORD share;
    };
    std::map<uint64_t, OpenFile> openFiles;
    uint64_t nextOpenId = 1;
    // Linked libraries by their upper-cased full path.
    std::map<std::u16string, Platform::LinkedModule> linked;
    // Libraries each process has loaded, in load order.
    std::map<Process*, std::vector<Loaded>> loaded;
    // Libraries that COM loaded for a process (one reference each, kept until COM frees them).
    std::map<Process*, std::vector<HMODULE>> comLibraries;
    // COM's state per simulated thread (by thread id).
    std::map<ULONG, ComThread> comThreads;
    std::vector<Platform::LaunchRecord> launches;
    // Each process's program file and current folder, as given (WinExec searches both first).
    std::map<Process*, std::u16string> programFiles;
    std::map<Process*, std::u16string> currentFolders;
    // Linked programs by their upper-cased full path.
    std::map<std::u16string, Platform::ProgramEntry> programs;
    uintptr_t nextModuleHandle = 0x10000000;

    static UserModules& Current() { return Machine::Current().Service<UserModules>(); }
};

std::u16string UpperPath(std::u16string_view path);

} // namespace Sim
