// Memory manager: memory descriptor lists (MDLs), probing and locking of user buffers, the
// system mapping of locked pages, contiguous memory, and the structured exception guard that
// driver code wraps around every touch of a user buffer.
//
// On the host a user buffer must lie in the requesting process's own user memory (the blocks it
// allocated); probes never touch the memory and raise STATUS_ACCESS_VIOLATION for anything else:
// kernel stacks, pool, host memory, other processes' memory, memory the process freed. Locked
// user pages are mapped into system space at an address of their own, which stays valid until
// it is unmapped and the pages unlocked, even when the process frees the memory or ends.
#pragma once

#include "Platform/Nt/Ex.h"
#include "Platform/Nt/Ps.h"

// ---- Structured exception guard -------------------------------------------------------------
//
// Driver code is written as on Windows:
//
//     __try {
//         ProbeForRead(address, length, 1);
//         RtlCopyMemory(&copy, address, length);
//     } __except (EXCEPTION_EXECUTE_HANDLER) {
//         status = GetExceptionCode();
//     }
//
// The host raises a C++ exception (Platform::SehException) where Windows raises a structured
// exception; `__except` catches it. The filter must be a constant expression:
// EXCEPTION_EXECUTE_HANDLER handles, EXCEPTION_CONTINUE_SEARCH lets the exception pass on.
// Faults of plain memory accesses are not turned into exceptions: every user address must be
// probed before it is touched.

#define EXCEPTION_EXECUTE_HANDLER    1
#define EXCEPTION_CONTINUE_SEARCH    0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

namespace Platform {

// What the host raises where Windows raises a structured exception.
class SehException
{
public:
    explicit SehException(NTSTATUS status) : status_(status) {}
    NTSTATUS Code() const { return status_; }

private:
    NTSTATUS status_;
};

// Raises a structured exception with the status (Windows' ExRaiseStatus).
[[noreturn]] void RaiseStatus(NTSTATUS status);

// Never raised: the handler type of a guard whose filter says EXCEPTION_CONTINUE_SEARCH.
struct SehNotHandled
{
    NTSTATUS Code() const { return 0; }
};

template <int Filter> struct SehHandlerOf
{
    static_assert(Filter == EXCEPTION_EXECUTE_HANDLER || Filter == EXCEPTION_CONTINUE_SEARCH,
                  "the host guard supports EXCEPTION_EXECUTE_HANDLER and EXCEPTION_CONTINUE_SEARCH filters");
};
template <> struct SehHandlerOf<EXCEPTION_EXECUTE_HANDLER>
{
    using type = SehException;
};
template <> struct SehHandlerOf<EXCEPTION_CONTINUE_SEARCH>
{
    using type = SehNotHandled;
};

} // namespace Platform

// The C++ library already spells `__try` as `try`; keep it so.
// clang-format off
#ifndef __try
#define __try try
#endif
#define __except(filter) catch (const ::Platform::SehHandlerOf<(filter)>::type& platformSehException)
#define GetExceptionCode() (platformSehException.Code())
// clang-format on

// ---- Pages ----------------------------------------------------------------------------------

#define PAGE_SIZE  0x1000
#define PAGE_SHIFT 12L

typedef ULONG_PTR PFN_NUMBER;
typedef PFN_NUMBER* PPFN_NUMBER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef LARGE_INTEGER* PPHYSICAL_ADDRESS;
typedef SHORT CSHORT;

#define BYTE_OFFSET(Va)      ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va)       ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
#define BYTES_TO_PAGES(Size) (((Size) >> PAGE_SHIFT) + (((Size) & (PAGE_SIZE - 1)) != 0))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                             \
    ((BYTE_OFFSET(Va) + ((SIZE_T)(Size)) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)

// ---- Memory descriptor lists ----------------------------------------------------------------

// Describes a virtual buffer by its pages; the page frame array follows the structure.
typedef struct _MDL
{
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;
static_assert(sizeof(MDL) == 48, "MDL has its x64 size");

#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_PAGES_LOCKED            0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE    0x0008
#define MDL_PARTIAL                 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ            0x0040
#define MDL_WRITE_OPERATION         0x0080
#define MDL_IO_SPACE                0x0800
#define MDL_MAPPING_CAN_FAIL        0x2000

typedef enum _LOCK_OPERATION
{
    IoReadAccess,
    IoWriteAccess,
    IoModifyAccess
} LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE
{
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY
{
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

#define MdlMappingNoWrite   0x80000000
#define MdlMappingNoExecute 0x40000000

inline PVOID MmGetMdlVirtualAddress(const MDL* Mdl)
{
    // In integers: a buffer in the first page has a null StartVa, and pointer arithmetic on null
    // is undefined.
    return (PVOID)((ULONG_PTR)Mdl->StartVa + Mdl->ByteOffset);
}
inline ULONG MmGetMdlByteCount(const MDL* Mdl)
{
    return Mdl->ByteCount;
}
inline ULONG MmGetMdlByteOffset(const MDL* Mdl)
{
    return Mdl->ByteOffset;
}
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL Mdl)
{
    return (PPFN_NUMBER)(Mdl + 1);
}

// Allocates an MDL for the buffer (not yet probed or locked). With an IRP, the MDL becomes the
// IRP's MdlAddress, or is chained behind it when SecondaryBuffer is set. NULL for a buffer
// longer than 2 GB minus a page, or when no pool is left.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   struct _IRP* Irp, PLATFORM_WHERE);
// Frees an MDL; its pages must have been unlocked.
void IoFreeMdl(PMDL Mdl, PLATFORM_WHERE);

// Probes the described pages for the access and locks them. For UserMode the range must lie in
// the current process's live user memory (writable for a write), and the lock is counted on it.
// KernelMode locks the current process's user memory likewise, or system memory that is mapped
// with the access; another process's user memory is refused. Raises STATUS_ACCESS_VIOLATION
// otherwise (see the guard above).
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation,
                         PLATFORM_WHERE);
// Unlocks the pages (and removes a system mapping the MDL still has). The last unlock of user
// memory that its process freed releases its pages.
void MmUnlockPages(PMDL MemoryDescriptorList, PLATFORM_WHERE);
// Maps locked pages. KernelMode: a system address of their own for user pages (read-only with
// MdlMappingNoWrite), the buffer's own address for system memory; kept in MappedSystemVa until
// MmUnmapLockedPages or MmUnlockPages, after which a touch of it is reported. NULL when no
// mapping can be had (low resources, see AllocationFaultHost.h) and BugCheckOnFailure is
// FALSE; with it TRUE that is a verifier report. UserMode: the buffer's own address.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority, PLATFORM_WHERE);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList, PLATFORM_WHERE);
// Describes a buffer of non-paged pool: fills the page array and sets the system address.
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList, PLATFORM_WHERE);

// The system address of the MDL's buffer, mapping it when it has none yet.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority, PLATFORM_WHERE)
{
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority, where);
}

// ---- Probing --------------------------------------------------------------------------------

// Checks that a user buffer can be read (written): Alignment is 1, 2, 4, 8 or 16 and the
// address a multiple of it (else STATUS_DATATYPE_MISALIGNMENT), the range does not wrap and
// lies wholly in the current process's live user memory, writable for a write (else
// STATUS_ACCESS_VIOLATION). A zero length checks nothing.
void ProbeForRead(volatile const void* Address, SIZE_T Length, ULONG Alignment, PLATFORM_WHERE);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment, PLATFORM_WHERE);

// TRUE when reading the address would not fault.
BOOLEAN MmIsAddressValid(PVOID VirtualAddress, PLATFORM_WHERE);

// ---- Contiguous memory ----------------------------------------------------------------------

// Page-aligned non-paged memory of whole pages (counted in the pool under the tag "MmCm").
// The host has no physical addresses: HighestAcceptableAddress is not checked.
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress,
                                 PLATFORM_WHERE);
void MmFreeContiguousMemory(PVOID BaseAddress, PLATFORM_WHERE);
