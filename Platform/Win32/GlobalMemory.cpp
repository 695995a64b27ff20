// Global memory blocks. Handles are checked against the live blocks: freeing one twice or
// locking a freed one fails as on Windows instead of touching freed memory. In a simulated user
// process a block's bytes are that process's user memory, so a driver can probe, lock and map a
// buffer the process allocated this way; host tools outside the machine get host memory.
#include "Platform/Win32/WinGlobal.h"
#include "Platform/Win32/WinGlobalHost.h"

#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct Block
{
    std::vector<uint8_t> bytes; // host memory, outside a simulated process
    Sim::Process* process = nullptr;
    void* user = nullptr; // the process's user memory, inside one (freed by GlobalFree only: a
                          // block left allocated goes with its process)
    size_t size = 0;      // what was asked for (the memory holds at least one byte)
    bool moveable = false;
    int locks = 0;

    uint8_t* Data() { return user ? static_cast<uint8_t*>(user) : bytes.data(); }
};

// The calling simulated user process, or null for host code and the system process.
Sim::Process* UserProcess()
{
    Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
    if (thread == nullptr || thread->process == nullptr || thread->process->IsSystem()) {
        return nullptr;
    }
    return thread->process;
}

// Gives the block `bytes` zeroed bytes, keeping what fits of its old contents.
bool Resize(Block& block, size_t bytes)
{
    size_t size = bytes == 0 ? 1 : bytes;
    if (block.process == nullptr) {
        block.bytes.resize(size, 0);
        return true;
    }
    void* memory = block.process->AllocateUserMemory(size);
    if (memory == nullptr) {
        return false;
    }
    if (block.user) {
        std::memcpy(memory, block.user, std::min(size, block.size == 0 ? size_t{1} : block.size));
        block.process->FreeUserMemory(block.user);
    }
    block.user = memory;
    return true;
}

std::mutex g_lock;
std::unordered_map<HGLOBAL, std::unique_ptr<Block>> g_blocks;
std::function<void(HGLOBAL)> g_freeObserver; // under g_lock

void Fail(DWORD error)
{
    // Host tools outside the simulated machine have no last error.
    if (Sim::CurrentThreadRecord() != nullptr) {
        SetLastError(error);
    }
}

// A fixed block's handle is its address; a movable block's handle is the block record.
HGLOBAL HandleOf(Block* block)
{
    return block->moveable ? static_cast<HGLOBAL>(block) : static_cast<HGLOBAL>(block->Data());
}

Block* Find(HGLOBAL handle)
{
    auto it = g_blocks.find(handle);
    return it == g_blocks.end() ? nullptr : it->second.get();
}

} // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    if ((uFlags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0 || dwBytes > (SIZE_T{1} << 31)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto block = std::make_unique<Block>();
    block->moveable = (uFlags & GMEM_MOVEABLE) != 0;
    // At least one byte, so that a fixed block has an address of its own; the contents are zero
    // whether or not GMEM_ZEROINIT is asked for.
    block->process = UserProcess();
    if (!Resize(*block, dwBytes)) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block->size = dwBytes;
    HGLOBAL handle = HandleOf(block.get());
    std::lock_guard<std::mutex> guard(g_lock);
    g_blocks.emplace(handle, std::move(block));
    return handle;
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Block* block = Find(hMem);
    if (block == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A fixed block would move: allowed only with GMEM_MOVEABLE; a locked movable block cannot
    // move either.
    if ((!block->moveable && !(uFlags & GMEM_MOVEABLE)) || (block->moveable && block->locks > 0)) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (block->moveable) {
        if (!Resize(*block, dwBytes)) {
            Fail(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        block->size = dwBytes;
        return hMem;
    }
    if (!Resize(*block, dwBytes)) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::unique_ptr<Block> owned = std::move(g_blocks[hMem]);
    g_blocks.erase(hMem);
    owned->size = dwBytes;
    HGLOBAL handle = HandleOf(owned.get());
    g_blocks.emplace(handle, std::move(owned));
    return handle;
}

LPVOID GlobalLock(HGLOBAL hMem)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Block* block = Find(hMem);
    if (block == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (block->moveable) {
        ++block->locks;
    }
    return block->Data();
}

BOOL GlobalUnlock(HGLOBAL hMem)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Block* block = Find(hMem);
    if (block == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!block->moveable) {
        return TRUE;
    }
    if (block->locks == 0) {
        Fail(ERROR_NOT_LOCKED);
        return FALSE;
    }
    --block->locks;
    if (block->locks == 0) {
        Fail(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

SIZE_T GlobalSize(HGLOBAL hMem)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Block* block = Find(hMem);
    if (block == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    return block->size;
}

HGLOBAL GlobalFree(HGLOBAL hMem)
{
    std::unique_ptr<Block> doomed;
    std::function<void(HGLOBAL)> observer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_blocks.find(hMem);
        if (it == g_blocks.end()) {
            Fail(ERROR_INVALID_HANDLE);
            return hMem;
        }
        doomed = std::move(it->second);
        g_blocks.erase(it);
        // The user view goes at once; pages a driver still has locked stay until it unlocks them.
        if (doomed->user) {
            doomed->process->FreeUserMemory(doomed->user);
            observer = g_freeObserver;
        }
    }
    if (observer) {
        observer(hMem);
    }
    return nullptr;
}

namespace Platform {

void ObserveGlobalFrees(std::function<void(HGLOBAL block)> observer)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_freeObserver = std::move(observer);
}

} // namespace Platform
