// Simulated processes: the system process and user processes (64-bit or 32-bit), each with
// its handle table. A simulated thread belongs to one process at a time; ProcessScope lets a
// test thread act as a thread of a user process.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Ob.h"

#include <cstdint>
#include <map>
#include <memory>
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
class UserSpace;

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
    // The process object (drivers may reference it); it must be unreferenced when the process goes.
    PEPROCESS Eprocess() { return eprocess_; }
    // STATUS_PENDING until the process has ended, then its exit status.
    NTSTATUS ExitStatus() const { return ended_ ? exitStatus_ : STATUS_PENDING; }
    ULONG Id() const { return id_; }
    // Highest user address plus one: 4 GB for a 32-bit process, else the 64-bit user limit.
    uint64_t UserAddressLimit() const;

    // ---- User memory: this process's own blocks, the only memory its user buffers may name.
    // Allocates zeroed, page-aligned, writable user memory; a 32-bit process's memory lies below
    // 2 GB. Returns nullptr when none can be had or the process has ended.
    void* AllocateUserMemory(size_t bytes);
    // Frees a block from AllocateUserMemory: its user view goes at once (a later touch faults and
    // is reported), while pages that a driver locked stay until the last unlock.
    bool FreeUserMemory(void* address);
    // Makes a block read-only or writable again.
    bool ProtectUserMemory(void* address, bool writable);
    // Whether every byte of the range lies in this process's live blocks, writable if asked.
    bool ContainsUserRange(const void* address, size_t bytes, bool write);
    // Counts a lock on every block that [address, address + bytes) overlaps. Answers false, and
    // locks nothing, unless the range lies wholly in live blocks of this process.
    bool LockUserRange(const void* address, size_t bytes);
    // Drops the locks that LockUserRange took on the same range; the last lock of a freed block
    // releases its pages.
    void UnlockUserRange(const void* address, size_t bytes);
    // Whether the range reaches into a block that this process freed while it was locked.
    bool OverlapsFreedUserMemory(const void* address, size_t bytes);
    // Maps locked pages of this process a second time, at a system address (see UserSpace).
    void* MapLockedUserPages(uintptr_t firstPage, size_t pages, bool writable);

    // Ends the process once its threads have ended: its handles close in its own context
    // (drivers see CLEANUP and CLOSE from it), then its memory is freed; locked pages stay until
    // their last unlock. The object stays (MDLs and IRPs may still name it) until the machine goes.
    // A process that ends with pages a driver still holds locked is reported
    // (PROCESS_HAS_LOCKED_PAGES); the pages stay until their last unlock all the same.
    void End();
    bool HasEnded() const { return ended_; }
    // Kills the process as TerminateProcess does, from a thread of another process: its threads
    // are terminated (each ends at its next point in user mode; a thread held in a kernel wait
    // keeps the process alive until the wait ends, as on the platform) and signal their thread
    // objects, the threads those ends woke run until they wait, and then the process ends as
    // End() says. A thread that does not end within a minute of virtual time is fatal.
    void Terminate(NTSTATUS exitStatus);

private:
    Machine& machine_;
    std::string name_;
    bool is32Bit_;
    bool isSystem_;
    ULONG id_;
    bool ended_ = false;
    NTSTATUS exitStatus_ = STATUS_SUCCESS;
    HandleTable handles_;
    HandleTable kernelHandles_;
    alignas(16) unsigned char eprocessStorage_[32 + sizeof(_EPROCESS)];
    PEPROCESS eprocess_;
    std::unique_ptr<UserSpace> userSpace_;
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
