// System threads and the current thread and process.
#include "Platform/Nt/Ps.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ObHost.h"

#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Core/Process.h"

// The thread gets its name from a counter shared by all callers: "system thread 1", "system thread
// 2" and so on. When the start routine returns, the thread ends with STATUS_SUCCESS.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext, const std::source_location& where)
{
    Platform::CheckIrql("PsCreateSystemThread", where);
    // Only the system process can host the thread, so any ProcessHandle is refused. A missing
    // handle slot or a missing start routine is refused too.
    if (!ThreadHandle || !StartRoutine || ProcessHandle) {
        return STATUS_INVALID_PARAMETER;
    }
    // A test's allocation-fault setting can fail thread creation here, before any thread exists.
    if (Platform::AllocationRefused(Platform::AllocationKind::Thread, "PsCreateSystemThread", where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Sim::Kernel& kernel = Sim::CurrentKernel();
    Sim::Process& system = Sim::Machine::Current().SystemProcess();
    // The counter is atomic, so callers that create threads at the same time still get distinct
    // names.
    static std::atomic<unsigned> counter{0};
    std::string name = "system thread " + std::to_string(++counter);
    PKTHREAD thread = kernel.StartThread(system, true, name, [StartRoutine, StartContext] {
        StartRoutine(StartContext);
        return STATUS_SUCCESS;
    });
    if (!thread) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A system thread's handle is a kernel handle whether or not the caller asked for one.
    UNREFERENCED_PARAMETER(ObjectAttributes);
    // A DesiredAccess of zero is taken as THREAD_ALL_ACCESS, and the third argument makes the
    // handle a kernel handle. The status from this call is what the routine answers.
    NTSTATUS status =
        Platform::InsertHandle(thread, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS, true, ThreadHandle);
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(system.Id()));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->ThreadId));
    }
    // Releases the pointer StartThread answered; the caller keeps the thread through the handle.
    ObfDereferenceObject(thread);
    return status;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus, const std::source_location& where)
{
    // The current thread's record is fetched before the IRQL check.
    Sim::ThreadRecord& thread = Sim::RequireThread("PsTerminateSystemThread");
    Platform::CheckIrql("PsTerminateSystemThread", where);
    // Only a system thread whose record has no processor set may end itself this way; any other
    // caller is a verifier failure.
    if (!thread.systemThread || thread.processor) {
        Platform::VerifierFail("INVALID_THREAD",
                               "PsTerminateSystemThread called by a thread that is not a system thread",
                               where);
    }
    // The exception carries ExitStatus up the thread's stack and runs the destructors of its
    // frames on the way.
    throw Sim::ThreadExit{ExitStatus};
}

PKTHREAD KeGetCurrentThread(const std::source_location& where)
{
    Platform::CheckIrql("KeGetCurrentThread", where);
    return Sim::RequireThread("KeGetCurrentThread").object;
}

PETHREAD PsGetCurrentThread()
{
    Platform::CheckIrql("PsGetCurrentThread", std::source_location::current());
    // The thread object serves as both KTHREAD and ETHREAD. PsIsThreadTerminating and
    // PsIsSystemThread read its Tcb.
    return reinterpret_cast<PETHREAD>(Sim::RequireThread("PsGetCurrentThread").object);
}

HANDLE PsGetCurrentThreadId()
{
    Platform::CheckIrql("PsGetCurrentThreadId", std::source_location::current());
    // The numeric thread id is returned cast to a HANDLE, as PsGetCurrentProcessId does for the
    // process.
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Sim::RequireThread("PsGetCurrentThreadId").id));
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority, const std::source_location& where)
{
    Platform::CheckIrql("KeSetPriorityThread", where);
    KPRIORITY previous = Thread->Priority;
    // The new priority is stored exactly as given, and the old one is answered.
    Thread->Priority = Priority;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread, const std::source_location& where)
{
    Platform::CheckIrql("KeQueryPriorityThread", where);
    return Thread->Priority;
}

BOOLEAN PsIsThreadTerminating(PETHREAD Thread, const std::source_location& where)
{
    Platform::CheckIrql("PsIsThreadTerminating", where);
    return Thread->Tcb.Terminated;
}

BOOLEAN PsIsSystemThread(PETHREAD Thread)
{
    Platform::CheckIrql("PsIsSystemThread", std::source_location::current());
    return Thread->Tcb.System;
}

PEPROCESS PsGetCurrentProcess()
{
    Platform::CheckIrql("PsGetCurrentProcess", std::source_location::current());
    return Sim::CurrentProcess().Eprocess();
}

NTSTATUS PsGetProcessExitStatus(PEPROCESS Process, const std::source_location& where)
{
    Platform::CheckIrql("PsGetProcessExitStatus", where);
    // A null pointer or an object of another type is reported before the process record is read.
    if (Process == nullptr || Platform::ObjectTypeOf(Process) != *PsProcessType) {
        Platform::VerifierFail("INVALID_OBJECT", "PsGetProcessExitStatus: not a process object", where);
    }
    return Process->process->ExitStatus();
}

PEPROCESS IoGetCurrentProcess(const std::source_location& where)
{
    Platform::CheckIrql("IoGetCurrentProcess", where);
    // IRQL is checked under this routine's own name, then again inside PsGetCurrentProcess.
    return PsGetCurrentProcess();
}

HANDLE PsGetCurrentProcessId()
{
    Platform::CheckIrql("PsGetCurrentProcessId", std::source_location::current());
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Sim::CurrentProcess().Id()));
}
