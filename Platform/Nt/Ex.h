// Executive pool. Every allocation carries its tag and is counted per tag, so that a test or
// the machine's shutdown can assert that nothing was left behind (ExHost.h).
#pragma once

#include "Platform/Nt/NtTypes.h"
#include "Platform/Nt/VerifierReport.h"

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
