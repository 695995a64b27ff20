// Executive pool. Every allocation carries its tag and is counted per tag, so that a test or
// the machine's shutdown can assert that nothing was left behind.
#pragma once

#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/Verifier.h"

#include <map>
#include <string>

typedef enum _POOL_TYPE
{
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_NON_PAGED     0x0000000000000040ULL
#define POOL_FLAG_PAGED         0x0000000000000100ULL

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, PLATFORM_WHERE);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, PLATFORM_WHERE);
// Zeroes the allocation unless POOL_FLAG_UNINITIALIZED is given.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, PLATFORM_WHERE);
void ExFreePoolWithTag(PVOID P, ULONG Tag, PLATFORM_WHERE);
void ExFreePool(PVOID P, PLATFORM_WHERE);

namespace Platform {

struct PoolUsage
{
    ULONG allocations = 0;
    SIZE_T bytes = 0;
};

// Outstanding allocations per tag (the tag as its four characters).
std::map<std::string, PoolUsage> PoolOutstanding();
PoolUsage PoolOutstandingForTag(ULONG tag);
// Reports a verifier failure naming every tag that still holds allocations.
void PoolVerifyEmpty(PLATFORM_WHERE);
// Whether any byte of the range lies in a live pool allocation (kernel memory).
bool PoolRangeOverlaps(const void* address, SIZE_T bytes);
// Makes the next `count` allocations fail (low-resources testing); 0 switches it off.
void PoolFailNextAllocations(ULONG count);
std::string PoolTagName(ULONG tag);

} // namespace Platform
