// Global memory blocks. Handles are checked against the live blocks: freeing one twice or
// locking a freed one fails as on Windows instead of touching freed memory.
#include "Platform/Win32/WinGlobal.h"

#include "Sim/Core/Thread.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct Block
{
    std::vector<uint8_t> bytes;
    size_t size = 0; // what was asked for (bytes holds at least one)
    bool moveable = false;
    int locks = 0;
};

std::mutex g_lock;
std::unordered_map<HGLOBAL, std::unique_ptr<Block>> g_blocks;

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
    return block->moveable ? static_cast<HGLOBAL>(block) : static_cast<HGLOBAL>(block->bytes.data());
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
    block->bytes.assign(dwBytes == 0 ? 1 : dwBytes, 0);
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
        block->bytes.resize(dwBytes == 0 ? 1 : dwBytes, 0);
        block->size = dwBytes;
        return hMem;
    }
    std::unique_ptr<Block> owned = std::move(g_blocks[hMem]);
    g_blocks.erase(hMem);
    owned->bytes.resize(dwBytes == 0 ? 1 : dwBytes, 0);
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
    return block->bytes.data();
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
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_blocks.find(hMem);
    if (it == g_blocks.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return hMem;
    }
    doomed = std::move(it->second);
    g_blocks.erase(it);
    return nullptr;
}
