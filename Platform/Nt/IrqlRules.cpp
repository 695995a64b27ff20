// The IRQL table: for every kernel routine the platform offers, the IRQL range its documentation
// gives the caller. A routine whose limit depends on an argument has one row per case, named
// "Routine(case)". To add a routine, add its row here and call CheckIrql at its entry.
#include "Platform/Nt/IrqlRules.h"

#include "Platform/Nt/VerifierHost.h"
#include "Sim/Core/Thread.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace Platform {

namespace {

// HIGH_LEVEL is the highest IRQL, so a row whose maximum is kAny can never fail its upper check.
constexpr KIRQL kAny = HIGH_LEVEL;

// Each row is the routine name, then the lowest and the highest IRQL at which it may be called. A
// row whose minimum is DISPATCH_LEVEL, such as KeReleaseSpinLock's, fails a caller at
// PASSIVE_LEVEL. Names must be unique: the index keeps the first row of a repeated name. A
// "(case)" row is found only when a caller passes that exact string.
constexpr IrqlRule kRules[] = {
    // IRQL and spin locks
    {"KeRaiseIrql", PASSIVE_LEVEL, kAny},
    {"KeLowerIrql", PASSIVE_LEVEL, kAny},
    {"KeRaiseIrqlToDpcLevel", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeInitializeSpinLock", PASSIVE_LEVEL, kAny},
    {"KeAcquireSpinLock", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeAcquireSpinLockRaiseToDpc", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeReleaseSpinLock", DISPATCH_LEVEL, DISPATCH_LEVEL},
    {"KeAcquireSpinLockAtDpcLevel", DISPATCH_LEVEL, kAny},
    {"KeReleaseSpinLockFromDpcLevel", DISPATCH_LEVEL, kAny},

    // Events, mutexes and waits
    {"KeInitializeEvent", PASSIVE_LEVEL, kAny},
    {"KeSetEvent", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeSetEvent(Wait TRUE)", PASSIVE_LEVEL, APC_LEVEL},
    {"KeResetEvent", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeClearEvent", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeReadStateEvent", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeInitializeMutex", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"KeReleaseMutex", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeReleaseMutex(Wait TRUE)", PASSIVE_LEVEL, APC_LEVEL},
    {"KeWaitForSingleObject", PASSIVE_LEVEL, APC_LEVEL},
    {"KeWaitForSingleObject(zero time-out)", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeWaitForMultipleObjects", PASSIVE_LEVEL, APC_LEVEL},
    {"KeWaitForMultipleObjects(zero time-out)", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeDelayExecutionThread", PASSIVE_LEVEL, APC_LEVEL},

    // DPCs, timers and time
    {"KeInitializeDpc", PASSIVE_LEVEL, kAny},
    {"KeInsertQueueDpc", PASSIVE_LEVEL, kAny},
    {"KeRemoveQueueDpc", PASSIVE_LEVEL, kAny},
    {"KeSetTargetProcessorDpc", PASSIVE_LEVEL, kAny},
    {"KeFlushQueuedDpcs", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"KeGetCurrentProcessorNumber", PASSIVE_LEVEL, kAny},
    {"KeQueryActiveProcessorCount", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeInitializeTimer", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeInitializeTimerEx", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeSetTimer", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeSetTimerEx", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeCancelTimer", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeReadStateTimer", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"KeQueryInterruptTime", PASSIVE_LEVEL, kAny},
    {"KeQuerySystemTime", PASSIVE_LEVEL, kAny},
    {"KeQueryTickCount", PASSIVE_LEVEL, kAny},
    {"KeQueryTimeIncrement", PASSIVE_LEVEL, kAny},
    {"KeQueryPerformanceCounter", PASSIVE_LEVEL, kAny},
    {"KeStallExecutionProcessor", PASSIVE_LEVEL, kAny},
    {"ExSetTimerResolution", PASSIVE_LEVEL, APC_LEVEL},

    // Pool (paged pool has its own rule, reported as BAD_POOL_CALLER by the pool)
    {"ExAllocatePoolWithTag", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ExAllocatePool", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ExAllocatePool2", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ExFreePoolWithTag", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ExFreePool", PASSIVE_LEVEL, DISPATCH_LEVEL},

    // Objects and handles
    {"ObReferenceObjectByHandle", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ObfReferenceObject", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ObfDereferenceObject", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ObCloseHandle", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwClose", PASSIVE_LEVEL, PASSIVE_LEVEL},

    // Threads and processes
    {"PsCreateSystemThread", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PsTerminateSystemThread", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"KeGetCurrentThread", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PsGetCurrentThread", PASSIVE_LEVEL, kAny},
    {"PsGetCurrentThreadId", PASSIVE_LEVEL, kAny},
    {"KeSetPriorityThread", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"KeQueryPriorityThread", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PsIsThreadTerminating", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PsIsSystemThread", PASSIVE_LEVEL, kAny},
    {"PsGetCurrentProcess", PASSIVE_LEVEL, kAny},
    {"PsGetProcessExitStatus", PASSIVE_LEVEL, APC_LEVEL},
    {"IoGetCurrentProcess", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PsGetCurrentProcessId", PASSIVE_LEVEL, kAny},

    // Run-time library: counted strings (buffers must be resident at DISPATCH_LEVEL)
    {"RtlInitUnicodeString", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"RtlCopyUnicodeString", PASSIVE_LEVEL, kAny},
    {"RtlAppendUnicodeToString", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"RtlAppendUnicodeStringToString", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"RtlCompareUnicodeString", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"RtlEqualUnicodeString", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"RtlPrefixUnicodeString", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"RtlUpcaseUnicodeChar", PASSIVE_LEVEL, PASSIVE_LEVEL},
    // Safe string routines: any IRQL when the strings are resident
    {"RtlStringCchPrintfW", PASSIVE_LEVEL, kAny},
    {"RtlStringCbPrintfW", PASSIVE_LEVEL, kAny},
    {"RtlStringCchVPrintfW", PASSIVE_LEVEL, kAny},
    {"RtlStringCchCopyW", PASSIVE_LEVEL, kAny},
    {"RtlStringCbCopyW", PASSIVE_LEVEL, kAny},
    {"RtlStringCchCatW", PASSIVE_LEVEL, kAny},
    {"RtlStringCchLengthW", PASSIVE_LEVEL, kAny},

    // Memory descriptors, user buffers, contiguous memory
    {"IoAllocateMdl", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoFreeMdl", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmProbeAndLockPages", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmProbeAndLockPages(pageable memory)", PASSIVE_LEVEL, APC_LEVEL},
    {"MmUnlockPages", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmMapLockedPagesSpecifyCache", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmMapLockedPagesSpecifyCache(UserMode)", PASSIVE_LEVEL, APC_LEVEL},
    {"MmUnmapLockedPages", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmUnmapLockedPages(user address)", PASSIVE_LEVEL, APC_LEVEL},
    {"MmBuildMdlForNonPagedPool", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"ProbeForRead", PASSIVE_LEVEL, APC_LEVEL},
    {"ProbeForWrite", PASSIVE_LEVEL, APC_LEVEL},
    {"MmIsAddressValid", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmAllocateContiguousMemory", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"MmFreeContiguousMemory", PASSIVE_LEVEL, DISPATCH_LEVEL},

    // I/O manager
    {"IoAllocateIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoFreeIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoInitializeIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoReuseIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoCallDriver", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoCompleteRequest", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoBuildDeviceIoControlRequest", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoCancelIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoAcquireCancelSpinLock", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoReleaseCancelSpinLock", DISPATCH_LEVEL, DISPATCH_LEVEL},
    {"IoIs32bitProcess", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoCreateDevice", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoDeleteDevice", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoCreateSymbolicLink", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoCreateUnprotectedSymbolicLink", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoDeleteSymbolicLink", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoAttachDeviceToDeviceStack", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoDetachDevice", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoGetAttachedDevice", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoGetAttachedDeviceReference", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoGetRelatedDeviceObject", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IoGetDeviceObjectPointer", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoRegisterShutdownNotification", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoUnregisterShutdownNotification", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IoOpenDeviceRegistryKey", PASSIVE_LEVEL, PASSIVE_LEVEL},

    // Power manager
    {"PoRequestPowerIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PoCallDriver", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PoStartNextPowerIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PoSetPowerState", PASSIVE_LEVEL, APC_LEVEL},
    {"PoSetPowerState(D0)", PASSIVE_LEVEL, DISPATCH_LEVEL},

    // Port class (a request of any other major function may come at DISPATCH_LEVEL; Plug and Play
    // and power requests, which port class forwards and waits for, come at PASSIVE_LEVEL)
    {"PcInitializeAdapterDriver", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcAddAdapterDevice", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcDispatchIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PcDispatchIrp(PnP or power)", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcCompleteIrp", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"PcForwardIrpSynchronous", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcRegisterAdapterPowerManagement", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcNewResourceList", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcNewPort", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcNewServiceGroup", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"PcRegisterSubdevice", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IPort::Init", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IUnregisterSubdevice::UnregisterSubdevice", PASSIVE_LEVEL, PASSIVE_LEVEL},
    // A notification may come from a completion or DPC; its service runs later from the group's
    // DPC.
    {"IPortMidi::Notify", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IPortMidi::RegisterServiceGroup", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IPortWaveCyclic::Notify", PASSIVE_LEVEL, kAny}, // documented for ISRs; the group's DPC serves it
    {"IPortWaveCyclic::NewMasterDmaChannel", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IPortWaveCyclic::NewSlaveDmaChannel", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IDmaChannel::AllocateBuffer", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IDmaChannel::FreeBuffer", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IDmaChannel::SetBufferSize", PASSIVE_LEVEL, kAny},
    {"IDmaChannel::CopyTo", PASSIVE_LEVEL, kAny},
    {"IDmaChannel::CopyFrom", PASSIVE_LEVEL, kAny},
    {"PcRegisterPhysicalConnection", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IServiceGroup::RequestService", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IServiceGroup::AddMember", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IServiceGroup::RemoveMember", PASSIVE_LEVEL, DISPATCH_LEVEL},

    // Registry
    {"ZwOpenKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwCreateKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwDeleteKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwFlushKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwEnumerateKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwQueryValueKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwSetValueKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwDeleteValueKey", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"ZwEnumerateValueKey", PASSIVE_LEVEL, PASSIVE_LEVEL},

    // USBD library and the USB bus driver's requests and interface
    {"USBD_CreateConfigurationRequest", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"USBD_CreateConfigurationRequestEx", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"USBD_ParseConfigurationDescriptor", PASSIVE_LEVEL, APC_LEVEL},
    {"USBD_ParseConfigurationDescriptorEx", PASSIVE_LEVEL, APC_LEVEL},
    {"USBD_ParseDescriptors", PASSIVE_LEVEL, APC_LEVEL},
    {"USBD_GetInterfaceLength", PASSIVE_LEVEL, APC_LEVEL},
    {"IOCTL_INTERNAL_USB_SUBMIT_URB", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"IOCTL_INTERNAL_USB_SUBMIT_URB(select configuration or interface)", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IOCTL_INTERNAL_USB_SUBMIT_URB(synchronous pipe reset)", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IOCTL_INTERNAL_USB_GET_PORT_STATUS", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"IRP_MN_QUERY_INTERFACE", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"USB_BUS_INTERFACE_USBDI.QueryBusTime", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"USB_BUS_INTERFACE_USBDI.IsDeviceHighSpeed", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"USB_BUS_INTERFACE_USBDI.GetUSBDIVersion", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"USB_BUS_INTERFACE_USBDI.QueryBusInformation", PASSIVE_LEVEL, PASSIVE_LEVEL},
    {"USB_BUS_INTERFACE_USBDI.InterfaceReference", PASSIVE_LEVEL, DISPATCH_LEVEL},
    {"USB_BUS_INTERFACE_USBDI.InterfaceDereference", PASSIVE_LEVEL, DISPATCH_LEVEL},
};

// Only the three common levels have names. Any other value, HIGH_LEVEL among them, is printed as
// "IRQL " followed by its number.
std::string LevelName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "IRQL " + std::to_string(irql);
    }
}

} // namespace

std::span<const IrqlRule> IrqlRules()
{
    // The span covers the whole table in the order the rows are written.
    return kRules;
}

const IrqlRule* FindIrqlRule(std::string_view routine)
{
    // The index is built once, on the first call (a function-local static, so that start is
    // thread-safe). Its keys view the table's string literals, which live as long as the program.
    // Lookup is exact and case-sensitive. An unknown name answers nullptr.
    static const std::unordered_map<std::string_view, const IrqlRule*> index = [] {
        std::unordered_map<std::string_view, const IrqlRule*> map;
        for (const IrqlRule& rule : kRules) {
            map.emplace(rule.routine, &rule);
        }
        return map;
    }();
    auto it = index.find(routine);
    return it == index.end() ? nullptr : it->second;
}

namespace {

// Routine names are string literals: a small per-thread cache keyed by the name's address saves
// hashing the name on every call (a hit is confirmed by comparing the name).
const IrqlRule* CachedIrqlRule(std::string_view routine)
{
    struct Entry
    {
        const char* name;
        const IrqlRule* rule;
    };
    // thread_local gives each thread its own cache, so it needs no lock. The static storage starts
    // every slot empty.
    static thread_local Entry cache[64];
    // Each slot is chosen by bits 3 to 8 of the name's address. For example, 0x1048 >> 3 is 0x209,
    // and 0x209 & 63 is 9. Two names that land in one slot replace each other, which costs only a
    // fresh lookup.
    Entry& entry = cache[(reinterpret_cast<uintptr_t>(routine.data()) >> 3) & 63];
    // A matching address alone is not proof, since a view of a shorter prefix of the same literal
    // shares its data pointer. Comparing the text confirms the hit.
    if (entry.name == routine.data() && entry.rule->routine == routine) {
        return entry.rule;
    }
    const IrqlRule* rule = FindIrqlRule(routine);
    // Misses are not cached, so an unknown name is looked up in full each time. CheckIrql then
    // aborts on it.
    if (rule) {
        entry = {routine.data(), rule};
    }
    return rule;
}

} // namespace

// Every routine that calls this must have a row. A missing row is a gap in the table, not a driver
// fault, so it stops the process with a message instead of giving a verifier report.
bool CheckIrql(std::string_view routine, const std::source_location& where)
{
    const IrqlRule* rule = CachedIrqlRule(routine);
    if (!rule) {
        std::fprintf(stderr, "*** platform: no IRQL rule for %.*s\n", static_cast<int>(routine.size()),
                     routine.data());
        std::abort();
    }
    return CheckIrqlRange(routine, rule->minimum, rule->maximum, where);
}

// The checks run in a fixed order. A thread that is not simulated passes. A pending
// signal-then-wait is reported before the IRQL itself is looked at. The maximum is tested before
// the minimum. Each failure gives exactly one report, and the answer is false.
bool CheckIrqlRange(std::string_view what, KIRQL minimum, KIRQL maximum, const std::source_location& where)
{
    Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
    if (!thread) {
        return true; // not a simulated thread: the routine itself refuses the call
    }
    // While the flag is set, any checked call is reported. So a wait routine that ends the pair
    // has to call LeaveSignalThenWait before its own check, or it is reported too.
    if (thread->signalThenWait) {
        // Back to where the signal left the thread, so that one broken pair gives one report.
        thread->signalThenWait = false;
        // The flag is cleared and the saved IRQL restored before reporting, so that later calls
        // are judged at the thread's real level and are not reported again.
        thread->irql = thread->irqlBeforeSignal;
        VerifierFail("SIGNAL_WITH_WAIT_NOT_FOLLOWED_BY_WAIT",
                     std::string(thread->signalRoutine) + " with Wait TRUE (at " + thread->signalFile + ":" +
                         std::to_string(thread->signalLine) + ") must be followed at once by a wait; " +
                         std::string(what) + " was called instead",
                     where);
        return false;
    }
    KIRQL irql = thread->irql;
    // Example: KeWaitForSingleObject at DISPATCH_LEVEL meets a maximum of APC_LEVEL. The report
    // reads "called at DISPATCH_LEVEL; it may be called at APC_LEVEL at most".
    if (irql > maximum) {
        VerifierFail("IRQL_NOT_LESS_OR_EQUAL",
                     std::string(what) + " called at " + LevelName(irql) + "; it may be called at " +
                         LevelName(maximum) + " at most",
                     where);
        return false;
    }
    // Example: KeReleaseSpinLock at PASSIVE_LEVEL is below its minimum of DISPATCH_LEVEL. It is
    // reported as IRQL_NOT_GREATER_OR_EQUAL.
    if (irql < minimum) {
        VerifierFail("IRQL_NOT_GREATER_OR_EQUAL",
                     std::string(what) + " called at " + LevelName(irql) + "; it must be called at " +
                         LevelName(minimum) + " or above",
                     where);
        return false;
    }
    return true;
}

// Opens the window between a signal with Wait TRUE and the wait that must follow it. The routine
// pointer and file name are stored, not copied, so both must live as long as the thread might
// report. A string literal and source_location's file name do.
void EnterSignalThenWait(const char* routine, const std::source_location& where)
{
    Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
    if (!thread) {
        return;
    }
    thread->irqlBeforeSignal = thread->irql;
    // Between the signal and the wait, the thread counts as being at DISPATCH_LEVEL, which is
    // where KeSetEvent with Wait TRUE leaves its caller in Windows.
    thread->irql = DISPATCH_LEVEL;
    thread->signalThenWait = true;
    thread->signalRoutine = routine;
    thread->signalFile = where.file_name();
    thread->signalLine = where.line();
}

void LeaveSignalThenWait()
{
    Sim::ThreadRecord* thread = Sim::CurrentThreadRecord();
    // Does nothing when no signal is pending, so a wait routine may call it whether or not one
    // came before it.
    if (thread && thread->signalThenWait) {
        thread->signalThenWait = false;
        thread->irql = thread->irqlBeforeSignal;
    }
}

void CheckResidentObject(const void* object, SIZE_T bytes, const char* routine, const char* what,
                         const std::source_location& where)
{
    // A null object is skipped. The report is made whatever the thread's IRQL is now, and nothing
    // is answered, so the caller goes on with the call.
    if (object && PoolRangeInPagedPool(object, bytes)) {
        VerifierFail("IRQL_NOT_LESS_OR_EQUAL",
                     std::string(routine) + ": the " + what +
                         " lies in paged pool, but the kernel touches it at DISPATCH_LEVEL",
                     where);
    }
}

} // namespace Platform
