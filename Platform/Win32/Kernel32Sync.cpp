// Win32 events, waits, threads, the last error and the millisecond clocks, over the simulated
// kernel's objects.
#include "Platform/Win32/Windows.h"
#include "Platform/Nt/ObHost.h"

#include "Platform/Nt/Kernel.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"

#include <vector>

namespace {

const HANDLE kCurrentProcessHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThreadHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL FailStatus(NTSTATUS status)
{
    return Fail(RtlNtStatusToDosError(status));
}

PLARGE_INTEGER TimeoutOf(DWORD milliseconds, LARGE_INTEGER* storage)
{
    if (milliseconds == INFINITE) {
        return nullptr;
    }
    storage->QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    return storage;
}

// References a waitable object by a user handle: events and threads.
NTSTATUS ReferenceWaitable(HANDLE handle, PVOID* object)
{
    NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    POBJECT_TYPE type = Platform::ObjectTypeOf(*object);
    if (type != *ExEventObjectType && type != *PsThreadType) {
        ObfDereferenceObject(*object);
        *object = nullptr;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return STATUS_SUCCESS;
}

DWORD WaitResult(NTSTATUS status)
{
    if (status == STATUS_TIMEOUT) {
        return WAIT_TIMEOUT;
    }
    if (status >= STATUS_WAIT_0 && status <= STATUS_WAIT_63) {
        return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
    }
    SetLastError(RtlNtStatusToDosError(status));
    return WAIT_FAILED;
}

NTSTATUS ReferenceThread(HANDLE handle, PKTHREAD* thread)
{
    return ObReferenceObjectByHandle(handle, 0, *PsThreadType, UserMode, reinterpret_cast<PVOID*>(thread),
                                     nullptr);
}

} // namespace

DWORD GetLastError()
{
    return Sim::RequireThread("GetLastError").lastError;
}

void SetLastError(DWORD dwErrCode)
{
    Sim::RequireThread("SetLastError").lastError = dwErrCode;
}

BOOL CloseHandle(HANDLE hObject)
{
    if (hObject == kCurrentProcessHandle || hObject == kCurrentThreadHandle) {
        return TRUE;
    }
    NTSTATUS status = ObCloseHandle(hObject, UserMode);
    return NT_SUCCESS(status) ? TRUE : FailStatus(status);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    Sim::RequireUserProcess("CreateEventW");
    if (lpName) {
        // Named events are not offered: nothing in the package shares an event by name.
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* event = static_cast<PKEVENT>(Platform::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    if (!event) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    KeInitializeEvent(event, bManualReset ? NotificationEvent : SynchronizationEvent,
                      bInitialState ? TRUE : FALSE);
    HANDLE handle = nullptr;
    Platform::InsertHandle(event, EVENT_ALL_ACCESS, false, &handle);
    ObfDereferenceObject(event);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

static BOOL ChangeEvent(HANDLE hEvent, bool set)
{
    PKEVENT event = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(hEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                reinterpret_cast<PVOID*>(&event), nullptr);
    if (!NT_SUCCESS(status)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (set) {
        KeSetEvent(event, 0, FALSE);
    } else {
        KeResetEvent(event);
    }
    ObfDereferenceObject(event);
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent)
{
    return ChangeEvent(hEvent, true);
}

BOOL ResetEvent(HANDLE hEvent)
{
    return ChangeEvent(hEvent, false);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<PVOID> objects(nCount, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    for (DWORD i = 0; i < nCount && NT_SUCCESS(status); ++i) {
        status = ReferenceWaitable(lpHandles[i], &objects[i]);
    }
    if (NT_SUCCESS(status)) {
        std::vector<KWAIT_BLOCK> blocks(nCount);
        LARGE_INTEGER storage;
        Sim::UserModeWaitScope userWait;
        status =
            KeWaitForMultipleObjects(nCount, objects.data(), bWaitAll ? WaitAll : WaitAny, UserRequest,
                                     UserMode, FALSE, TimeoutOf(dwMilliseconds, &storage), blocks.data());
    } else {
        status = STATUS_INVALID_HANDLE;
    }
    for (PVOID object : objects) {
        if (object) {
            ObfDereferenceObject(object);
        }
    }
    Sim::TerminationPoint();
    return WaitResult(status);
}

void Sleep(DWORD dwMilliseconds)
{
    LARGE_INTEGER storage;
    PLARGE_INTEGER interval = TimeoutOf(dwMilliseconds, &storage);
    {
        Sim::UserModeWaitScope userWait;
        if (!interval) {
            // Sleeping forever: wait on an event nobody sets.
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        } else {
            KeDelayExecutionThread(UserMode, FALSE, interval);
        }
    }
    Sim::TerminationPoint();
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress || (dwCreationFlags & CREATE_SUSPENDED)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Sim::Process& process = Sim::RequireUserProcess("CreateThread");
    static std::atomic<unsigned> counter{0};
    std::string name = process.Name() + " thread " + std::to_string(++counter);
    PKTHREAD thread = Sim::CurrentKernel().StartThread(process, false, name, [lpStartAddress, lpParameter] {
        return static_cast<NTSTATUS>(lpStartAddress(lpParameter));
    });
    if (!thread) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE handle = nullptr;
    Platform::InsertHandle(thread, THREAD_ALL_ACCESS, false, &handle);
    if (lpThreadId) {
        *lpThreadId = thread->ThreadId;
    }
    ObfDereferenceObject(thread);
    return handle;
}

void ExitThread(DWORD dwExitCode)
{
    throw Sim::ThreadExit{static_cast<NTSTATUS>(dwExitCode)};
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    PKTHREAD thread = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(hThread, THREAD_TERMINATE, *PsThreadType, UserMode,
                                                reinterpret_cast<PVOID*>(&thread), nullptr);
    if (!NT_SUCCESS(status)) {
        return FailStatus(status);
    }
    bool self = thread->ThreadId == Sim::RequireThread("TerminateThread").id;
    bool asked = Sim::CurrentKernel().RequestTermination(thread, static_cast<NTSTATUS>(dwExitCode));
    ObfDereferenceObject(thread);
    if (self && asked) {
        throw Sim::ThreadExit{static_cast<NTSTATUS>(dwExitCode)};
    }
    return TRUE; // a thread that has ended already is no error
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL, DWORD dwOptions)
{
    Sim::RequireUserProcess("DuplicateHandle");
    if (hSourceProcessHandle != kCurrentProcessHandle || hTargetProcessHandle != kCurrentProcessHandle ||
        !lpTargetHandle) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    NTSTATUS status = ObReferenceObjectByHandle(hSourceHandle, 0, nullptr, UserMode, &object, &info);
    if (!NT_SUCCESS(status)) {
        return FailStatus(status);
    }
    ACCESS_MASK access = (dwOptions & DUPLICATE_SAME_ACCESS) ? info.GrantedAccess : dwDesiredAccess;
    if ((access & ~info.GrantedAccess) != 0) {
        ObfDereferenceObject(object);
        return Fail(ERROR_ACCESS_DENIED);
    }
    HANDLE handle = nullptr;
    Platform::InsertHandle(object, access, false, &handle);
    ObfDereferenceObject(object);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) {
        CloseHandle(hSourceHandle);
    }
    *lpTargetHandle = handle;
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    PKTHREAD thread = nullptr;
    if (!lpExitCode || !NT_SUCCESS(ReferenceThread(hThread, &thread))) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    {
        std::lock_guard<std::mutex> lock(Sim::CurrentKernel().Lock());
        *lpExitCode = thread->Terminated ? static_cast<DWORD>(thread->ExitStatus) : STILL_ACTIVE;
    }
    ObfDereferenceObject(thread);
    return TRUE;
}

HANDLE GetCurrentThread()
{
    return kCurrentThreadHandle;
}

DWORD GetCurrentThreadId()
{
    return Sim::RequireThread("GetCurrentThreadId").id;
}

HANDLE GetCurrentProcess()
{
    return kCurrentProcessHandle;
}

DWORD GetCurrentProcessId()
{
    return Sim::CurrentProcess().Id();
}

// User-mode priorities map onto the kernel's around the normal base priority 8.
BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    PKTHREAD thread = nullptr;
    if (!NT_SUCCESS(ReferenceThread(hThread, &thread))) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    KPRIORITY priority = nPriority == THREAD_PRIORITY_TIME_CRITICAL ? 15
                         : nPriority == THREAD_PRIORITY_IDLE        ? 1
                                                                    : 8 + nPriority;
    KeSetPriorityThread(thread, priority);
    ObfDereferenceObject(thread);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    PKTHREAD thread = nullptr;
    if (!NT_SUCCESS(ReferenceThread(hThread, &thread))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0x7FFFFFFF;
    }
    KPRIORITY priority = KeQueryPriorityThread(thread);
    ObfDereferenceObject(thread);
    if (priority >= 15) {
        return THREAD_PRIORITY_TIME_CRITICAL;
    }
    if (priority <= 1) {
        return THREAD_PRIORITY_IDLE;
    }
    return priority - 8;
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(GetTickCount64());
}

ULONGLONG GetTickCount64()
{
    return KeQueryInterruptTime() / 10000;
}

DWORD timeGetTime()
{
    return GetTickCount();
}
