// Memory descriptor lists, probes, the structured exception guard and contiguous memory.
#include "Tests/Support/Guarded.h"
#include "Tests/Platform/IoTestDriver.h"
#include "Platform/Nt/ExHost.h"

#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace IoTest {
namespace {

// Host pages with the given protection; unmapped again at the end.
class Pages
{
public:
    // bytes_ is count pages, and the same size is passed to munmap, so the whole mapping is
    // released.
    Pages(size_t count, int protection) : bytes_(count * PAGE_SIZE)
    {
        address_ = static_cast<PUCHAR>(mmap(nullptr, bytes_, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Pages() { munmap(address_, bytes_); }
    PUCHAR Address() const { return address_; }
    // Makes one page inaccessible.
    void Protect(size_t page) { mprotect(address_ + page * PAGE_SIZE, PAGE_SIZE, PROT_NONE); }

private:
    size_t bytes_;
    PUCHAR address_;
};

// A low page that the host never maps (its mappings come from high addresses, and those of
// 32-bit processes from above 1 GB).
PUCHAR UnmappedPage()
{
    return reinterpret_cast<PUCHAR>(0x8000);
}

using TestSupport::Guarded;

// Members are initialized in declaration order, so machine exists before both CreateProcess calls.
// Every test gets a new machine with two processes, created with the last argument false and true.
class Mm : public ::testing::Test
{
protected:
    Sim::Machine machine;
    Sim::Process& client = machine.CreateProcess("client.exe", false);
    Sim::Process& client32 = machine.CreateProcess("client32.exe", true);
};

// The buffer begins 0x123 bytes into the first of three pages. Two pages measured from there end
// 0x123 bytes into the third page, so the MDL spans three pages. StartVa is the page base, and the
// byte offset keeps the 0x123.
TEST_F(Mm, MdlDescribesItsBuffer)
{
    Pages pages(3, PROT_READ | PROT_WRITE);
    PUCHAR buffer = pages.Address() + 0x123;
    PMDL mdl = IoAllocateMdl(buffer, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->StartVa, pages.Address());
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 0x123u);
    EXPECT_EQ(MmGetMdlByteCount(mdl), ULONG(2 * PAGE_SIZE));
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    EXPECT_EQ(mdl->Next, nullptr);
    EXPECT_EQ(ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer, 2 * PAGE_SIZE), 3u);

    // Locking fills the PFN array. Here each frame number is expected to equal the host virtual
    // page number (address >> PAGE_SHIFT), one entry per spanned page in order.
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i], (reinterpret_cast<ULONG_PTR>(pages.Address()) >> PAGE_SHIFT) + i);
    }
    // Locked system memory is its own system address, mapped once.
    PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
    // The system address includes the byte offset, so it equals buffer rather than the page base.
    EXPECT_EQ(system, buffer);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Once MDL_MAPPED_TO_SYSTEM_VA is set, a second request returns the same mapping instead of
    // making a new one.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), system);
    MmUnlockPages(mdl);
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoFreeMdl(mdl);
}

// With the secondary flag FALSE, the MDL becomes the IRP's MdlAddress. With TRUE, it is appended
// to the Next chain of that first MDL.
TEST_F(Mm, MdlsChainOntoAnIrp)
{
    UCHAR first[16], second[16];
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL primary = IoAllocateMdl(first, sizeof(first), FALSE, FALSE, irp);
    PMDL secondary = IoAllocateMdl(second, sizeof(second), TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, primary);
    EXPECT_EQ(primary->Next, secondary);
    // A length of 0xFFFFFFFF is refused with nullptr rather than producing an MDL.
    EXPECT_EQ(IoAllocateMdl(first, 0xFFFFFFFF, FALSE, FALSE, nullptr), nullptr); // too long
    IoFreeMdl(secondary);
    IoFreeMdl(primary);
    IoFreeIrp(irp);
}

TEST_F(Mm, NonPagedPoolNeedsNoLocking)
{
    // The tag given here must match the tag passed to ExFreePoolWithTag.
    PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 300, 'tseT');
    PMDL mdl = IoAllocateMdl(pool, 300, FALSE, FALSE, nullptr);
    // Nonpaged pool needs no probe and lock: building the MDL fills it directly, and its system
    // address is the pool pointer itself.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), pool);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, 'tseT');
}

// Each misuse is reported in turn: unlocking pages never locked, mapping without a lock, locking
// twice, and freeing a locked MDL. The final unlock and free are the correct order.
TEST_F(Mm, MdlMisuseIsReported)
{
    UCHAR buffer[64];
    PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
    ExpectVerifierFailure([&] { MmUnlockPages(mdl); }, "DRIVER_VERIFIER_DETECTED_VIOLATION");
    ExpectVerifierFailure([&] { MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority); },
                          "DRIVER_VERIFIER_DETECTED_VIOLATION");
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    ExpectVerifierFailure([&] { MmProbeAndLockPages(mdl, KernelMode, IoReadAccess); },
                          "DRIVER_VERIFIER_DETECTED_VIOLATION");
    ExpectVerifierFailure([&] { IoFreeMdl(mdl); }, "DRIVER_VERIFIER_DETECTED_VIOLATION");
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

// ProbeForRead and ProbeForWrite raise on failure, and Guarded turns the raise, or its absence,
// into a status. For example, own + 2 with alignment 4 is misaligned, and own + PAGE_SIZE with
// length PAGE_SIZE + 1 reaches one byte past the two-page block. A zero length passes even on an
// unmapped page, and ~0 − 8 with length 16 wraps past the end of the address space.
TEST_F(Mm, ProbesRefuseWhatCannotBeTouched)
{
    // Only the process's own live user memory passes a user probe.
    auto own = static_cast<PUCHAR>(client.AllocateUserMemory(2 * PAGE_SIZE));
    auto readOnly = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
    ASSERT_TRUE(client.ProtectUserMemory(readOnly, false));
    auto freed = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
    ASSERT_TRUE(client.FreeUserMemory(freed));
    PUCHAR low = static_cast<PUCHAR>(client32.AllocateUserMemory(PAGE_SIZE));
    Pages host(1, PROT_READ | PROT_WRITE);
    Pages noAccess(1, PROT_NONE);
    PUCHAR unmapped = UnmappedPage();
    auto pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, 'tseT'));
    auto heap = std::make_unique<UCHAR[]>(64);
    UCHAR stack[64];
    struct Case
    {
        Sim::Process* process;
        const void* address;
        SIZE_T length;
        ULONG alignment;
        NTSTATUS read;
        NTSTATUS write;
    };
    const Case cases[] = {
        {&client, own, 2 * PAGE_SIZE, 4, STATUS_SUCCESS, STATUS_SUCCESS},
        {&client, own + 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT, STATUS_DATATYPE_MISALIGNMENT},
        {&client, own + PAGE_SIZE, PAGE_SIZE + 1, 1, STATUS_ACCESS_VIOLATION,
         STATUS_ACCESS_VIOLATION},                                                  // runs past the block
        {&client, own - 1, 2, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION}, // starts before it
        {&client, readOnly, 16, 1, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {&client, freed, 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, unmapped, 1, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, nullptr, 4, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, unmapped, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS}, // nothing to check
        {&client, reinterpret_cast<void*>(~ULONG_PTR(0) - 8), 16, 1, STATUS_ACCESS_VIOLATION,
         STATUS_ACCESS_VIOLATION}, // wraps
        {&client32, low, PAGE_SIZE, 8, STATUS_SUCCESS, STATUS_SUCCESS},
        // Another process's memory, from either side.
        {&client32, own, 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, low, 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        // Mapped host memory of every kind is kernel memory, never user memory.
        {&client, host.Address(), 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, noAccess.Address(), 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, stack, sizeof(stack), 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, heap.get(), 64, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, pool, 64, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {&client, pool + 63, 1, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        // The case index is the element's distance from the start of the array.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // Each probe runs in its case's process, so the same address can count as its own memory
        // or as another process's.
        Sim::ProcessScope scope(*c.process);
        EXPECT_EQ(Guarded([&] { ProbeForRead(c.address, c.length, c.alignment); }), c.read);
        EXPECT_EQ(Guarded([&] { ProbeForWrite(const_cast<void*>(c.address), c.length, c.alignment); }),
                  c.write);
    }
    // freed was released already, and host, noAccess, heap and stack clean themselves up. Only
    // pool and the live user blocks are freed here.
    ExFreePoolWithTag(pool, 'tseT');
    client32.FreeUserMemory(low);
    client.FreeUserMemory(own);
    client.FreeUserMemory(readOnly);
}

// MmProbeAndLockPages raises on a bad range. Every case runs in client's scope, so other,
// allocated in client32, is another process's memory.
TEST_F(Mm, ProbeAndLockRaisesForABadRange)
{
    auto own = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
    auto readOnly = static_cast<PUCHAR>(client.AllocateUserMemory(PAGE_SIZE));
    ASSERT_TRUE(client.ProtectUserMemory(readOnly, false));
    auto other = static_cast<PUCHAR>(client32.AllocateUserMemory(PAGE_SIZE));
    Pages host(1, PROT_READ);
    PUCHAR unmapped = UnmappedPage();
    auto pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, 'tseT'));
    struct Case
    {
        PVOID address;
        ULONG length;
        KPROCESSOR_MODE mode;
        LOCK_OPERATION operation;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {own, 64, UserMode, IoWriteAccess, STATUS_SUCCESS},
        {readOnly, 64, UserMode, IoReadAccess, STATUS_SUCCESS},
        {readOnly, 64, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {host.Address(), 64, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION}, // no user memory
        {unmapped, 64, KernelMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {reinterpret_cast<PVOID>(0x800000000000ULL), 64, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {reinterpret_cast<PVOID>(~ULONG_PTR(0) - PAGE_SIZE), 2 * PAGE_SIZE, KernelMode, IoReadAccess,
         STATUS_ACCESS_VIOLATION},
        // Pool is kernel memory: a driver may lock it for itself, never on behalf of a user.
        {pool, 64, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {pool + 32, 8, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {pool, 64, KernelMode, IoWriteAccess, STATUS_SUCCESS},
        {host.Address(), 64, KernelMode, IoReadAccess, STATUS_SUCCESS},
        // Kernel mode reaches the current process's user memory, but no other process's.
        {own, 64, KernelMode, IoWriteAccess, STATUS_SUCCESS},
        {readOnly, 64, KernelMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {other, 64, KernelMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {other, 64, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
    };
    Sim::ProcessScope scope(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        PMDL mdl = IoAllocateMdl(c.address, c.length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        EXPECT_EQ(Guarded([&] { MmProbeAndLockPages(mdl, c.mode, c.operation); }), c.expected);
        // MDL_PAGES_LOCKED must be set exactly when the lock succeeded. A failed lock leaves
        // nothing to unlock.
        EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.expected == STATUS_SUCCESS);
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
    }
    ExFreePoolWithTag(pool, 'tseT');
    client.FreeUserMemory(own);
    client.FreeUserMemory(readOnly);
    client32.FreeUserMemory(other);
}

// first covers block + 100 through block + 100 + PAGE_SIZE − 1, touching both pages of the block.
// second covers the first 16 bytes of the second page. Only first is mapped before the block is
// freed.
TEST_F(Mm, LockedUserPagesOutliveTheirViewUntilTheLastUnlock)
{
    Sim::ProcessScope scope(client32);
    auto block = static_cast<PUCHAR>(client32.AllocateUserMemory(2 * PAGE_SIZE));
    ASSERT_NE(block, nullptr);
    PMDL first = IoAllocateMdl(block + 100, PAGE_SIZE, FALSE, FALSE, nullptr);
    PMDL second = IoAllocateMdl(block + PAGE_SIZE, 16, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(first, UserMode, IoWriteAccess);
    MmProbeAndLockPages(second, UserMode, IoReadAccess);
    auto system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(first, NormalPagePriority));
    ASSERT_NE(system, nullptr);

    // Freed, the block leaves the process at once: it cannot be freed again, probed or locked,
    // and its user view is gone.
    EXPECT_TRUE(client32.FreeUserMemory(block));
    EXPECT_FALSE(client32.FreeUserMemory(block));
    EXPECT_FALSE(MmIsAddressValid(block));
    EXPECT_EQ(Guarded([&] { ProbeForRead(block, 16, 1); }), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Guarded([&] { ProbeForWrite(block + PAGE_SIZE, 16, 1); }), STATUS_ACCESS_VIOLATION);
    PMDL late = IoAllocateMdl(block, 16, FALSE, FALSE, nullptr);
    // A lock attempted after the free fails like the probes above, and it leaves the MDL unlocked.
    EXPECT_EQ(Guarded([&] { MmProbeAndLockPages(late, UserMode, IoReadAccess); }), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(late->MdlFlags & MDL_PAGES_LOCKED, 0);
    IoFreeMdl(late);

    // The driver's mapping stays valid while its lock remains, and a new mapping of the other
    // lock's pages can still be had.
    std::memset(system, 0x5A, PAGE_SIZE);
    EXPECT_EQ(system[PAGE_SIZE - 1], 0x5A);
    auto other = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(second, NormalPagePriority));
    ASSERT_NE(other, nullptr);
    // second maps from block + PAGE_SIZE. The memset filled block + 100 through block + 100 +
    // PAGE_SIZE − 1, which is block + PAGE_SIZE + 99, so other[99] is the last byte written.
    EXPECT_EQ(other[99], 0x5A); // the same page, seen through the second mapping
    MmUnlockPages(first);
    // Unlocking first removes only its own mapping. other stays valid because second still holds
    // its pages.
    EXPECT_FALSE(MmIsAddressValid(system));
    EXPECT_TRUE(MmIsAddressValid(other));
    MmUnlockPages(second);
    EXPECT_FALSE(MmIsAddressValid(other));
    EXPECT_EQ(Guarded([&] { ProbeForRead(block, 16, 1); }), STATUS_ACCESS_VIOLATION);
    IoFreeMdl(first);
    IoFreeMdl(second);
}

// The pages were unlocked before the free, so FreeUserMemory removes the block at once and nothing
// keeps it alive.
TEST_F(Mm, UnlockedUserPagesAreFreedAtOnce)
{
    Sim::ProcessScope scope(client32);
    auto block = static_cast<PUCHAR>(client32.AllocateUserMemory(PAGE_SIZE));
    ASSERT_NE(block, nullptr);
    PMDL mdl = IoAllocateMdl(block, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_TRUE(client32.FreeUserMemory(block));
    EXPECT_FALSE(MmIsAddressValid(block));
}

TEST_F(Mm, GuardsNestAndPassOnWhatTheyDoNotHandle)
{
    NTSTATUS outer = STATUS_SUCCESS;
    bool innerHandled = false;
    bool afterRaise = false;
    // The inner filter answers EXCEPTION_CONTINUE_SEARCH, so the access violation raised by
    // probing nullptr skips the inner handler and reaches the outer one. Execution never returns
    // past the raise.
    __try {
        __try {
            ProbeForRead(nullptr, 1, 1);
            afterRaise = true;
        } __except (EXCEPTION_CONTINUE_SEARCH) {
            innerHandled = true;
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        outer = GetExceptionCode();
    }
    EXPECT_EQ(outer, STATUS_ACCESS_VIOLATION);
    EXPECT_FALSE(innerHandled);
    EXPECT_FALSE(afterRaise);
    // Guarded also returns a status raised directly with Platform::RaiseStatus.
    EXPECT_EQ(Guarded([] { Platform::RaiseStatus(STATUS_INSUFFICIENT_RESOURCES); }),
              STATUS_INSUFFICIENT_RESOURCES);
}

// MmIsAddressValid must answer false for a PROT_NONE page without faulting on it.
TEST_F(Mm, AddressValidityIsAskedWithoutTouching)
{
    Pages writable(1, PROT_READ | PROT_WRITE);
    Pages noAccess(1, PROT_NONE);
    EXPECT_TRUE(MmIsAddressValid(writable.Address()));
    EXPECT_FALSE(MmIsAddressValid(noAccess.Address()));
    EXPECT_FALSE(MmIsAddressValid(UnmappedPage()));
    EXPECT_FALSE(MmIsAddressValid(nullptr));
}

TEST_F(Mm, ContiguousMemoryIsWholePagesOfPool)
{
    PHYSICAL_ADDRESS highest;
    // All bits set makes the highest acceptable physical address the largest possible one.
    highest.QuadPart = -1;
    // With 4 KB pages, 81920 is 20 pages, so one extra byte needs a 21st page. The last byte of
    // that rounded size is written below.
    auto memory = static_cast<PUCHAR>(MmAllocateContiguousMemory(81920 + 1, highest));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(BYTE_OFFSET(memory), 0u);
    memory[0] = 1;
    memory[81920 + PAGE_SIZE - 1] = 1; // rounded up to whole pages
    // The allocation is counted under the "MmCm" tag until it is freed. A zero size yields
    // nullptr, and freeing memory that did not come from this allocator is a verifier violation.
    EXPECT_EQ(Platform::PoolOutstanding()["MmCm"].allocations, 1u);
    MmFreeContiguousMemory(memory);
    EXPECT_EQ(Platform::PoolOutstanding().count("MmCm"), 0u);
    EXPECT_EQ(MmAllocateContiguousMemory(0, highest), nullptr);
    UCHAR notContiguous[8];
    ExpectVerifierFailure([&] { MmFreeContiguousMemory(notContiguous); },
                          "DRIVER_VERIFIER_DETECTED_VIOLATION");
}

} // namespace
} // namespace IoTest
