// User buffers named inside requests, as the driver maps and reads them: locked for writing
// in the requester's mode and probed for reading inside the driver's exception guard. A bad
// range is refused and the simulation goes on.
#include "Tests/Platform/IoTestDriver.h"

#include <sys/mman.h>

namespace IoTest {
namespace {

// Fixture whose Request helper runs one request from inside a given process; the LockUser and
// ProbeRead tests pass only the range, the process and the expected error.
class MmUserBuffer : public DriverFixture
{
protected:
    // Sends the request from the process and answers its last error (0 on success).
    DWORD Request(Sim::Process& process, DWORD code, ULONG64 address, ULONG bytes, ULONG* firstByte = nullptr)
    {
        // Makes the process the current context, so the device handle and the request block belong
        // to it and the driver sees a request from that process.
        Sim::ProcessScope scope(process);
        HANDLE device = Open();
        // The request block sits in the process's own user memory, so the driver reads it as user
        // data; its third field starts as 0xFFFF.
        auto request = static_cast<UserBufferRequest*>(process.AllocateUserMemory(PAGE_SIZE));
        *request = {address, bytes, 0xFFFF};
        DWORD returned = 0;
        // The last error is read at once, before the later frees and CloseHandle can overwrite it.
        DWORD error = Send(device, code, request, sizeof(*request), &returned) ? 0 : GetLastError();
        // The probe test reads back the first byte of the probed buffer through the delayMs field.
        if (firstByte != nullptr) {
            *firstByte = request->delayMs;
        }
        process.FreeUserMemory(request);
        CloseHandle(device);
        return error;
    }
};

// A low page that the host never maps (its mappings come from high addresses, and those of
// 32-bit processes from above 1 GB).
PUCHAR const kUnmapped = reinterpret_cast<PUCHAR>(0x8000);

// One row of a table: its trace label, the process that sends it and the error it should earn.
struct Range
{
    const char* what;
    bool use32BitProcess;
    DWORD error; // 0: accepted
};

TEST_F(MmUserBuffer, LockedUserBuffersAreMarkedOrRefused)
{
    // Two pages of the 32-bit process, so the 32-bit case can lock a range of two pages.
    auto low = static_cast<PUCHAR>(client32.AllocateUserMemory(2 * PAGE_SIZE));
    auto readOnly = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
    client.ProtectUserMemory(readOnly, false);
    // Two writable pages of the process, and nothing of it after them.
    auto high = static_cast<PUCHAR>(client.AllocateUserMemory(2 * PAGE_SIZE));
    // An address that belonged to the process and is no longer mapped.
    auto freed = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
    client.FreeUserMemory(freed);
    auto hostPages = static_cast<PUCHAR>(
        mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    UCHAR stack[64] = {};
    auto pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 256, 'tseT'));
    struct Case
    {
        Range range;
        PUCHAR address;
        ULONG bytes;
    };
    // Worked edges: high + 100 with PAGE_SIZE bytes ends at high + 4195, inside the two pages;
    // high + PAGE_SIZE with two pages ends a page past them; the wrapping range starts one page
    // below the top and overflows the address space.
    const Case cases[] = {
        {{"64-bit buffer", false, 0}, high + 100, PAGE_SIZE},
        {{"32-bit buffer", true, 0}, low, 2 * PAGE_SIZE},
        {{"unmapped", false, ERROR_NOACCESS}, kUnmapped, 16},
        {{"read-only", false, ERROR_NOACCESS}, readOnly, 16},
        {{"above 4 GB for a 32-bit process", true, ERROR_NOACCESS}, high, 16},
        {{"runs past its pages", false, ERROR_NOACCESS}, high + PAGE_SIZE, 2 * PAGE_SIZE},
        {{"wraps", false, ERROR_NOACCESS},
         reinterpret_cast<PUCHAR>(~ULONG_PTR(0) - PAGE_SIZE),
         2 * PAGE_SIZE},
        {{"kernel pool", false, ERROR_NOACCESS}, pool + 16, 16},
        {{"kernel stack", false, ERROR_NOACCESS}, stack, 16},
        {{"host pages", false, ERROR_NOACCESS}, hostPages, 16},
        {{"freed", false, ERROR_NOACCESS}, freed, 16},
        {{"another process's memory", false, ERROR_NOACCESS}, low, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.what);
        Sim::Process& process = c.range.use32BitProcess ? client32 : client;
        EXPECT_EQ(Request(process, IOCTL_TEST_LOCK_USER, reinterpret_cast<ULONG64>(c.address), c.bytes),
                  c.range.error);
        if (c.range.error == 0) {
            // User memory is reachable only in its own process's context, so the check enters the
            // process first.
            Sim::ProcessScope scope(process); // the process itself reads what the driver wrote
            // Both the first and the last byte hold 0x5A, so the driver marked the whole range and
            // not just its start.
            EXPECT_EQ(c.address[0], 0x5A);
            EXPECT_EQ(c.address[c.bytes - 1], 0x5A);
        }
    }
    // Refused ranges must also be left unwritten.
    EXPECT_NE(pool[16], 0x5A);
    EXPECT_NE(stack[0], 0x5A);
    EXPECT_NE(hostPages[0], 0x5A);
    ExFreePoolWithTag(pool, 'tseT');
    munmap(hostPages, PAGE_SIZE);
    // freed is not freed again, since it was released before the cases ran.
    client.FreeUserMemory(readOnly);
    client.FreeUserMemory(high);
    client32.FreeUserMemory(low);
}

TEST_F(MmUserBuffer, ProbedUserBuffersAreReadOrRefused)
{
    auto low = static_cast<PUCHAR>(client32.AllocateUserMemory(PAGE_SIZE));
    // Exactly 144 bytes, the length every probe asks for, so the 64-bit block ends at the edge of
    // its allocation.
    auto high = static_cast<PUCHAR>(client.AllocateUserMemory(144));
    auto heap = new UCHAR[144];
    auto pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 256, 'tseT'));
    {
        // Each write is done in its owner's context, for the same reason as the reads above.
        Sim::ProcessScope scope(client32);
        low[0] = 0x31;
    }
    {
        Sim::ProcessScope scope(client);
        high[0] = 0x64;
    }
    struct Case
    {
        Range range;
        const UCHAR* address;
        ULONG bytes;
        ULONG firstByte;
    };
    const Case cases[] = {
        {{"64-bit block", false, 0}, high, 144, 0x64},
        {{"32-bit block", true, 0}, low, 144, 0x31},
        {{"unmapped", false, ERROR_NOACCESS}, kUnmapped, 144, 0},
        {{"null", false, ERROR_NOACCESS}, nullptr, 144, 0},
        {{"above 4 GB for a 32-bit process", true, ERROR_NOACCESS}, high, 144, 0},
        {{"wraps", false, ERROR_NOACCESS}, reinterpret_cast<const UCHAR*>(~ULONG_PTR(0) - 16), 144, 0},
        {{"kernel pool", false, ERROR_NOACCESS}, pool, 144, 0},
        {{"host heap", false, ERROR_NOACCESS}, heap, 144, 0},
        {{"another process's memory", false, ERROR_NOACCESS}, low, 144, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.what);
        Sim::Process& process = c.range.use32BitProcess ? client32 : client;
        ULONG firstByte = 0;
        EXPECT_EQ(Request(process, IOCTL_TEST_PROBE_READ, reinterpret_cast<ULONG64>(c.address), c.bytes,
                          &firstByte),
                  c.range.error);
        // On refusal the read-back field is left unchecked.
        if (c.range.error == 0) {
            EXPECT_EQ(firstByte, c.firstByte);
        }
    }
    ExFreePoolWithTag(pool, 'tseT');
    delete[] heap;
    client.FreeUserMemory(high);
    client32.FreeUserMemory(low);
}

} // namespace
} // namespace IoTest
