// User memory of the simulated processes. Each process's blocks are views of its own memory
// file, so that locked pages can be mapped a second time into system space (an alias that
// outlives the user view). Every view and alias is registered here, which lets the fault handler
// name what a stray access touched: freed user memory, an unmapped system mapping, or a view of
// a process whose context is not the current one.
#pragma once

#include "Platform/Nt/NtTypes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Sim {

class Process;

// One process's user blocks. Every call takes the user-memory lock.
class UserSpace
{
public:
    explicit UserSpace(Process& owner);
    ~UserSpace();
    UserSpace(const UserSpace&) = delete;
    UserSpace& operator=(const UserSpace&) = delete;

    // Zeroed, page-aligned blocks; below 2 GB for a 32-bit process. Null when none can be had
    // or the process has ended.
    void* Allocate(size_t bytes);
    // Removes the user view at once; the pages themselves stay while a lock holds them.
    bool Free(void* address);
    // Read-only or read-write (the block must be one from Allocate).
    bool Protect(void* address, bool writable);
    // Frees every block (process end); no block can be allocated afterwards. Answers the pages
    // that locks still held at that moment (they stay until their last unlock).
    size_t End();

    // Whether every byte of the range lies in live blocks of this process with the access.
    bool Contains(const void* address, size_t bytes, bool write);
    // Counts a lock on every block the range overlaps; false (nothing locked) when the range
    // is not wholly in this process's live blocks.
    bool Lock(const void* address, size_t bytes);
    // Drops the locks of Lock; the last lock of a freed block releases its pages.
    void Unlock(const void* address, size_t bytes);
    // Whether the range reaches into a block freed while locked.
    bool OverlapsFreed(const void* address, size_t bytes);
    // Maps the locked pages [firstPage, firstPage + pages * PAGE_SIZE) a second time, at a
    // system address; null when the host has no room. Read-only when `writable` is false.
    void* MapSystem(uintptr_t firstPage, size_t pages, bool writable);

private:
    struct Block
    {
        size_t bytes;
        uint64_t fileOffset;
        unsigned locks = 0;
        bool freed = false;
        bool writable = true;
    };
    template <typename Visit> void ForEachBlockIn(uintptr_t start, uintptr_t end, Visit visit);
    void ReleaseView(uintptr_t start, Block& block, bool processEnded);
    void ReleasePages(Block& block);

    Process& owner_;
    int file_ = -1;
    uint64_t fileSize_ = 0;
    bool ended_ = false;
    std::map<uintptr_t, Block> blocks_;
};

namespace UserMemory {

// Removes a system mapping from UserSpace::MapSystem; a later touch faults and is reported.
void UnmapSystem(void* base, size_t pages);
// Whether any byte of the range lies in a user view of any process (live or not).
bool OverlapsAnyUserView(const void* address, size_t bytes);

// Makes only the running process's user views accessible and every other process's views
// inaccessible (none for null or the system process), so that kernel code touching user
// memory outside its process's context faults. Called by the one-thread-at-a-time schedule
// whenever a thread gets to run; the first call turns the context checks on.
void EnterContext(Process* running);
// Turns the context checks off and opens every view again (schedules where the threads of
// several processes run at once).
void OpenAllContexts();
// Whether EnterContext is in force.
bool ChecksContexts();

} // namespace UserMemory

} // namespace Sim
