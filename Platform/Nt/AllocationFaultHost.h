// Host side of the low-resources simulation: any allocation the platform makes for a driver
// (pool, IRPs, MDLs, mappings, threads, device objects, links, port class objects, USBD requests,
// registry key handles)
// can be made to fail, by kind, or as the k-th one made from a chosen set of source files, as the
// driver verifier's low-resources simulation fails them. Each is attributed to the caller's line.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/NtTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace Platform {

enum class AllocationKind
{
    Pool,
    ContiguousMemory,
    Irp,       // IoAllocateIrp
    IoRequest, // an IRP the I/O manager builds for the caller (IoBuildDeviceIoControlRequest)
    Mdl,
    Mapping,
    Thread,
    DeviceObject,
    SymbolicLink,
    DeviceInterface,
    Port,
    Subdevice,
    ServiceGroup,
    Stream,
    DmaChannel,
    UsbdRequest,
    RegistryKey, // ZwOpenKey, ZwCreateKey, IoOpenDeviceRegistryKey: the key object of a handle
    Count
};

const char* AllocationKindName(AllocationKind kind);

// One allocation asked for: its kind, the routine asked and the caller's file and line.
struct AllocationSite
{
    AllocationKind kind = AllocationKind::Pool;
    std::string routine;
    std::string file;
    unsigned line = 0;
};

// Fails the next `count` allocations of `kind` whose caller's file path contains `scope` (any
// caller when it is empty); 0 switches it off.
void AllocationFailNext(AllocationKind kind, ULONG count, const std::string& scope = {});

// Counts, from 1, the allocations whose caller's file path contains `scope`, and fails the one
// numbered `ordinal` (0: none fails). Starting again clears the count and the record.
void AllocationSweepStart(const std::string& scope, ULONG ordinal);
void AllocationSweepStop();
// The allocations counted so far, in order.
std::vector<AllocationSite> AllocationSweepSites();
// The allocation that was failed, once it was.
std::optional<AllocationSite> AllocationSweepFailed();

} // namespace Platform
