// User memory: each process's blocks are shared views of the process's memory file, mapped
// where the host chooses (below 2 GB for a 32-bit process); a locked range can be mapped again
// as a system alias. A view or alias that goes away is not unmapped but replaced by an
// inaccessible reservation kept for a while (a bounded quarantine), so that a later touch faults
// at an address nothing else has taken, and the fault handler can say what was touched.
#include "Sim/Core/UserMemory.h"

#include "Sim/Core/Process.h"
#include "Sim/Core/UserMemoryFaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

namespace Sim {

namespace {

constexpr size_t kPageSize = 0x1000;
// Address space kept inaccessible after views and aliases go, per class (low and high).
constexpr size_t kQuarantineBytes = 64u << 20;
constexpr uintptr_t kLowLimit = 0x100000000ULL;

size_t RoundToPages(size_t bytes)
{
    return (bytes + kPageSize - 1) & ~(kPageSize - 1);
}

struct Quarantine
{
    std::deque<std::pair<uintptr_t, size_t>> ranges;
    size_t bytes = 0;
};

struct State
{
    std::map<uintptr_t, UserRegion> regions;
    Quarantine low;
    Quarantine high;
    bool checkContexts = false;
    Process* running = nullptr;
};

State& Global()
{
    static State* state = new State; // outlives every machine and the fault handler's last use
    return *state;
}

int ViewProtection(const UserRegion& region)
{
    if (!region.open) {
        return PROT_NONE;
    }
    return region.writable ? PROT_READ | PROT_WRITE : PROT_READ;
}

// Drops the oldest quarantined ranges of the class while it is over its budget (or all of it).
void TrimQuarantine(Quarantine& quarantine, size_t budget)
{
    State& state = Global();
    while (quarantine.bytes > budget && !quarantine.ranges.empty()) {
        auto [start, bytes] = quarantine.ranges.front();
        quarantine.ranges.pop_front();
        quarantine.bytes -= bytes;
        munmap(reinterpret_cast<void*>(start), bytes);
        state.regions.erase(start);
    }
}

// Replaces the range by an inaccessible reservation, recorded as `kind`; `tail` bytes of
// reservation that follow it go with it when the quarantine lets it go.
void Retire(uintptr_t start, UserRegionKind kind, size_t tail)
{
    State& state = Global();
    auto it = state.regions.find(start);
    if (it == state.regions.end()) {
        return;
    }
    size_t bytes = it->second.end - start;
    mmap(reinterpret_cast<void*>(start), bytes, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    it->second.kind = kind;
    it->second.owner = nullptr;
    it->second.open = false;
    Quarantine& quarantine = start < kLowLimit ? state.low : state.high;
    quarantine.ranges.emplace_back(start, bytes + tail);
    quarantine.bytes += bytes + tail;
    TrimQuarantine(quarantine, kQuarantineBytes);
}

UserRegion NewRegion(uintptr_t end, UserRegionKind kind, Process& owner, bool writable)
{
    UserRegion region;
    region.end = end;
    region.kind = kind;
    region.owner = kind == UserRegionKind::View ? &owner : nullptr;
    region.ownerName = owner.Name();
    region.ownerId = owner.Id();
    region.writable = writable;
    State& state = Global();
    region.open = !state.checkContexts || state.running == &owner || kind != UserRegionKind::View;
    return region;
}

} // namespace

std::mutex& UserMemoryLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

bool FindUserRegion(uintptr_t address, UserRegion* found)
{
    State& state = Global();
    auto it = state.regions.upper_bound(address);
    if (it == state.regions.begin()) {
        return false;
    }
    --it;
    if (address >= it->second.end) {
        return false;
    }
    *found = it->second;
    found->start = it->first;
    return true;
}

void OpenFaultedRegion(uintptr_t start)
{
    State& state = Global();
    auto it = state.regions.find(start);
    if (it == state.regions.end()) {
        return;
    }
    UserRegion& region = it->second;
    if (region.kind == UserRegionKind::View) {
        // The access goes through; the next context switch closes the view again.
        region.open = true;
        mprotect(reinterpret_cast<void*>(start), region.end - start, ViewProtection(region));
    } else {
        // What is gone stays gone: the rest of the access reaches scratch memory.
        mmap(reinterpret_cast<void*>(start), region.end - start, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        region.kind = UserRegionKind::Scratch;
    }
}

Process* RunningContext()
{
    return Global().checkContexts ? Global().running : nullptr;
}

// ---- UserSpace ------------------------------------------------------------------------------

UserSpace::UserSpace(Process& owner) : owner_(owner)
{
    InstallUserMemoryFaultHandler();
}

UserSpace::~UserSpace()
{
    End();
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    // Pages still locked by a forgotten MDL go with the process.
    for (auto& [start, block] : blocks_) {
        (void)start;
        ReleasePages(block);
    }
    blocks_.clear();
    if (Global().running == &owner_) {
        Global().running = nullptr;
    }
    if (file_ >= 0) {
        close(file_);
    }
}

void* UserSpace::Allocate(size_t bytes)
{
    if (bytes == 0) {
        return nullptr;
    }
    size_t size = RoundToPages(bytes);
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    if (ended_ || size < bytes) {
        return nullptr;
    }
    if (file_ < 0) {
        std::string name = "user memory of " + owner_.Name();
        file_ = memfd_create(name.c_str(), MFD_CLOEXEC);
        if (file_ < 0) {
            return nullptr;
        }
    }
    uint64_t offset = fileSize_;
    if (ftruncate(file_, off_t(offset + size)) != 0) {
        return nullptr;
    }
    fileSize_ = offset + size;
    State& state = Global();
    UserRegion region = NewRegion(0, UserRegionKind::View, owner_, true);
    // The view is followed by an inaccessible page, so that no two blocks touch: a range that
    // runs past its block is refused and an overrun faults.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (owner_.Is32Bit() ? MAP_32BIT : 0);
    void* address = mmap(nullptr, size + kPageSize, PROT_NONE, flags, -1, 0);
    if (address == MAP_FAILED && owner_.Is32Bit()) {
        TrimQuarantine(state.low, 0); // low address space is scarce: give the quarantine back
        address = mmap(nullptr, size + kPageSize, PROT_NONE, flags, -1, 0);
    }
    if (address == MAP_FAILED) {
        return nullptr;
    }
    auto start = reinterpret_cast<uintptr_t>(address);
    if (start + size > owner_.UserAddressLimit() ||
        mmap(address, size, ViewProtection(region), MAP_SHARED | MAP_FIXED, file_, off_t(offset)) ==
            MAP_FAILED) {
        munmap(address, size + kPageSize);
        return nullptr;
    }
    region.end = start + size;
    state.regions[start] = region;
    blocks_[start] = Block{size, offset};
    return address;
}

void UserSpace::ReleaseView(uintptr_t start, Block& block, bool processEnded)
{
    Retire(start, processEnded ? UserRegionKind::EndedView : UserRegionKind::FreedView, kPageSize);
    block.freed = true;
    if (block.locks == 0) {
        ReleasePages(block);
        blocks_.erase(start);
    }
}

void UserSpace::ReleasePages(Block& block)
{
    if (file_ >= 0) {
        fallocate(file_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(block.fileOffset),
                  off_t(block.bytes));
    }
}

bool UserSpace::Free(void* address)
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(address));
    if (it == blocks_.end() || it->second.freed) {
        return false;
    }
    ReleaseView(it->first, it->second, false);
    return true;
}

bool UserSpace::Protect(void* address, bool writable)
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(address));
    if (it == blocks_.end() || it->second.freed) {
        return false;
    }
    it->second.writable = writable;
    UserRegion& region = Global().regions[it->first];
    region.writable = writable;
    mprotect(address, it->second.bytes, ViewProtection(region));
    return true;
}

size_t UserSpace::End()
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    ended_ = true;
    size_t lockedPages = 0;
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        auto next = std::next(it);
        if (it->second.locks != 0) {
            lockedPages += (it->second.bytes + kPageSize - 1) / kPageSize;
        }
        if (!it->second.freed) {
            ReleaseView(it->first, it->second, true);
        }
        it = next;
    }
    // With no page locked nothing maps the process's memory again: its file goes now, not with
    // the machine (a run that ends many processes would run out of descriptors).
    if (lockedPages == 0 && file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    return lockedPages;
}

template <typename Visit> void UserSpace::ForEachBlockIn(uintptr_t start, uintptr_t end, Visit visit)
{
    if (end < start) {
        end = UINTPTR_MAX;
    }
    // Blocks do not overlap, so the last one that starts at or before `start` is the only one
    // before it that can reach into the range.
    auto it = blocks_.upper_bound(start);
    if (it != blocks_.begin()) {
        auto previous = std::prev(it);
        if (previous->first + previous->second.bytes > start) {
            it = previous;
        }
    }
    while (it != blocks_.end() && it->first < end) {
        auto next = std::next(it);
        visit(it);
        it = next;
    }
}

bool UserSpace::Contains(const void* address, size_t bytes, bool write)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + bytes;
    if (end < start) {
        return false;
    }
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    // The blocks met must follow each other without a gap from `start` to `end`.
    uintptr_t cursor = start;
    bool usable = true;
    ForEachBlockIn(start, end, [&](auto block) {
        const Block& entry = block->second;
        if (block->first > cursor || entry.freed || (write && !entry.writable)) {
            usable = false;
        }
        cursor = block->first + entry.bytes;
    });
    return usable && cursor >= end;
}

bool UserSpace::Lock(const void* address, size_t bytes)
{
    if (!Contains(address, bytes, false)) {
        return false;
    }
    auto start = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    bool freed = false;
    ForEachBlockIn(start, start + bytes, [&](auto block) { freed |= block->second.freed; });
    if (freed) {
        return false; // freed in between
    }
    ForEachBlockIn(start, start + bytes, [](auto block) { block->second.locks++; });
    return true;
}

void UserSpace::Unlock(const void* address, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    ForEachBlockIn(start, start + bytes, [this](auto block) {
        Block& entry = block->second;
        if (entry.locks != 0 && --entry.locks == 0 && entry.freed) {
            ReleasePages(entry);
            blocks_.erase(block);
        }
    });
}

bool UserSpace::OverlapsFreed(const void* address, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    bool freed = false;
    ForEachBlockIn(start, start + bytes, [&](auto block) { freed |= block->second.freed; });
    return freed;
}

void* UserSpace::MapSystem(uintptr_t firstPage, size_t pages, bool writable)
{
    size_t size = pages * kPageSize;
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        return nullptr;
    }
    auto base = reinterpret_cast<uintptr_t>(reserved);
    int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    // Each run of pages within one block maps the block's part of the memory file.
    bool mapped = true;
    uintptr_t cursor = firstPage;
    uintptr_t end = firstPage + size;
    ForEachBlockIn(firstPage, end, [&](auto block) {
        uintptr_t from = std::max(cursor, block->first);
        uintptr_t to = std::min(end, block->first + block->second.bytes);
        if (from != cursor || block->second.locks == 0) {
            mapped = false;
            return;
        }
        void* at =
            mmap(reinterpret_cast<void*>(base + (from - firstPage)), to - from, protection,
                 MAP_SHARED | MAP_FIXED, file_, off_t(block->second.fileOffset + (from - block->first)));
        mapped &= at != MAP_FAILED;
        cursor = to;
    });
    if (!mapped || cursor < end) {
        munmap(reserved, size);
        return nullptr;
    }
    Global().regions[base] = NewRegion(base + size, UserRegionKind::Alias, owner_, writable);
    return reserved;
}

// ---- Mappings and contexts ------------------------------------------------------------------

namespace UserMemory {

void UnmapSystem(void* base, size_t /*pages*/)
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    Retire(reinterpret_cast<uintptr_t>(base), UserRegionKind::DeadAlias, 0);
}

bool OverlapsAnyUserView(const void* address, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + bytes < start ? UINTPTR_MAX : start + bytes;
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    State& state = Global();
    auto it = state.regions.upper_bound(start);
    if (it != state.regions.begin() && std::prev(it)->second.end > start) {
        --it;
    }
    for (; it != state.regions.end() && it->first < end; ++it) {
        UserRegionKind kind = it->second.kind;
        if (kind == UserRegionKind::View || kind == UserRegionKind::FreedView ||
            kind == UserRegionKind::EndedView) {
            return true;
        }
    }
    return false;
}

namespace {

void ApplyContexts()
{
    State& state = Global();
    for (auto& [start, region] : state.regions) {
        if (region.kind != UserRegionKind::View) {
            continue;
        }
        bool open = !state.checkContexts || region.owner == state.running;
        if (open != region.open) {
            region.open = open;
            mprotect(reinterpret_cast<void*>(start), region.end - start, ViewProtection(region));
        }
    }
}

} // namespace

void EnterContext(Process* running)
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    State& state = Global();
    if (running != nullptr && running->IsSystem()) {
        running = nullptr;
    }
    state.checkContexts = true;
    state.running = running;
    ApplyContexts();
}

void OpenAllContexts()
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    State& state = Global();
    state.checkContexts = false;
    state.running = nullptr;
    ApplyContexts();
}

bool ChecksContexts()
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    return Global().checkContexts;
}

} // namespace UserMemory

} // namespace Sim
