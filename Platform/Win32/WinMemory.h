// kernel32's virtual memory (pages of the calling process's user memory, which drivers can probe
// and lock) and critical sections (recursive per owning thread, waits through the kernel).
#pragma once

#include "Platform/Win32/Windows.h"

#define MEM_COMMIT     0x00001000
#define MEM_RESERVE    0x00002000
#define MEM_DECOMMIT   0x00004000
#define MEM_RELEASE    0x00008000
#define PAGE_NOACCESS  0x01
#define PAGE_READONLY  0x02
#define PAGE_READWRITE 0x04

// Only a fresh region is served (no address, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE or
// PAGE_READONLY): zeroed, page-aligned pages of the current user process.
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// MEM_RELEASE of a whole region (size 0, the address VirtualAlloc answered).
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

typedef struct _RTL_CRITICAL_SECTION
{
    PVOID DebugInfo; // the host's record of the section
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
