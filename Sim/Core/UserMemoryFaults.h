// Internal to the user-memory files: the registry of views and aliases that the fault handler
// reads, and the handler itself.
#pragma once

#include "Platform/Nt/NtTypes.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Sim {

class Process;

enum class UserRegionKind
{
    View,      // a live block of a process
    Alias,     // a live system mapping of locked pages
    FreedView, // a block its process freed
    EndedView, // a block of a process that ended
    DeadAlias, // a system mapping that was removed
    Scratch,   // a freed range that faulted once and now absorbs the rest of the access
};

struct UserRegion
{
    uintptr_t start = 0;
    uintptr_t end = 0;
    UserRegionKind kind = UserRegionKind::View;
    Process* owner = nullptr; // live views only
    std::string ownerName;
    ULONG ownerId = 0;
    bool writable = true;
    bool open = true; // a view accessible in the current context
};

// Guards every user space, the registry and the context state.
std::mutex& UserMemoryLock();
// The registered region holding the address (lock held).
bool FindUserRegion(uintptr_t address, UserRegion* found);
// Lets a reported access go on: opens a closed view, or puts scratch memory where something
// was removed (lock held).
void OpenFaultedRegion(uintptr_t start);
// The process whose views are open while contexts are checked, else null (lock held).
Process* RunningContext();
// Installs the fault handler once; faults elsewhere go on to the handler installed before.
void InstallUserMemoryFaultHandler();

} // namespace Sim
