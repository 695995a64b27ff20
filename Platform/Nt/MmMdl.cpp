// Memory descriptor lists: allocation, probe-and-lock of the described pages, and their system
// mapping. The host shares one address space among all simulated processes, so the system
// address of a locked buffer is its own address; the page array holds the virtual page numbers.
// A user-mode lock is counted on the process's memory, which stays mapped until it is unlocked.
#include "Platform/Nt/Io.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"

#include <cstring>

namespace {

constexpr ULONG kMdlTag = 0x206C644D; // "Mdl "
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
    auto mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag, where));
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
    Platform::CheckIrql(AccessMode == UserMode ||
                                Platform::PoolRangeInPagedPool(MmGetMdlVirtualAddress(mdl), mdl->ByteCount)
                            ? "MmProbeAndLockPages(pageable memory)"
                            : "MmProbeAndLockPages",
                        where);
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmProbeAndLockPages: the MDL's pages are locked already or need no locking",
                               where);
        return;
    }
    PVOID address = MmGetMdlVirtualAddress(mdl);
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + mdl->ByteCount;
    if (end < start) {
        Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    if (AccessMode == UserMode) {
        // A user range lies below the limit, outside kernel pool and in memory the process still
        // owns. The lock is taken before the host is asked, so that a concurrent free of the
        // memory waits for the unlock instead of unmapping what was found mapped.
        Sim::Process& process = Sim::CurrentProcess();
        if (end > process.UserAddressLimit() || Platform::PoolRangeOverlaps(address, mdl->ByteCount) ||
            !process.LockUserRange(address, mdl->ByteCount)) {
            Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
        }
        if (!Platform::HostRangeAccessible(address, mdl->ByteCount, Operation != IoReadAccess)) {
            process.UnlockUserRange(address, mdl->ByteCount);
            Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
        }
    } else if (!Platform::HostRangeAccessible(address, mdl->ByteCount, Operation != IoReadAccess)) {
        Platform::RaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    FillPageArray(mdl);
    mdl->Process = AccessMode == UserMode ? PsGetCurrentProcess() : nullptr;
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) {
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
        mdl->MappedSystemVa = nullptr;
    }
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    if (mdl->Process != nullptr) {
        // A user-mode lock: the pages may now go if their process freed them meanwhile.
        mdl->Process->process->UnlockUserRange(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    }
    mdl->Process = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE /*CacheType*/, PVOID /*RequestedAddress*/,
                                   ULONG /*BugCheckOnFailure*/, ULONG /*Priority*/,
                                   const std::source_location& where)
{
    Platform::CheckIrql(AccessMode == UserMode ? "MmMapLockedPagesSpecifyCache(UserMode)"
                                               : "MmMapLockedPagesSpecifyCache",
                        where);
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
        Platform::VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                               "MmMapLockedPagesSpecifyCache: the MDL's pages are not locked", where);
        return nullptr;
    }
    PVOID address = MmGetMdlVirtualAddress(mdl);
    if (AccessMode == KernelMode) {
        mdl->MappedSystemVa = address;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return address;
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
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = nullptr;
    } else if (BaseAddress != MmGetMdlVirtualAddress(mdl)) {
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
