// Executive pool: allocations carry a header with their tag, size and the caller's location,
// and are counted per tag.
#include "Platform/Nt/Ex.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ExHost.h"

#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/Ke.h"
#include "Sim/Core/Kernel.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace {

// Written into each header when allocated and set to zero when freed.
constexpr uint64_t kPoolMagic = 0x504F4F4C424C4B21ULL; // "POOLBLK!"
// Written over allocations that are not zeroed, so code reading them before writing sees a fixed
// byte rather than malloc's leftovers.
constexpr unsigned char kFreshFill = 0xC9;

// Placed just before the caller's block. Its size is a multiple of 16, so the block starts a whole
// number of 16-byte units past malloc's pointer.
struct alignas(16) PoolHeader
{
    uint64_t magic;
    ULONG tag;
    POOL_TYPE type;
    // The size the caller asked for, possibly 0. The leak report and range lookups use it.
    SIZE_T size;
    // The caller's source location, named in the POOL_LEAK report.
    const char* file;
    unsigned line;
};

// Range lookups take it shared, so that they add no ordering between the threads that make them.
std::shared_mutex gPoolLock;
// Being in this set is what makes a header live. Free, PoolRetag and the range lookups all test it
// before trusting a header.
std::set<PoolHeader*> gLive; // ordered by address, for range lookups
// Applies to any tag. It is checked before the per-tag count, so a refusal here does not use up
// gFailTagCount.
ULONG gFailNext = 0;
// Only one tag can be failed at a time. A new call replaces the previous tag and count.
ULONG gFailTag = 0;
ULONG gFailTagCount = 0;

// The low bit decides. PagedPool (1) and PagedPoolCacheAligned (5) are paged;
// NonPagedPoolCacheAligned (4) and NonPagedPoolNx (512) are not.
bool IsPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

PVOID Allocate(const char* routine, POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero,
               const std::source_location& where)
{
    // The wrong IRQL is reported, but the allocation still goes ahead.
    if (IsPaged(type) && KeGetCurrentIrql() > APC_LEVEL) {
        Platform::VerifierFail("BAD_POOL_CALLER", "paged pool allocated at DISPATCH_LEVEL or above", where);
    }
    // A size over 2^40 fails without reaching the fault host, so it is neither counted nor
    // recorded by a sweep.
    if (bytes > (SIZE_T(1) << 40) ||
        Platform::AllocationRefused(Platform::AllocationKind::Pool, routine, where)) {
        return nullptr;
    }
    {
        std::lock_guard<std::shared_mutex> lock(gPoolLock);
        if (gFailNext > 0) {
            --gFailNext;
            return nullptr;
        }
        if (gFailTagCount > 0 && tag == gFailTag) {
            --gFailTagCount;
            return nullptr;
        }
    }
    // A zero-byte request still gets one byte, so each allocation has its own address and a set
    // entry of its own.
    auto* header = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + (bytes ? bytes : 1)));
    if (!header) {
        return nullptr;
    }
    *header = PoolHeader{kPoolMagic, tag, type, bytes, where.file_name(), where.line()};
    // Only the requested bytes are written. The spare byte of a zero-size block is left as malloc
    // gave it.
    std::memset(header + 1, zero ? 0 : kFreshFill, bytes);
    // The header goes into gLive only after it is filled in, so lookups never see a half-built
    // block.
    std::lock_guard<std::shared_mutex> lock(gPoolLock);
    gLive.insert(header);
    return header + 1;
}

// Each failure is reported and the block is kept. Only a request that passes every check reaches
// std::free.
void Free(PVOID p, ULONG tag, bool checkTag, const std::source_location& where)
{
    if (!p) {
        Platform::VerifierFail("BAD_POOL_CALLER", "freeing a null pointer", where);
        return;
    }
    // Derived before checking, but not read until membership in gLive is confirmed.
    auto* header = static_cast<PoolHeader*>(p) - 1;
    ULONG allocatedTag = 0;
    {
        std::lock_guard<std::shared_mutex> lock(gPoolLock);
        if (gLive.count(header) == 0) {
            Platform::VerifierFail("BAD_POOL_CALLER", "freeing memory that is not a live pool allocation",
                                   where);
            return;
        }
        allocatedTag = header->tag;
    }
    // Unlike the checks around it, this one reports the problem and still frees.
    if (IsPaged(header->type) && KeGetCurrentIrql() > APC_LEVEL) {
        Platform::VerifierFail("BAD_POOL_CALLER", "paged pool freed at DISPATCH_LEVEL or above", where);
    }
    // As the platform's verifier does: freeing memory that holds an armed timer or a queued DPC
    // would let the clock or a processor write into freed pool.
    if (Sim::Machine::Exists()) {
        if (const char* active =
                Sim::CurrentKernel().ActiveObjectIn(reinterpret_cast<uintptr_t>(p), header->size)) {
            Platform::VerifierFail("POOL_FREED_WITH_ACTIVE_OBJECT",
                                   std::string("pool freed while it holds ") + active, where);
            return;
        }
    }
    // A tag of 0 skips the comparison. ExFreePool also passes checkTag false, so any tag is
    // accepted there.
    if (checkTag && tag != 0 && tag != allocatedTag) {
        Platform::VerifierFail("BAD_POOL_CALLER",
                               "pool freed with tag '" + Platform::PoolTagName(tag) +
                                   "' but allocated with '" + Platform::PoolTagName(allocatedTag) + "'",
                               where);
    }
    {
        std::lock_guard<std::shared_mutex> lock(gPoolLock);
        // This fails if another thread freed the block between the two locked sections.
        if (gLive.erase(header) == 0) {
            Platform::VerifierFail("BAD_POOL_CALLER", "pool allocation freed twice", where);
            return;
        }
    }
    // Cleared before returning the memory, so the stale header no longer holds the magic value.
    header->magic = 0;
    std::free(header);
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                            const std::source_location& where)
{
    // The IRQL rule is checked under the routine's own name. Allocate then adds the paged-pool
    // check.
    Platform::CheckIrql("ExAllocatePoolWithTag", where);
    return Allocate("ExAllocatePoolWithTag", PoolType, NumberOfBytes, Tag, false, where);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, const std::source_location& where)
{
    Platform::CheckIrql("ExAllocatePool", where);
    // ExAllocatePool uses a fixed tag, so its allocations all count under one name.
    return Allocate("ExAllocatePool", PoolType, NumberOfBytes, 'enoN', false, where);
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, const std::source_location& where)
{
    Platform::CheckIrql("ExAllocatePool2", where);
    // Any value without POOL_FLAG_PAGED gives nonpaged pool. For example, POOL_FLAG_NON_PAGED |
    // POOL_FLAG_UNINITIALIZED gives NonPagedPool, filled with kFreshFill instead of zeroed.
    POOL_TYPE type = (Flags & POOL_FLAG_PAGED) ? PagedPool : NonPagedPool;
    return Allocate("ExAllocatePool2", type, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0,
                    where);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag, const std::source_location& where)
{
    Platform::CheckIrql("ExFreePoolWithTag", where);
    Free(P, Tag, true, where);
}

void ExFreePool(PVOID P, const std::source_location& where)
{
    Platform::CheckIrql("ExFreePool", where);
    Free(P, 0, false, where);
}

namespace Platform {

// The low byte comes first, so 0x41424344 reads "DCBA". A byte outside printable ASCII shows as
// '?'.
std::string PoolTagName(ULONG tag)
{
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name[i] = (c >= 32 && c < 127) ? c : '?';
    }
    return name;
}

// Keyed by the printable name, so blocks are grouped by that name.
std::map<std::string, PoolUsage> PoolOutstanding()
{
    std::lock_guard<std::shared_mutex> lock(gPoolLock);
    std::map<std::string, PoolUsage> usage;
    for (PoolHeader* header : gLive) {
        PoolUsage& entry = usage[PoolTagName(header->tag)];
        entry.allocations++;
        entry.bytes += header->size;
    }
    return usage;
}

PoolUsage PoolOutstandingForTag(ULONG tag)
{
    std::lock_guard<std::shared_mutex> lock(gPoolLock);
    PoolUsage usage;
    for (PoolHeader* header : gLive) {
        if (header->tag == tag) {
            usage.allocations++;
            usage.bytes += header->size;
        }
    }
    return usage;
}

// Blocks are listed in address order. Once the report passes 2000 characters, " ..." ends it.
void PoolVerifyEmpty(const std::source_location& where)
{
    std::string report;
    {
        std::lock_guard<std::shared_mutex> lock(gPoolLock);
        for (PoolHeader* header : gLive) {
            if (report.size() > 2000) {
                report += " ...";
                break;
            }
            report += " '" + PoolTagName(header->tag) + "' " + std::to_string(header->size) + " bytes from " +
                      header->file + ":" + std::to_string(header->line) + ";";
        }
    }
    if (!report.empty()) {
        VerifierFail("POOL_LEAK", "pool allocations left behind:" + report, where);
    }
}

namespace {

// The live block that holds a byte of [address, address + bytes), or null (gPoolLock held).
const PoolHeader* BlockInRange(const void* address, SIZE_T bytes)
{
    auto begin = reinterpret_cast<uintptr_t>(address);
    // The end saturates at UINTPTR_MAX instead of wrapping. An empty range is treated as one byte.
    uintptr_t end = bytes > UINTPTR_MAX - begin ? UINTPTR_MAX : begin + (bytes ? bytes : 1);
    // Blocks do not overlap each other, so only the last block that starts before the range's end
    // can reach into the range.
    auto it = gLive.lower_bound(reinterpret_cast<PoolHeader*>(end));
    // If no block starts before the range's end, nothing can overlap it.
    if (it == gLive.begin()) {
        return nullptr;
    }
    --it;
    // The set is keyed by header address, but the block's data runs from header+1 for `size`
    // bytes. Example: data at 992 with size 16 ends at 1008, which overlaps a range starting at
    // 1000.
    uintptr_t blockEnd = reinterpret_cast<uintptr_t>(*it + 1) + (*it)->size;
    return blockEnd > begin ? *it : nullptr;
}

} // namespace

bool PoolRangeOverlaps(const void* address, SIZE_T bytes)
{
    std::shared_lock<std::shared_mutex> lock(gPoolLock);
    return BlockInRange(address, bytes) != nullptr;
}

// True only when the block touching the range was allocated as paged pool.
bool PoolRangeInPagedPool(const void* address, SIZE_T bytes)
{
    std::shared_lock<std::shared_mutex> lock(gPoolLock);
    const PoolHeader* block = BlockInRange(address, bytes);
    return block && IsPaged(block->type);
}

// Host: the I/O manager's quarantine of freed IRPs keeps their memory under another tag.
bool PoolRetag(PVOID allocation, ULONG fromTag, ULONG toTag)
{
    auto* header = static_cast<PoolHeader*>(allocation) - 1;
    std::lock_guard<std::shared_mutex> lock(gPoolLock);
    // The tag is changed only when the block is live and carries fromTag. Otherwise nothing
    // changes and the call returns false.
    if (gLive.count(header) == 0 || header->tag != fromTag) {
        return false;
    }
    header->tag = toTag;
    return true;
}

// Replaces any earlier count. It does not add to it.
void PoolFailNextAllocations(ULONG count)
{
    std::lock_guard<std::shared_mutex> lock(gPoolLock);
    gFailNext = count;
}

void PoolFailNextAllocationsWithTag(ULONG tag, ULONG count)
{
    std::lock_guard<std::shared_mutex> lock(gPoolLock);
    gFailTag = tag;
    gFailTagCount = count;
}

} // namespace Platform
