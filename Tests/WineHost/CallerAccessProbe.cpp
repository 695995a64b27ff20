// The kernel driver's guarded touches of a caller's memory (Sys/sysw10/CallerAccess.S), assembled
// as the driver's are and run in user mode under Wine by scripts/wine-asio-check.sh. The kernel
// routines they call are stood in for here: MmProbeAndLockPages touches each page of its range,
// as the memory manager's probe does, and ProbeForRead raises STATUS_ACCESS_VIOLATION for a
// range past the user limit, as the kernel's does; memcpy is the C run time's. Each case prints
// one line, "<case> 0x<status> calls <n>" (n: calls that reached a stand-in), and
// the program ends with "done" only if no exception ended it first.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

// The stand-ins' view of a memory descriptor: the guarded routine passes it on untouched.
struct Range
{
    const volatile char* start;
    SIZE_T bytes;
};

// The highest address ProbeForRead lets through, as MmUserProbeAddress.
ULONG_PTR g_probeLimit = 0;
int g_calls = 0;

} // namespace

extern "C" {

NTSTATUS GuardedProbeAndLockPages(PVOID mdl, CHAR mode, int operation);
NTSTATUS GuardedCopyFromUser(PVOID destination, const void* source, SIZE_T length);

void MmProbeAndLockPages(PVOID mdl, CHAR, int)
{
    ++g_calls;
    const Range* range = static_cast<const Range*>(mdl);
    for (SIZE_T at = 0; at < range->bytes; at += 4096) {
        (void)range->start[at];
    }
}

void ProbeForRead(const void* address, SIZE_T length, ULONG)
{
    ++g_calls;
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(address);
    if (length != 0 && (start + length < start || start + length > g_probeLimit)) {
        RaiseException(STATUS_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    }
}

} // extern "C"

namespace {

void Report(const char* name, NTSTATUS status)
{
    printf("%s 0x%08lx calls %d\n", name, static_cast<unsigned long>(status), g_calls);
    fflush(stdout);
    g_calls = 0;
}

} // namespace

int main()
{
    const SIZE_T kPage = 4096;
    // Two pages reserved, the first committed: the second is mapped to nothing.
    char* region = static_cast<char*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (region == nullptr || VirtualAlloc(region, kPage, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        printf("no memory\n");
        return 1;
    }
    memset(region, 0x5A, kPage);
    g_probeLimit = reinterpret_cast<ULONG_PTR>(region) + 2 * kPage;

    Range readable = {region, kPage};
    Report("lock-readable", GuardedProbeAndLockPages(&readable, 1, 0));
    // The fault comes on the second page, after the first was touched.
    Range partly = {region, 2 * kPage};
    Report("lock-partly-unmapped", GuardedProbeAndLockPages(&partly, 1, 0));

    char copy[64] = {};
    NTSTATUS status = GuardedCopyFromUser(copy, region + 100, sizeof(copy));
    Report(copy[0] == 0x5A && copy[63] == 0x5A ? "copy-readable" : "copy-readable-wrong-bytes", status);
    Report("copy-partly-unmapped", GuardedCopyFromUser(copy, region + kPage - 8, sizeof(copy)));
    Report("copy-past-limit",
           GuardedCopyFromUser(copy, reinterpret_cast<const void*>(g_probeLimit - 8), sizeof(copy)));
    Report("copy-wrapping",
           GuardedCopyFromUser(copy, reinterpret_cast<const void*>(~(ULONG_PTR)0 - 8), sizeof(copy)));

    // The guarded routines leave the caller's state as a call does: the next fault is caught too.
    Report("lock-partly-unmapped-again", GuardedProbeAndLockPages(&partly, 1, 0));
    printf("done\n");
    return 0;
}
