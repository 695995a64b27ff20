// System threads, the current thread and process.
#pragma once

#include "Platform/Nt/Ob.h"

typedef void KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _CLIENT_ID
{
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define LOW_PRIORITY          0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY         31
#define MAXIMUM_PRIORITY      32

// Creates a thread of the system process running StartRoutine(StartContext) at PASSIVE_LEVEL.
// The handle is always a kernel handle, whatever ObjectAttributes asks.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext, PLATFORM_WHERE);
// Ends the calling system thread; does not return.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus, PLATFORM_WHERE);

PKTHREAD KeGetCurrentThread(PLATFORM_WHERE);
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority, PLATFORM_WHERE);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread, PLATFORM_WHERE);
BOOLEAN PsIsThreadTerminating(PETHREAD Thread, PLATFORM_WHERE);
PEPROCESS PsGetCurrentProcess();
// STATUS_PENDING while the process runs, its exit status once it has ended. The caller holds a
// reference on the process object.
NTSTATUS PsGetProcessExitStatus(PEPROCESS Process, PLATFORM_WHERE);
PEPROCESS IoGetCurrentProcess(PLATFORM_WHERE);
HANDLE PsGetCurrentProcessId();
BOOLEAN PsIsSystemThread(PETHREAD Thread);
