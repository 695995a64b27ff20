// Probing of user buffers without touching them: the range must lie in the requesting process's
// own user memory (its live blocks, writable when written), which refuses kernel stacks, pool,
// host memory, system mappings, other processes' memory and memory the process freed. A bad range
// raises STATUS_ACCESS_VIOLATION for the caller's exception guard. The host's answer whether a
// range is mapped serves MmIsAddressValid and kernel-mode locks.
#include "Platform/Nt/Mm.h"
#include "Platform/Nt/IrqlRules.h"
#include "Sim/Core/Process.h"
#include "Platform/Nt/VerifierHost.h"
#include "Platform/Nt/ExHost.h"
#include "Platform/Nt/MmHost.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr size_t kReadBatch = 512; // pages checked per system call

// Whether every page of [start, end) is mapped with read and, if asked, write access, from the
// process's memory map.
bool RangeInMemoryMap(uintptr_t start, uintptr_t end, bool write)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string maps;
    char chunk[16384];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        maps.append(chunk, size_t(n));
    }
    close(fd);

    // Lines are sorted by address: "start-end perms offset dev inode path".
    uintptr_t cursor = start;
    size_t position = 0;
    while (position < maps.size()) {
        size_t lineEnd = maps.find('\n', position);
        if (lineEnd == std::string::npos) {
            lineEnd = maps.size();
        }
        const char* line = maps.c_str() + position;
        char* next = nullptr;
        uintptr_t low = std::strtoull(line, &next, 16);
        uintptr_t high = (*next == '-') ? std::strtoull(next + 1, &next, 16) : 0;
        position = lineEnd + 1;
        if (high <= cursor) {
            continue;
        }
        if (low > cursor || *next != ' ' || next[1] != 'r' || (write && next[2] != 'w')) {
            return false;
        }
        cursor = high;
        if (cursor >= end) {
            return true;
        }
    }
    return false;
}

// Reads one byte of every page through the kernel, which reports an unmapped or unreadable
// page as an error instead of a fault.
bool RangeReadable(uintptr_t start, uintptr_t end)
{
    uintptr_t page = start & ~uintptr_t(PAGE_SIZE - 1);
    while (page < end) {
        iovec remote[kReadBatch];
        size_t count = 0;
        for (; count < kReadBatch && page < end; ++count, page += PAGE_SIZE) {
            remote[count].iov_base = reinterpret_cast<void*>(std::max(page, start));
            remote[count].iov_len = 1;
        }
        char local[kReadBatch];
        iovec into{local, count};
        ssize_t n = process_vm_readv(getpid(), &into, 1, remote, count, 0);
        if (n < 0 && (errno == EPERM || errno == ENOSYS)) {
            return RangeInMemoryMap(start, end, false);
        }
        if (n != ssize_t(count)) {
            return false;
        }
    }
    return true;
}

void Probe(volatile const void* address, SIZE_T length, ULONG alignment, bool write)
{
    if (length == 0) {
        return;
    }
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16) {
        VerifierFail("DRIVER_VERIFIER_DETECTED_VIOLATION",
                     std::string(write ? "ProbeForWrite" : "ProbeForRead") +
                         ": Alignment must be 1, 2, 4, 8 or 16",
                     std::source_location::current());
    }
    auto start = reinterpret_cast<uintptr_t>(address);
    if (start & (alignment - 1)) {
        RaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    }
    uintptr_t end = start + length;
    const void* range = const_cast<const void*>(address);
    Sim::Process& process = Sim::CurrentProcess();
    if (end < start || end > process.UserAddressLimit() || !process.ContainsUserRange(range, length, write)) {
        RaiseStatus(STATUS_ACCESS_VIOLATION);
    }
}

} // namespace

void RaiseStatus(NTSTATUS status)
{
    throw SehException(status);
}

bool HostRangeAccessible(const void* address, SIZE_T length, bool write)
{
    if (length == 0) {
        return true;
    }
    auto start = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = start + length;
    if (end < start) {
        return false;
    }
    return write ? RangeInMemoryMap(start, end, true) : RangeReadable(start, end);
}

} // namespace Platform

void ProbeForRead(volatile const void* Address, SIZE_T Length, ULONG Alignment,
                  const std::source_location& where)
{
    Platform::CheckIrql("ProbeForRead", where);
    Platform::Probe(Address, Length, Alignment, false);
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment, const std::source_location& where)
{
    Platform::CheckIrql("ProbeForWrite", where);
    Platform::Probe(Address, Length, Alignment, true);
}

BOOLEAN MmIsAddressValid(PVOID VirtualAddress, const std::source_location& where)
{
    Platform::CheckIrql("MmIsAddressValid", where);
    return Platform::HostRangeAccessible(VirtualAddress, 1, false) ? TRUE : FALSE;
}
