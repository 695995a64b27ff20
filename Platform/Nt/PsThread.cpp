// System threads and the current thread and process.
#include "Platform/Nt/Ps.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Core/Process.h"

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    if (!ThreadHandle || !StartRoutine || ProcessHandle) {
        return STATUS_INVALID_PARAMETER;
    }
    Sim::Kernel& kernel = Sim::CurrentKernel();
    Sim::Process& system = Sim::Machine::Current().SystemProcess();
    static std::atomic<unsigned> counter{0};
    std::string name = "system thread " + std::to_string(++counter);
    PKTHREAD thread = kernel.StartThread(system, true, name, [StartRoutine, StartContext] {
        StartRoutine(StartContext);
        return STATUS_SUCCESS;
    });
    if (!thread) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool kernelHandle = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    NTSTATUS status = Platform::InsertHandle(thread, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS,
                                             kernelHandle, ThreadHandle);
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(system.Id()));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->ThreadId));
    }
    ObfDereferenceObject(thread);
    return status;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    Sim::ThreadRecord& thread = Sim::RequireThread("PsTerminateSystemThread");
    if (!thread.systemThread || thread.processor) {
        Platform::VerifierFail("INVALID_THREAD",
                               "PsTerminateSystemThread called by a thread that is not a system thread",
                               std::source_location::current());
    }
    throw Sim::ThreadExit{ExitStatus};
}

PKTHREAD KeGetCurrentThread()
{
    return Sim::RequireThread("KeGetCurrentThread").object;
}

PETHREAD PsGetCurrentThread()
{
    return reinterpret_cast<PETHREAD>(KeGetCurrentThread());
}

HANDLE PsGetCurrentThreadId()
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Sim::RequireThread("PsGetCurrentThreadId").id));
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    KPRIORITY previous = Thread->Priority;
    Thread->Priority = Priority;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    return Thread->Priority;
}

BOOLEAN PsIsThreadTerminating(PETHREAD Thread)
{
    return Thread->Tcb.Terminated;
}

BOOLEAN PsIsSystemThread(PETHREAD Thread)
{
    return Thread->Tcb.System;
}

PEPROCESS PsGetCurrentProcess()
{
    return Sim::CurrentProcess().Eprocess();
}

PEPROCESS IoGetCurrentProcess()
{
    return PsGetCurrentProcess();
}

HANDLE PsGetCurrentProcessId()
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Sim::CurrentProcess().Id()));
}
