// Host side of the memory manager: what the probes ask the host about its address space.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Mm.h"

namespace Platform {

// Whether [address, address + length) is mapped with read (and, if asked, write) access in the
// host address space. Never touches the memory.
bool HostRangeAccessible(const void* address, SIZE_T length, bool write);

} // namespace Platform
