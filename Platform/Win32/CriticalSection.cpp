// Critical sections: owned by one thread at a time, entered again by their owner without
// waiting; a waiter blocks on an auto-reset event of the process, so the wait goes through the
// kernel and virtual time sees it.
#include "Platform/Win32/Windows.h"

namespace {

HANDLE CurrentOwner()
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    lpCriticalSection->DebugInfo = nullptr;
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->SpinCount = 0;
    // Signalled: the section is free.
    lpCriticalSection->LockSemaphore = CreateEventW(nullptr, FALSE, TRUE, nullptr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    HANDLE me = CurrentOwner();
    if (__atomic_load_n(&lpCriticalSection->OwningThread, __ATOMIC_ACQUIRE) == me) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    WaitForSingleObject(lpCriticalSection->LockSemaphore, INFINITE);
    __atomic_store_n(&lpCriticalSection->OwningThread, me, __ATOMIC_RELEASE);
    lpCriticalSection->RecursionCount = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (__atomic_load_n(&lpCriticalSection->OwningThread, __ATOMIC_ACQUIRE) != CurrentOwner()) {
        return; // not the owner: Windows leaves the outcome undefined; nothing changes here
    }
    if (--lpCriticalSection->RecursionCount > 0) {
        return;
    }
    __atomic_store_n(&lpCriticalSection->OwningThread, static_cast<HANDLE>(nullptr), __ATOMIC_RELEASE);
    SetEvent(lpCriticalSection->LockSemaphore);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (lpCriticalSection->LockSemaphore != nullptr) {
        CloseHandle(lpCriticalSection->LockSemaphore);
        lpCriticalSection->LockSemaphore = nullptr;
    }
}
