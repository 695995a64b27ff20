// The fault handler for user memory: an access that faults on a registered view or alias is
// reported as a broken rule, naming what was touched and the thread that touched it, and then
// allowed to go on (a closed view opens, removed memory becomes scratch) when the report
// returns. Faults anywhere else go to the handler that was installed before (the sanitizer's).
#include "Sim/Core/UserMemoryFaults.h"

#include "Platform/Nt/VerifierHost.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ucontext.h>

extern "C" void __sanitizer_symbolize_pc(void* pc, const char* format, char* buffer, size_t size)
    __attribute__((weak));

#if defined(__SANITIZE_THREAD__)
// The report of a user-memory fault is made inside the handler of a synchronous fault, where
// allocating is safe (the faulting code holds no allocator lock); ThreadSanitizer's check is
// meant for asynchronous signals, which the simulation does not handle.
extern "C" const char* __tsan_default_options()
{
    return "report_signal_unsafe=0";
}
#endif

namespace Sim {

namespace {

struct sigaction gPrevious;
thread_local bool tHandling = false;

std::string Hex(uintptr_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Owner(const UserRegion& region)
{
    return "process '" + region.ownerName + "' (id " + std::to_string(region.ownerId) + ")";
}

// Where the access came from: the simulated thread and the faulting instruction.
std::string Location(void* context)
{
    ThreadRecord* thread = CurrentThreadRecord();
    std::string where =
        thread != nullptr ? "thread '" + thread->name + "'" : "a host thread outside the machine";
#if defined(__x86_64__)
    auto pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    char symbol[512] = {};
    if (__sanitizer_symbolize_pc != nullptr) {
        __sanitizer_symbolize_pc(pc, "%F %L", symbol, sizeof(symbol));
    }
    where += ", instruction " + Hex(reinterpret_cast<uintptr_t>(pc));
    if (symbol[0] != '\0') {
        where += std::string(" ") + symbol;
    }
#else
    (void)context;
#endif
    return where;
}

// Describes a fault on one of our regions and lets the access go on; false when the address is
// not ours or nothing there should fault.
bool Describe(uintptr_t address, std::string* rule, std::string* detail)
{
    std::lock_guard<std::mutex> lock(UserMemoryLock());
    UserRegion region;
    if (!FindUserRegion(address, &region)) {
        return false;
    }
    std::string at = " touched at " + Hex(address);
    switch (region.kind) {
    case UserRegionKind::View: {
        if (region.open) {
            return false; // e.g. a write to read-only memory: not a context matter
        }
        Process* running = RunningContext();
        *rule = "USER_MEMORY_OUTSIDE_PROCESS_CONTEXT";
        *detail =
            "user memory of " + Owner(region) + at + " while " +
            (running != nullptr ? "process '" + running->Name() + "'" : std::string("no user process")) +
            " is the current context; outside its process, kernel code must use a locked system mapping";
        break;
    }
    case UserRegionKind::FreedView:
    case UserRegionKind::EndedView:
        *rule = "USER_MEMORY_USED_AFTER_FREE";
        *detail = "user memory of " + Owner(region) + at +
                  (region.kind == UserRegionKind::FreedView ? " after the process freed it"
                                                            : " after the process ended");
        break;
    case UserRegionKind::DeadAlias:
        *rule = "PAGE_FAULT_IN_NONPAGED_AREA";
        *detail = "a system mapping of locked pages of " + Owner(region) + at +
                  " after MmUnmapLockedPages or MmUnlockPages removed it";
        break;
    default:
        return false;
    }
    OpenFaultedRegion(region.start);
    return true;
}

void PassOn(int signal, siginfo_t* info, void* context)
{
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction != nullptr) {
            gPrevious.sa_sigaction(signal, info, context);
            return;
        }
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(signal);
        return;
    }
    // No handler before ours: the access faults again and ends the process.
    std::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    if (!tHandling) {
        tHandling = true;
        std::string rule;
        std::string detail;
        bool ours = Describe(reinterpret_cast<uintptr_t>(info->si_addr), &rule, &detail);
        if (ours) {
            Platform::VerifierReportFault(rule.c_str(), detail, Location(context));
        }
        tHandling = false;
        if (ours) {
            return; // the access is retried and now goes through
        }
    }
    PassOn(signal, info, context);
}

} // namespace

void InstallUserMemoryFaultHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &gPrevious);
    });
}

} // namespace Sim
