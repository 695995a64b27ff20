// Memory descriptor lists: allocation, probe-and-lock of the described pages, and their system
// mapping. Locked user pages are mapped at a system address of their own (an alias of the
// process's pages that stays valid until unmapped and unlocked, even when the process frees the
// memory or ends); locked system memory is its own system address. Every system mapping holds a
// small pool record, so a mapping fails under low resources as on the platform.
#include "Platform/Nt/Io.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/MmHost.h"
#include "Sim/Core/UserMemory.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

constexpr ULONG kMdlTag = 0x206C644D;     // "Mdl "
constexpr ULONG kMappingTag = 0x61536D4D; // "MmSa"
constexpr ULONG kMaximumMdlLength = 0xFFFFF000;

void FillPageArray(PMDL mdl)
{
    PPFN_NUMBER pages = MmGetMdlPfnArray(mdl);
    auto start = reinterpret_cast<ULONG_PTR>(mdl->StartVa);
    SIZE_T count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    for (SIZE_T i = 0; i < count; ++i) {
        pages[i] = (start >> PAGE_SHIFT) + i;
    }
}

// The record of one system mapping (pool): the alias of user pages, or null for system memory.
struct SystemMapping
{
    PVOID alias;
    SIZE_T pages;
};

struct Mappings
{
    std::mutex lock;
    std::unordered_map<PMDL, SystemMapping*> byMdl;
};

Mappings& AllMappings()
{
    static Mappings mappings;
    return mappings;
}

// Removes the MDL's system mapping: an alias goes (a later touch faults), the record is freed.
void RemoveMapping(PMDL mdl)
{
    SystemMapping* mapping = nullptr;
    {
        Mappings& mappings = AllMappings();
        std::lock_guard<std::mutex> lock(mappings.lock);
        auto it = mappings.byMdl.find(mdl);
        if (it != mappings.byMdl.end()) {
            mapping = it->second;
            mappings.byMdl.erase(it);
        }
    }
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
    if (mapping == nullptr) {
        return;
    }
    if (mapping->alias != nullptr) {
        Sim::UserMemory::UnmapSystem(mapping->alias, mapping->pages);
    }
    ExFreePoolWithTag(mapping, kMappingTag);
}

// Locks a range of the current process's user memory for the MDL, or raises.
void LockUserPages(PMDL mdl, Sim::Process& process, bool write)
{
    PVOID address = MmGetMdlVirtualAddress(mdl);
    auto end = reinterpret_cast<uintptr_t>(address) + mdl->ByteCount;
    if (end > process.UserAddressLimit() || !process.LockUserRange(address, mdl->ByteCount)) {
        Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    if (write && !process.ContainsUserRange(address, mdl->ByteCount, true)) {
        process.UnlockUserRange(address, mdl->ByteCount);
        Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    mdl->Process = process.Eprocess();
}

} // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN /*ChargeQuota*/,
                   PIRP Irp, const std::source_location& where)
{
    Platform::CheckIrql("IoAllocateMdl", where);
    if (Length > kMaximumMdlLength) {
        return nullptr;
    }
    SIZE_T pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    SIZE_T size = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
    if (Platform::AllocationRefused(Platform::AllocationKind::Mdl, "IoAllocateMdl", where)) {
        return nullptr;
    }
    PMDL mdl = nullptr;
    {
        Platform::NestedAllocations nested;
        mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag, where));
    }
    if (mdl == nullptr) {
        return nullptr;
    }
    std::memset(mdl, 0, size);
    mdl->Size = CSHORT(size <= 0x7FFF ? size : 0x7FFF);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (SecondaryBuffer && Irp->MdlAddress != nullptr) {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl, const std::source_location& where)
{
    Platform::CheckIrql("IoFreeMdl", where);
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "IoFreeMdl: the MDL's pages are still locked; MmUnlockPages must come first",
                               where);
        return;
    }
    ExFreePoolWithTag(Mdl, kMdlTag, where);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation,
                         const std::source_location& where)
{
    PMDL mdl = MemoryDescriptorList;
    // User memory is pageable whichever mode locks it, as is paged pool.
    PVOID address = MmGetMdlVirtualAddress(mdl);
    bool pageable = AccessMode == UserMode || Platform::PoolRangeInPagedPool(address, mdl->ByteCount) ||
                    Sim::UserMemory::OverlapsAnyUserView(address, mdl->ByteCount);
    Platform::CheckIrql(pageable ? "MmProbeAndLockPages(pageable memory)" : "MmProbeAndLockPages", where);
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmProbeAndLockPages: the MDL's pages are locked already or need no locking",
                               where);
        return;
    }
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + mdl->ByteCount;
    if (end < start) {
        Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    bool write = Operation != IoReadAccess;
    Sim::Process& process = Sim::CurrentProcess();
    if (AccessMode == UserMode) {
        // Only the process's own memory; the lock keeps its pages until the unlock.
        LockUserPages(mdl, process, write);
    } else if (mdl->ByteCount != 0 && process.ContainsUserRange(address, mdl->ByteCount, false)) {
        // Kernel code locking user memory of the current process: a user lock without the probe's
        // mode check.
        LockUserPages(mdl, process, write);
    } else if (Sim::UserMemory::OverlapsAnyUserView(address, mdl->ByteCount) ||
               !Platform::HostRangeAccessible(address, mdl->ByteCount, write)) {
        // Another process's user memory is not mapped in this context; freed memory not at all.
        Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
    } else {
        mdl->Process = nullptr;
    }
    FillPageArray(mdl);
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (write) {
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
    }
}

void MmUnlockPages(PMDL MemoryDescriptorList, const std::source_location& where)
{
    Platform::CheckIrql("MmUnlockPages", where);
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmUnlockPages: the MDL's pages are not locked", where);
        return;
    }
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        RemoveMapping(mdl);
    }
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    if (mdl->Process != nullptr) {
        // A user lock: the pages may now go if their process freed them meanwhile.
        mdl->Process->process->UnlockUserRange(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    }
    mdl->Process = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE /*CacheType*/, PVOID /*RequestedAddress*/,
                                   ULONG BugCheckOnFailure, ULONG Priority, const std::source_location& where)
{
    Platform::CheckIrql(AccessMode == UserMode ? "MmMapLockedPagesSpecifyCache(UserMode)"
                                               : "MmMapLockedPagesSpecifyCache",
                        where);
    PMDL mdl = MemoryDescriptorList;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Platform::VerifierFail("IRQL_NOT_LESS_OR_EQUAL",
                               "MmMapLockedPagesSpecifyCache called above DISPATCH_LEVEL", where);
    }
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmMapLockedPagesSpecifyCache: the MDL's pages are not locked", where);
        return nullptr;
    }
    PVOID address = MmGetMdlVirtualAddress(mdl);
    if (AccessMode != KernelMode || (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
        return address; // pool is system memory already
    }
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmMapLockedPagesSpecifyCache: the MDL is mapped to a system address already",
                               where);
        return mdl->MappedSystemVa;
    }
    SystemMapping* mapping = nullptr;
    if (!Platform::AllocationRefused(Platform::AllocationKind::Mapping, "MmMapLockedPagesSpecifyCache",
                                     where)) {
        Platform::NestedAllocations nested;
        mapping = static_cast<SystemMapping*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemMapping), kMappingTag, where));
    }
    PVOID system = nullptr;
    if (mapping != nullptr) {
        *mapping = {nullptr, ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, mdl->ByteCount)};
        if (mdl->Process == nullptr) {
            system = address; // locked system memory
        } else if (mapping->pages != 0) {
            bool writable = !(Priority & MdlMappingNoWrite);
            mapping->alias = mdl->Process->process->MapLockedUserPages(
                reinterpret_cast<uintptr_t>(mdl->StartVa), mapping->pages, writable);
            system =
                mapping->alias != nullptr ? static_cast<PUCHAR>(mapping->alias) + mdl->ByteOffset : nullptr;
        } else {
            system = address; // nothing to map
        }
        if (system == nullptr) {
            ExFreePoolWithTag(mapping, kMappingTag, where);
        }
    }
    if (system == nullptr) {
        if (BugCheckOnFailure) {
            Platform::VerifierFail("NO_MORE_SYSTEM_PTES",
                                   "MmMapLockedPagesSpecifyCache: no system address for the pages, and "
                                   "BugCheckOnFailure is set (drivers pass FALSE and handle NULL)",
                                   where);
        }
        return nullptr;
    }
    {
        Mappings& mappings = AllMappings();
        std::lock_guard<std::mutex> lock(mappings.lock);
        mappings.byMdl[mdl] = mapping;
    }
    mdl->MappedSystemVa = system;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return system;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList, const std::source_location& where)
{
    PMDL mdl = MemoryDescriptorList;
    // A system mapping is the MDL's MappedSystemVa; any other address is a user mapping.
    Platform::CheckIrql((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == mdl->MappedSystemVa
                            ? "MmUnmapLockedPages"
                            : "MmUnmapLockedPages(user address)",
                        where);
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == mdl->MappedSystemVa) {
        RemoveMapping(mdl);
    } else if (BaseAddress != MmGetMdlVirtualAddress(mdl) || (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmUnmapLockedPages: the address is no mapping of the MDL", where);
    }
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList, const std::source_location& where)
{
    Platform::CheckIrql("MmBuildMdlForNonPagedPool", where);
    PMDL mdl = MemoryDescriptorList;
    FillPageArray(mdl);
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}
