// The kernel driver's one platform header: every kernel source includes this and nothing
// else of the platform. The Windows build gets the toolchain's kernel headers, the host build
// the stand-in of Platform/Nt.
#pragma once

#if defined(_WIN32)
#include "Platform/WinPrelude/KernelPrelude.h"
#else
#include "Platform/Nt/Kernel.h"
#endif

// Copies a caller's buffer into kernel memory; a user-mode range that cannot be read answers
// its error status and copies nothing the caller can rely on. Called at PASSIVE_LEVEL in the
// caller's context.
#if defined(_WIN32)
// The toolchain's compiler has no structured exception handling: the probe and the copy run in
// a guarded routine of CallerAccess.S, which answers STATUS_ACCESS_VIOLATION for anything raised.
extern "C" NTSTATUS GuardedCopyFromUser(PVOID destination, const void* source, SIZE_T length);
extern "C" NTSTATUS GuardedProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);

inline NTSTATUS CopyFromCaller(PVOID destination, const void* source, SIZE_T length, KPROCESSOR_MODE mode)
{
    if (mode == KernelMode) {
        RtlCopyMemory(destination, source, length);
        return STATUS_SUCCESS;
    }
    return GuardedCopyFromUser(destination, source, length);
}
#else
inline NTSTATUS CopyFromCaller(PVOID destination, const void* source, SIZE_T length, KPROCESSOR_MODE mode)
{
    __try {
        if (mode != KernelMode) {
            ProbeForRead(source, length, 1);
        }
        RtlCopyMemory(destination, source, length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}
#endif

// Locks the pages an MDL describes for a caller: a range that cannot be locked answers its error
// status and leaves the pages unlocked.
#if defined(_WIN32)
inline NTSTATUS LockCallerPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation)
{
    return GuardedProbeAndLockPages(mdl, mode, operation);
}
#else
inline NTSTATUS LockCallerPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation)
{
    __try {
        MmProbeAndLockPages(mdl, mode, operation);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}
#endif

// Maps locked pages into system space, cached, not executable, at normal priority, failing with
// NULL rather than bug-checking. The toolchain declares the priority as the enumeration, which
// the no-execute flag lies outside of.
#if defined(_WIN32)
inline PVOID MapLockedPagesNoExecute(PMDL mdl)
{
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                                        (MM_PAGE_PRIORITY)(NormalPagePriority | MdlMappingNoExecute));
}
#else
inline PVOID MapLockedPagesNoExecute(PMDL mdl)
{
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                                        (ULONG)NormalPagePriority | MdlMappingNoExecute);
}
#endif
