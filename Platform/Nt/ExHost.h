// Host side of the executive pool: the outstanding allocations per tag, the check that none are
// left, the kernel-memory test of the user probes and low-resources fault injection.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Ex.h"
#include "Platform/Nt/VerifierHost.h"

#include <map>
#include <string>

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
// Makes the next `count` allocations with `tag` fail, other tags unaffected; 0 switches it off.
void PoolFailNextAllocationsWithTag(ULONG tag, ULONG count);
std::string PoolTagName(ULONG tag);

} // namespace Platform
