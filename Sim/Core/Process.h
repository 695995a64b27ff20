// Simulated processes: the system process and user processes (64-bit or 32-bit), each with
// its handle table. A simulated thread belongs to one process at a time; ProcessScope lets a
// test thread act as a thread of a user process.
#pragma once

#include "Platform/Nt/Ob.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Sim {
class Process;
}

struct _EPROCESS
{
    Sim::Process* process;
};

namespace Sim {

class Machine;

class HandleTable
{
public:
    struct Entry
    {
        PVOID object;
        ACCESS_MASK access;
    };

    explicit HandleTable(bool kernelTable) : kernelTable_(kernelTable) {}
    ~HandleTable();

    // Enters the object (the caller's reference passes to the table).
    HANDLE Insert(PVOID object, ACCESS_MASK access);
    bool Lookup(HANDLE handle, Entry* entry) const;
    // Looks the handle up and references its object while the entry cannot go away.
    bool LookupAndReference(HANDLE handle, Entry* entry) const;
    // Removes the entry; the caller takes over the table's reference.
    bool Remove(HANDLE handle, Entry* entry);
    // Handles that still refer to the object (for "last handle closed").
    unsigned CountHandlesTo(PVOID object) const;
    // Closes every handle (process exit, machine shutdown).
    void CloseAll();
    size_t Size() const;

private:
    bool kernelTable_;
    mutable std::mutex lock_;
    std::map<uintptr_t, Entry> entries_;
};

class Process
{
public:
    Process(Machine& machine, std::string name, bool is32Bit, bool isSystem);
    ~Process();

    const std::string& Name() const { return name_; }
    bool Is32Bit() const { return is32Bit_; }
    bool IsSystem() const { return isSystem_; }
    // The process's own handles; in the system process, those opened without OBJ_KERNEL_HANDLE.
    HandleTable& Handles() { return handles_; }
    // The kernel's handles (OBJ_KERNEL_HANDLE); kept by the system process.
    HandleTable& KernelHandleTable() { return kernelHandles_; }
    PEPROCESS Eprocess() { return &eprocess_; }
    ULONG Id() const { return id_; }
    // Highest user address plus one: 4 GB for a 32-bit process, else the 64-bit user limit.
    uint64_t UserAddressLimit() const;
    // Allocates zeroed, page-aligned user memory of this process; a 32-bit process's memory lies
    // below 4 GB. Returns nullptr when none can be had.
    void* AllocateUserMemory(size_t bytes);
    // Frees a block from AllocateUserMemory. A block whose pages are locked leaves the process at
    // once but stays mapped until its last lock goes, as locked pages do on the platform.
    bool FreeUserMemory(void* address);
    // Counts a lock on every block of this process that [address, address + bytes) overlaps.
    // Answers false, and locks nothing, when the range reaches into a block already freed.
    bool LockUserRange(const void* address, size_t bytes);
    // Drops the locks that LockUserRange took on the same range; the last lock of a freed block
    // unmaps it.
    void UnlockUserRange(const void* address, size_t bytes);
    // Whether the range reaches into a block that this process freed while it was locked.
    bool OverlapsFreedUserMemory(const void* address, size_t bytes);

private:
    Machine& machine_;
    std::string name_;
    bool is32Bit_;
    bool isSystem_;
    ULONG id_;
    HandleTable handles_;
    HandleTable kernelHandles_;
    _EPROCESS eprocess_;
    struct UserBlock
    {
        size_t bytes;
        unsigned locks = 0;
        bool freed = false; // gone from the process, mapped while locked
    };
    // Calls `visit` for every block that overlaps [start, end) (memoryLock_ held).
    template <typename Visit> void ForEachBlockIn(uintptr_t start, uintptr_t end, Visit visit);

    std::mutex memoryLock_;
    std::map<uintptr_t, UserBlock> userMemory_;
};

Process& CurrentProcess();
// The current process, which must be a user process: Win32 calls are made by user programs only,
// and a handle they create must land in a user process's table.
Process& RequireUserProcess(const char* caller);
// The kernel's own handle table (OBJ_KERNEL_HANDLE).
HandleTable& KernelHandles();

// Makes the calling simulated thread a thread of `process` until the scope ends.
class ProcessScope
{
public:
    explicit ProcessScope(Process& process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    Process* previous_;
};

} // namespace Sim
