// Win32 user mode as the package's user-mode parts call it: types, threads, events, waits,
// the millisecond clock, the last error, handles and device I/O. Each call runs in the
// calling simulated thread's process and reaches the simulated kernel as Windows would.
#pragma once

#include "Platform/Nt/Interlocked.h"
#include "Platform/Nt/NtStatus.h"
#include "Platform/Nt/NtTypes.h"

typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef HANDLE* LPHANDLE;
typedef uint64_t DWORD64;
typedef ULONG_PTR DWORD_PTR;
typedef int INT;
typedef unsigned int UINT;
typedef uintptr_t UINT_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef LONG_PTR LRESULT;

#define WINAPI
#define CALLBACK
#define WINBASEAPI

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE             0xFFFFFFFF

typedef struct _SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union
    {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// Wait results.
#define WAIT_OBJECT_0      0x00000000L
#define WAIT_ABANDONED_0   0x00000080L
#define WAIT_TIMEOUT       0x00000102L
#define WAIT_FAILED        0xFFFFFFFF
#define WAIT_IO_COMPLETION 0x000000C0L

// Error codes of GetLastError.
#define ERROR_SUCCESS              0L
#define NO_ERROR                   0L
#define ERROR_INVALID_FUNCTION     1L
#define ERROR_FILE_NOT_FOUND       2L
#define ERROR_PATH_NOT_FOUND       3L
#define ERROR_TOO_MANY_OPEN_FILES  4L
#define ERROR_ACCESS_DENIED        5L
#define ERROR_INVALID_HANDLE       6L
#define ERROR_NOT_ENOUGH_MEMORY    8L
#define ERROR_OUTOFMEMORY          14L
#define ERROR_BAD_COMMAND          22L
#define ERROR_GEN_FAILURE          31L
#define ERROR_SHARING_VIOLATION    32L
#define ERROR_FILE_EXISTS          80L
#define ERROR_DISK_FULL            112L
#define ERROR_NOT_SUPPORTED        50L
#define ERROR_INVALID_PARAMETER    87L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER  122L
#define ERROR_INVALID_NAME         123L
#define ERROR_MOD_NOT_FOUND        126L
#define ERROR_ALREADY_EXISTS       183L
#define ERROR_MORE_DATA            234L
#define ERROR_NO_MORE_ITEMS        259L
#define ERROR_DELETE_PENDING       303L
#define ERROR_OPERATION_ABORTED    995L
#define ERROR_IO_PENDING           997L
#define ERROR_NOACCESS             998L
#define ERROR_BUSY                 170L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND            1168L
#define ERROR_NOT_LOCKED           158L
#define ERROR_NO_MATCH             1169L
#define ERROR_TIMEOUT              1460L

// Thread priorities.
#define THREAD_PRIORITY_LOWEST        (-2)
#define THREAD_PRIORITY_BELOW_NORMAL  (-1)
#define THREAD_PRIORITY_NORMAL        0
#define THREAD_PRIORITY_ABOVE_NORMAL  1
#define THREAD_PRIORITY_HIGHEST       2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE          (-15)

#define STILL_ACTIVE ((DWORD)STATUS_PENDING)

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;

// ---- Errors -----------------------------------------------------------------------------

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
// The Win32 error that a kernel status becomes in user mode.
ULONG RtlNtStatusToDosError(NTSTATUS Status);

// ---- Handles, events, waits ----------------------------------------------------------

BOOL CloseHandle(HANDLE hObject);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
// Named mutexes, created unowned and opened by name across the machine's processes.
#define MUTEX_ALL_ACCESS 0x001F0001L
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ResetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
void Sleep(DWORD dwMilliseconds);

// ---- Threads ----------------------------------------------------------------------------

#define CREATE_SUSPENDED 0x00000004

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
[[noreturn]] void ExitThread(DWORD dwExitCode);
// Ends another thread of the process (asynchronously: it ends at its next point in user mode)
// or, given the calling thread, the caller itself.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
BOOL SetThreadPriority(HANDLE hThread, int nPriority);

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS  0x00000002
// Within the calling process only (both process handles GetCurrentProcess()); the new handle has
// the access asked for, which must lie within the source handle's. The thread pseudo-handle
// gives a handle of the calling thread.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
int GetThreadPriority(HANDLE hThread);

// ---- Critical sections -------------------------------------------------------------------

// A recursive lock of one process's threads. Its waits go through the simulated kernel, so the
// machine's clock and schedules see a thread blocked on it. Leaving a section the caller does not
// own, or deleting one that is held, is reported as the platform's verifier would.
typedef struct _RTL_CRITICAL_SECTION
{
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore; // the lock's kernel object
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Time -------------------------------------------------------------------------------

DWORD GetTickCount();
ULONGLONG GetTickCount64();
// The multimedia clock (winmm), in milliseconds.
DWORD timeGetTime();

// ---- Files and device I/O ---------------------------------------------------------------

#define FILE_SHARE_READ       0x00000001
#define FILE_SHARE_WRITE      0x00000002
#define FILE_SHARE_DELETE     0x00000004
#define CREATE_NEW            1
#define CREATE_ALWAYS         2
#define OPEN_EXISTING         3
#define OPEN_ALWAYS           4
#define TRUNCATE_EXISTING     5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED  0x40000000

// Opens "\\.\name" paths (a CREATE request to the device behind the symbolic link) and files
// of the machine's disk, "X:\folder\name" (dispositions, access, sharing; the folder must exist).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Synchronous device control through the I/O manager. TRUE for every success status
// (including 1); the byte count is the request's Information.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

// Synchronous reads and writes of a disk file at the handle's position (no OVERLAPPED). A read
// at the end answers TRUE with 0 bytes; a write beyond the disk's free space writes nothing and
// fails with ERROR_DISK_FULL; a handle opened without the access fails with ERROR_ACCESS_DENIED.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

// The areas beyond kernel32, after the types they share. (Include this header, or an area's
// header, rather than WinDefs.h alone: WinDefs.h includes this one first.)
#include "Platform/Win32/WinDefs.h"
// Drawing: GDI and msimg32.
#include "Platform/Win32/WinGdi.h"
// The window system: windows, messages, input, menus, dialogs, controls, message boxes.
#include "Platform/Win32/WinUser.h"
// Resources: modules, FindResource/LoadResource, strings, the UI language.
#include "Platform/Win32/WinResource.h"
// The registry (advapi32).
#include "Platform/Win32/WinReg.h"
// Libraries, DllMain, the system directory, program starts and the lstr routines (kernel32).
#include "Platform/Win32/WinLibrary.h"
