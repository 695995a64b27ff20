// Critical sections over kernel mutexes: recursive, owned by one thread, waited for through the
// simulated kernel so that the clock and the schedules see the blocked thread. Misuse that
// corrupts a section on Windows (leaving one the caller does not hold, deleting a held one) is
// reported as the application verifier would.
#include "Platform/Win32/Windows.h"

#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/VerifierHost.h"
#include "Sim/Core/Thread.h"

#include <source_location>

namespace {

// Answers the kernel mutex kept in LockSemaphore. A null section, or one never initialised or
// already deleted (deleting clears LockSemaphore), is reported to the verifier and answers null,
// and the calling routine then returns without touching the section.
PKMUTEX MutexOf(LPCRITICAL_SECTION section, const char* routine, const std::source_location& where)
{
    if (section == nullptr || section->LockSemaphore == nullptr) {
        Platform::VerifierFail("CRITICAL_SECTION_NOT_INITIALIZED",
                               std::string(routine) + " on a critical section that is not initialised",
                               where);
        return nullptr;
    }
    return static_cast<PKMUTEX>(section->LockSemaphore);
}

// The simulated thread's id, stored as a handle value in OwningThread and compared by
// LeaveCriticalSection to tell the holder.
HANDLE CurrentThreadKey()
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Sim::RequireThread("EnterCriticalSection").id));
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    // The mutex is allocated here, and only DeleteCriticalSection frees it.
    auto* mutex = new KMUTEX;
    KeInitializeMutex(mutex, 0);
    *lpCriticalSection = CRITICAL_SECTION{};
    // The section is zeroed first; a LockCount of -1 then stands for a section that nobody holds.
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->SpinCount = dwSpinCount;
    lpCriticalSection->LockSemaphore = mutex;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    PKMUTEX mutex = MutexOf(lpCriticalSection, "EnterCriticalSection", std::source_location::current());
    if (mutex == nullptr) {
        return;
    }
    // A null timeout waits without limit, blocking the thread inside the simulated kernel. The
    // owner's re-entry does not block, and each level raises RecursionCount. The counts change
    // only after the wait, so they always describe the holder.
    KeWaitForSingleObject(mutex, Executive, UserMode, FALSE, nullptr);
    InterlockedIncrement(&lpCriticalSection->LockCount);
    lpCriticalSection->OwningThread = CurrentThreadKey();
    ++lpCriticalSection->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    PKMUTEX mutex = MutexOf(lpCriticalSection, "TryEnterCriticalSection", std::source_location::current());
    if (mutex == nullptr) {
        return FALSE;
    }
    // A zero timeout only polls. Any status other than STATUS_SUCCESS means another thread holds
    // the section, and it is left untouched.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (KeWaitForSingleObject(mutex, Executive, UserMode, FALSE, &zero) != STATUS_SUCCESS) {
        return FALSE;
    }
    InterlockedIncrement(&lpCriticalSection->LockCount);
    lpCriticalSection->OwningThread = CurrentThreadKey();
    ++lpCriticalSection->RecursionCount;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    const auto where = std::source_location::current();
    PKMUTEX mutex = MutexOf(lpCriticalSection, "LeaveCriticalSection", where);
    if (mutex == nullptr) {
        return;
    }
    // The check comes before any count changes, so a leave by a thread that does not hold the
    // section is reported and changes nothing.
    if (lpCriticalSection->RecursionCount <= 0 || lpCriticalSection->OwningThread != CurrentThreadKey()) {
        Platform::VerifierFail("CRITICAL_SECTION_NOT_OWNED",
                               "LeaveCriticalSection by a thread that does not hold the section", where);
        return;
    }
    // OwningThread is cleared only when the outermost level is left. Each leave releases the mutex
    // once, matching one successful wait.
    if (--lpCriticalSection->RecursionCount == 0) {
        lpCriticalSection->OwningThread = nullptr;
    }
    InterlockedDecrement(&lpCriticalSection->LockCount);
    KeReleaseMutex(mutex, FALSE);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    const auto where = std::source_location::current();
    PKMUTEX mutex = MutexOf(lpCriticalSection, "DeleteCriticalSection", where);
    if (mutex == nullptr) {
        return;
    }
    // A held section is reported and kept. A deleted one has a null LockSemaphore, so every later
    // call on it fails in MutexOf.
    if (lpCriticalSection->RecursionCount != 0) {
        Platform::VerifierFail("CRITICAL_SECTION_HELD",
                               "DeleteCriticalSection on a section that is still held", where);
        return;
    }
    delete mutex;
    lpCriticalSection->LockSemaphore = nullptr;
}
