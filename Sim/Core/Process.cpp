/*
 * Implements handle tables and simulated processes. A HandleTable maps handle values to an object
 * and access mask under its own mutex. Values come from one machine-wide counter, so they are
 * never reused, and kernel tables set the top bits. A Process owns two tables, an embedded process
 * object and a UserSpace that its user-memory calls forward to. End closes handles in the
 * process's own context and then ends its memory; Terminate first stops its threads and waits for
 * each. ProcessScope switches the calling thread's process, and its visible user memory when
 * contexts are checked, and restores both at scope exit.
 */
#include "Sim/Core/Process.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/Ke.h"
#include "Platform/Nt/VerifierHost.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/UserMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Sim {

namespace {

// User process ids start at 8 and step by 4; the system process always takes 4.
std::atomic<ULONG> gNextProcessId{8};

// Kernel handles carry the top bit, as on the platform, so that a value from user mode can
// never name one.
constexpr uintptr_t kKernelHandleBase = 0xFFFFFFFF80000000ULL;

// Handle values are unique across every table of the machine and never reused, so a handle used
// in another process's context, or after its close, fails instead of naming another object.
std::atomic<uintptr_t> gNextHandle{4};

// The highest user address of a 64-bit process plus one (the platform's user probe address).
constexpr uint64_t kUserLimit64 = 0x7FFFFFFF0000ULL;
// A 32-bit process's user space ends at 4 GB.
constexpr uint64_t kUserLimit32 = 0x100000000ULL;

} // namespace

HandleTable::~HandleTable()
{
    CloseAll();
}

HANDLE HandleTable::Insert(PVOID object, ACCESS_MASK access)
{
    std::lock_guard<std::mutex> lock(lock_);
    // The counter is shared by every table, hence atomic even under this table's lock. It steps by
    // 4 from 4, giving 4, 8, 12 and so on.
    uintptr_t value = gNextHandle.fetch_add(4);
    if (kernelTable_) {
        // For example, counter value 8 in a kernel table becomes 0xFFFFFFFF80000008.
        value |= kKernelHandleBase;
    }
    entries_[value] = Entry{object, access};
    return reinterpret_cast<HANDLE>(value);
}

bool HandleTable::Lookup(HANDLE handle, Entry* entry) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) {
        return false;
    }
    *entry = it->second;
    return true;
}

bool HandleTable::LookupAndReference(HANDLE handle, Entry* entry) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) {
        return false;
    }
    *entry = it->second;
    // The object is referenced while the lock is held, so a concurrent Remove cannot drop the
    // table's reference before the caller holds its own.
    ObfReferenceObject(entry->object);
    return true;
}

bool HandleTable::Remove(HANDLE handle, Entry* entry)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) {
        return false;
    }
    *entry = it->second;
    entries_.erase(it);
    return true;
}

unsigned HandleTable::CountHandlesTo(PVOID object) const
{
    std::lock_guard<std::mutex> lock(lock_);
    unsigned count = 0;
    for (auto& entry : entries_) {
        // Scans every entry, so two handles to one object count 2.
        count += entry.second.object == object ? 1 : 0;
    }
    return count;
}

size_t HandleTable::Size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return entries_.size();
}

// The lock is released before each close, so the close may call back into this table without
// deadlock. The loop stops only when the table is empty.
void HandleTable::CloseAll()
{
    for (;;) {
        HANDLE handle;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (entries_.empty()) {
                return;
            }
            // The largest value, which is the most recently inserted handle, closes first.
            handle = reinterpret_cast<HANDLE>(entries_.rbegin()->first);
        }
        Platform::CloseHandleIn(*this, handle);
    }
}

Process::Process(Machine& machine, std::string name, bool is32Bit, bool isSystem)
    : machine_(machine), name_(std::move(name)), is32Bit_(is32Bit), isSystem_(isSystem),
      id_(isSystem ? 4 : gNextProcessId.fetch_add(4)), handles_(false), kernelHandles_(true)
{
    // The storage holds the object header plus _EPROCESS. The assertion ties the 32 header bytes
    // declared in the class to the platform's constant.
    static_assert(sizeof(eprocessStorage_) == Platform::kEmbeddedObjectHeaderBytes + sizeof(_EPROCESS));
    eprocess_ = static_cast<PEPROCESS>(Platform::InitializeEmbeddedObject(*PsProcessType, eprocessStorage_));
    // This back-pointer lets code holding the platform object find this Process.
    eprocess_->process = this;
    userSpace_ = std::make_unique<UserSpace>(*this);
}

Process::~Process()
{
    // Handles close before user memory goes. Afterward the object must hold only its own
    // reference, or a verifier failure names the process.
    handles_.CloseAll();
    kernelHandles_.CloseAll();
    userSpace_.reset();
    if (Platform::ObjectReferenceCount(eprocess_) != 1) {
        Platform::VerifierFail("REFERENCE_BY_POINTER",
                               "process '" + name_ + "' goes while a driver still references its object",
                               std::source_location::current());
    }
}

uint64_t Process::UserAddressLimit() const
{
    return is32Bit_ ? kUserLimit32 : kUserLimit64;
}

void* Process::AllocateUserMemory(size_t bytes)
{
    return userSpace_->Allocate(bytes);
}

bool Process::FreeUserMemory(void* address)
{
    return userSpace_->Free(address);
}

bool Process::ProtectUserMemory(void* address, bool writable)
{
    return userSpace_->Protect(address, writable);
}

bool Process::ContainsUserRange(const void* address, size_t bytes, bool write)
{
    return userSpace_->Contains(address, bytes, write);
}

bool Process::LockUserRange(const void* address, size_t bytes)
{
    return userSpace_->Lock(address, bytes);
}

void Process::UnlockUserRange(const void* address, size_t bytes)
{
    userSpace_->Unlock(address, bytes);
}

bool Process::OverlapsFreedUserMemory(const void* address, size_t bytes)
{
    return userSpace_->OverlapsFreed(address, bytes);
}

void* Process::MapLockedUserPages(uintptr_t firstPage, size_t pages, bool writable)
{
    return userSpace_->MapSystem(firstPage, pages, writable);
}

void Process::End()
{
    // The system process never ends, and a second call does nothing.
    if (isSystem_ || ended_) {
        return;
    }
    {
        // The closes run in this process's context, so drivers see them come from it.
        ProcessScope scope(*this);
        handles_.CloseAll();
    }
    ended_ = true;
    // Returns the pages still locked; for example, one locked 5000-byte block counts 2 pages.
    size_t lockedPages = userSpace_->End();
    if (lockedPages != 0) {
        Platform::VerifierFail("PROCESS_HAS_LOCKED_PAGES",
                               "process '" + name_ + "' ended with " + std::to_string(lockedPages) +
                                   " page(s) of its memory still locked: a driver must unlock what it "
                                   "locked in a process before the process ends",
                               std::source_location::current());
    }
}

void Process::Terminate(NTSTATUS exitStatus)
{
    if (isSystem_ || ended_) {
        return;
    }
    // The caller must be a simulated thread. A thread of this process calling it is fatal, since
    // it would wait for its own end.
    ThreadRecord& caller = RequireThread("Process::Terminate");
    Kernel& kernel = CurrentKernel();
    // All terminations are requested first, so the threads end in parallel before any wait.
    std::vector<PKTHREAD> threads = kernel.UserThreadsOf(*this);
    for (PKTHREAD thread : threads) {
        if (thread->Record == &caller) {
            std::fprintf(stderr, "*** simulated machine: process '%s' terminated by one of its own threads\n",
                         name_.c_str());
            std::abort();
        }
        kernel.RequestTermination(thread, exitStatus);
    }
    for (PKTHREAD thread : threads) {
        LARGE_INTEGER timeout;
        // Each thread gets its own relative 60-second timeout.
        timeout.QuadPart = -static_cast<LONGLONG>(60 * kSecond);
        if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            std::fprintf(stderr,
                         "*** simulated machine: a thread of process '%s' did not end within a minute of "
                         "its termination (held in a kernel wait, or never reaching user mode)\n",
                         name_.c_str());
            std::abort();
        }
        ObfDereferenceObject(thread);
    }
    // Stored before End sets ended_, so ExitStatus reports this value once the process has ended.
    exitStatus_ = exitStatus;
    // The threads that the ends woke (a driver's watcher of a client thread) run until they wait
    // before the rundown goes on: the clock moves only when every thread waits.
    Machine::Current().RunFor(kMillisecond);
    End();
}

Process& CurrentProcess()
{
    return *RequireThread("CurrentProcess").process;
}

// Called from the system process, this is fatal.
Process& RequireUserProcess(const char* caller)
{
    Process& process = CurrentProcess();
    if (process.IsSystem()) {
        std::fprintf(stderr,
                     "*** simulated machine: %s called outside a user process (use Sim::ProcessScope)\n",
                     caller);
        std::abort();
    }
    return process;
}

HandleTable& KernelHandles()
{
    return Machine::Current().SystemProcess().KernelHandleTable();
}

ProcessScope::ProcessScope(Process& process)
{
    ThreadRecord& thread = RequireThread("ProcessScope");
    // The previous process is restored at scope exit, so scopes nest like a stack.
    previous_ = thread.process;
    thread.process = &process;
    // Acting in another process is a switch of context: its views open, the others close.
    if (UserMemory::ChecksContexts()) {
        UserMemory::EnterContext(&process);
    }
}

ProcessScope::~ProcessScope()
{
    // Restores the process and, when contexts are checked, the user views of the process that was
    // current before.
    RequireThread("ProcessScope").process = previous_;
    if (UserMemory::ChecksContexts()) {
        UserMemory::EnterContext(previous_);
    }
}

} // namespace Sim
