// The low-resources check that every allocating routine of the platform makes for its caller
// (AllocationFaultHost.h). Used by the platform's own sources only.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/AllocationFaultHost.h"

#include <source_location>

namespace Platform {

// Whether the allocation of `kind` that `routine` makes for the caller at `where` is to fail.
// Allocations the platform makes inside a NestedAllocations scope are neither counted nor failed
// here: the routine that opened it has answered for them.
bool AllocationRefused(AllocationKind kind, const char* routine, const std::source_location& where);

// The same for an allocation made on a driver's behalf at a recorded site.
bool AllocationRefused(AllocationKind kind, const char* routine, const char* file, unsigned line);

class NestedAllocations
{
public:
    NestedAllocations();
    ~NestedAllocations();
    NestedAllocations(const NestedAllocations&) = delete;
    NestedAllocations& operator=(const NestedAllocations&) = delete;
};

} // namespace Platform
