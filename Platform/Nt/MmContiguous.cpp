// Contiguous memory: page-aligned blocks of whole pages from non-paged pool. The host has no
// physical memory, so every block is "contiguous" and any address is acceptable.
#include "Platform/Nt/Mm.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Platform/Nt/Ex.h"
#include "Platform/Nt/VerifierHost.h"

#include <mutex>
#include <unordered_map>

namespace {

constexpr ULONG kContiguousTag = 0x6D436D4D; // "MmCm"

// Aligned block -> the pool allocation it lies in.
struct ContiguousBlocks
{
    std::mutex lock;
    std::unordered_map<PVOID, PVOID> blocks;
};

// A function-local static, built on first use.
ContiguousBlocks& Blocks()
{
    static ContiguousBlocks blocks;
    return blocks;
}

} // namespace

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS /*HighestAcceptableAddress*/,
                                 const std::source_location& where)
{
    Platform::CheckIrql("MmAllocateContiguousMemory", where);
    // Zero bytes, a size that wraps when rounded to pages, or one that wraps when the extra page
    // is added returns null.
    SIZE_T bytes = ROUND_TO_PAGES(NumberOfBytes);
    if (NumberOfBytes == 0 || bytes < NumberOfBytes || bytes + PAGE_SIZE < bytes) {
        return nullptr;
    }
    if (Platform::AllocationRefused(Platform::AllocationKind::ContiguousMemory, "MmAllocateContiguousMemory",
                                    where)) {
        return nullptr;
    }
    PVOID raw = nullptr;
    {
        Platform::NestedAllocations nested;
        // One page extra lets an aligned start fit inside the pool block: for 5000 bytes (8192
        // rounded) at raw 0x1010, 12288 bytes reach 0x4010, past the aligned end 0x2000 + 8192 =
        // 0x4000.
        raw = ExAllocatePoolWithTag(NonPagedPool, bytes + PAGE_SIZE, kContiguousTag, where);
    }
    if (raw == nullptr) {
        return nullptr;
    }
    // Rounds the raw address up to the next page boundary; an address already aligned stays as it
    // is.
    auto aligned = reinterpret_cast<PVOID>(ROUND_TO_PAGES(reinterpret_cast<ULONG_PTR>(raw)));
    ContiguousBlocks& blocks = Blocks();
    std::lock_guard<std::mutex> lock(blocks.lock);
    blocks.blocks[aligned] = raw;
    return aligned;
}

void MmFreeContiguousMemory(PVOID BaseAddress, const std::source_location& where)
{
    Platform::CheckIrql("MmFreeContiguousMemory", where);
    PVOID raw = nullptr;
    {
        ContiguousBlocks& blocks = Blocks();
        std::lock_guard<std::mutex> lock(blocks.lock);
        // Only the exact aligned address matches, so an interior pointer or a second free finds
        // nothing and is reported.
        auto it = blocks.blocks.find(BaseAddress);
        if (it != blocks.blocks.end()) {
            raw = it->second;
            blocks.blocks.erase(it);
        }
    }
    if (raw == nullptr) {
        Platform::VerifierFail(
            "DRIVER_VERIFIER_DETECTED_VIOLATION",
            "MmFreeContiguousMemory: the address is no block of MmAllocateContiguousMemory", where);
        return;
    }
    // The raw pointer is freed with the same tag it was allocated under.
    ExFreePoolWithTag(raw, kContiguousTag, where);
}
