#include "Sim/Core/Process.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Core/Machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sys/mman.h>

namespace Sim {

namespace {

std::atomic<ULONG> gNextProcessId{8};

// Kernel handles carry the top bit, as on the platform, so that a value from user mode can
// never name one.
constexpr uintptr_t kKernelHandleBase = 0xFFFFFFFF80000000ULL;

// Handle values are unique across every table of the machine and never reused, so a handle used
// in another process's context, or after its close, fails instead of naming another object.
std::atomic<uintptr_t> gNextHandle{4};

// The highest user address of a 64-bit process plus one (the platform's user probe address).
constexpr uint64_t kUserLimit64 = 0x7FFFFFFF0000ULL;
constexpr uint64_t kUserLimit32 = 0x100000000ULL;

} // namespace

HandleTable::~HandleTable()
{
    CloseAll();
}

HANDLE HandleTable::Insert(PVOID object, ACCESS_MASK access)
{
    std::lock_guard<std::mutex> lock(lock_);
    uintptr_t value = gNextHandle.fetch_add(4);
    if (kernelTable_) {
        value |= kKernelHandleBase;
    }
    entries_[value] = Entry{object, access};
    return reinterpret_cast<HANDLE>(value);
}

bool HandleTable::Lookup(HANDLE handle, Entry* entry) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) {
        return false;
    }
    *entry = it->second;
    return true;
}

bool HandleTable::LookupAndReference(HANDLE handle, Entry* entry) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) {
        return false;
    }
    *entry = it->second;
    ObfReferenceObject(entry->object);
    return true;
}

bool HandleTable::Remove(HANDLE handle, Entry* entry)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) {
        return false;
    }
    *entry = it->second;
    entries_.erase(it);
    return true;
}

unsigned HandleTable::CountHandlesTo(PVOID object) const
{
    std::lock_guard<std::mutex> lock(lock_);
    unsigned count = 0;
    for (auto& entry : entries_) {
        count += entry.second.object == object ? 1 : 0;
    }
    return count;
}

size_t HandleTable::Size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return entries_.size();
}

void HandleTable::CloseAll()
{
    for (;;) {
        HANDLE handle;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (entries_.empty()) {
                return;
            }
            handle = reinterpret_cast<HANDLE>(entries_.rbegin()->first);
        }
        Platform::CloseHandleIn(*this, handle);
    }
}

Process::Process(Machine& machine, std::string name, bool is32Bit, bool isSystem)
    : machine_(machine), name_(std::move(name)), is32Bit_(is32Bit), isSystem_(isSystem),
      id_(isSystem ? 4 : gNextProcessId.fetch_add(4)), handles_(false), kernelHandles_(true)
{
    eprocess_.process = this;
}

Process::~Process()
{
    handles_.CloseAll();
    kernelHandles_.CloseAll();
    std::lock_guard<std::mutex> lock(memoryLock_);
    for (auto& block : userMemory_) {
        munmap(reinterpret_cast<void*>(block.first), block.second.bytes);
    }
}

uint64_t Process::UserAddressLimit() const
{
    return is32Bit_ ? kUserLimit32 : kUserLimit64;
}

void* Process::AllocateUserMemory(size_t bytes)
{
    if (bytes == 0) {
        return nullptr;
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (is32Bit_) {
        flags |= MAP_32BIT;
    }
    void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    if (reinterpret_cast<uint64_t>(address) + bytes > UserAddressLimit()) {
        munmap(address, bytes);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(memoryLock_);
    userMemory_[reinterpret_cast<uintptr_t>(address)] = UserBlock{bytes};
    return address;
}

bool Process::FreeUserMemory(void* address)
{
    std::lock_guard<std::mutex> lock(memoryLock_);
    auto it = userMemory_.find(reinterpret_cast<uintptr_t>(address));
    if (it == userMemory_.end() || it->second.freed) {
        return false;
    }
    if (it->second.locks != 0) {
        it->second.freed = true; // unmapped by the last unlock
        return true;
    }
    munmap(address, it->second.bytes);
    userMemory_.erase(it);
    return true;
}

template <typename Visit> void Process::ForEachBlockIn(uintptr_t start, uintptr_t end, Visit visit)
{
    if (end < start) {
        end = UINTPTR_MAX;
    }
    // Blocks do not overlap, so the last one that starts at or before `start` is the only one
    // before it that can reach into the range.
    auto it = userMemory_.upper_bound(start);
    if (it != userMemory_.begin()) {
        auto previous = std::prev(it);
        if (previous->first + previous->second.bytes > start) {
            it = previous;
        }
    }
    while (it != userMemory_.end() && it->first < end) {
        auto next = std::next(it);
        visit(it);
        it = next;
    }
}

bool Process::LockUserRange(const void* address, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + bytes;
    std::lock_guard<std::mutex> lock(memoryLock_);
    bool freed = false;
    ForEachBlockIn(start, end, [&](auto block) { freed |= block->second.freed; });
    if (freed) {
        return false;
    }
    ForEachBlockIn(start, end, [](auto block) { block->second.locks++; });
    return true;
}

void Process::UnlockUserRange(const void* address, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + bytes;
    std::lock_guard<std::mutex> lock(memoryLock_);
    ForEachBlockIn(start, end, [this](auto block) {
        UserBlock& entry = block->second;
        if (entry.locks != 0 && --entry.locks == 0 && entry.freed) {
            munmap(reinterpret_cast<void*>(block->first), entry.bytes);
            userMemory_.erase(block);
        }
    });
}

bool Process::OverlapsFreedUserMemory(const void* address, size_t bytes)
{
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + bytes;
    std::lock_guard<std::mutex> lock(memoryLock_);
    bool freed = false;
    ForEachBlockIn(start, end, [&](auto block) { freed |= block->second.freed; });
    return freed;
}

Process& CurrentProcess()
{
    return *RequireThread("CurrentProcess").process;
}

Process& RequireUserProcess(const char* caller)
{
    Process& process = CurrentProcess();
    if (process.IsSystem()) {
        std::fprintf(stderr,
                     "*** simulated machine: %s called outside a user process (use Sim::ProcessScope)\n",
                     caller);
        std::abort();
    }
    return process;
}

HandleTable& KernelHandles()
{
    return Machine::Current().SystemProcess().KernelHandleTable();
}

ProcessScope::ProcessScope(Process& process)
{
    ThreadRecord& thread = RequireThread("ProcessScope");
    previous_ = thread.process;
    thread.process = &process;
}

ProcessScope::~ProcessScope()
{
    RequireThread("ProcessScope").process = previous_;
}

} // namespace Sim
