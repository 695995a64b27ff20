// Low-resources fault injection: failures by kind and the counted sweep over a caller's files.
#include "Platform/Nt/AllocationFaults.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace Platform {

namespace {

// All fault settings live here, guarded by `lock`. The exception is `armed`, a summary that Rearm
// recomputes after every change.
struct FaultState
{
    std::mutex lock;
    // Per kind, how many more matching allocations are to fail. AllocationRefused decrements it
    // each time it fails one.
    std::array<ULONG, size_t(AllocationKind::Count)> failNext{};
    // Per kind, the file-path fragment a caller must contain for failNext to apply. An empty
    // fragment matches any caller, including one with no file.
    std::array<std::string, size_t(AllocationKind::Count)> failScope;
    bool sweeping = false;
    std::string scope;
    ULONG ordinal = 0;
    // Every allocation the sweep has counted, in call order, so the n-th entry is the one with
    // ordinal n.
    std::vector<AllocationSite> sites;
    std::optional<AllocationSite> failed;
    // Whether anything is to fail or be counted: read without the lock, so that allocations add
    // no ordering between threads while nothing is asked for.
    std::atomic<bool> armed{false};

    // Must run under `lock` after any change to `sweeping` or `failNext`. If it is skipped,
    // `armed` can stay false while failures are pending, and AllocationRefused would skip them on
    // its fast path.
    void Rearm()
    {
        bool any = sweeping;
        for (ULONG count : failNext) {
            any = any || count != 0;
        }
        armed.store(any, std::memory_order_release);
    }
};

FaultState& State()
{
    // Never destroyed: threads that outlive static destruction may still allocate.
    static FaultState* state = new FaultState;
    return *state;
}

// Depth of NestedAllocations scopes on this thread. Any value above zero makes AllocationRefused
// answer false without counting.
thread_local int tNested = 0;

} // namespace

const char* AllocationKindName(AllocationKind kind)
{
    static const char* const names[] = {
        "pool",          "contiguous memory", "IRP",           "I/O request",      "MDL",         "mapping",
        "system thread", "device object",     "symbolic link", "device interface", "port",        "subdevice",
        "service group", "stream object",     "DMA channel",   "USBD request",     "registry key"};
    static_assert(sizeof(names) / sizeof(names[0]) == size_t(AllocationKind::Count));
    return names[size_t(kind)];
}

// Per-kind failures are tried before the sweep. An allocation they fail is therefore not recorded
// in the sweep and does not advance its ordinal. Example: a sweep with scope "Drv/" and ordinal 3
// records the third matching allocation and refuses it. The fourth is recorded but allowed,
// because sites.size() is then 4.
bool AllocationRefused(AllocationKind kind, const char* routine, const char* file, unsigned line)
{
    FaultState& state = State();
    if (tNested > 0 || !state.armed.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.failNext[size_t(kind)] > 0 &&
        (state.failScope[size_t(kind)].empty() ||
         (file != nullptr && std::strstr(file, state.failScope[size_t(kind)].c_str()) != nullptr))) {
        // When the last pending count of every kind is used up and no sweep runs, Rearm drops
        // `armed` back to false.
        --state.failNext[size_t(kind)];
        state.Rearm();
        return true;
    }
    // A caller with no file is never counted by the sweep.
    if (!state.sweeping || file == nullptr || std::strstr(file, state.scope.c_str()) == nullptr) {
        return false;
    }
    state.sites.push_back(AllocationSite{kind, routine, file, line});
    // With ordinal 0 this never matches, because sites.size() is at least 1 after the push. Every
    // allocation is then recorded and none fails.
    if (state.sites.size() != state.ordinal) {
        return false;
    }
    // The sweep keeps counting after this, so the sites list also shows what ran after the
    // failure.
    state.failed = state.sites.back();
    return true;
}

bool AllocationRefused(AllocationKind kind, const char* routine, const std::source_location& where)
{
    return AllocationRefused(kind, routine, where.file_name(), where.line());
}

NestedAllocations::NestedAllocations()
{
    ++tNested;
}

NestedAllocations::~NestedAllocations()
{
    --tNested;
}

// Replaces both the count and the scope that were set earlier for this kind. They do not add up.
void AllocationFailNext(AllocationKind kind, ULONG count, const std::string& scope)
{
    FaultState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.failNext[size_t(kind)] = count;
    state.failScope[size_t(kind)] = scope;
    state.Rearm();
}

// An empty scope leaves the sweep off, but the record is still cleared.
void AllocationSweepStart(const std::string& scope, ULONG ordinal)
{
    FaultState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.sweeping = !scope.empty();
    state.scope = scope;
    state.ordinal = ordinal;
    state.sites.clear();
    state.failed.reset();
    state.Rearm();
}

// Keeps `sites` and `failed`, so both can still be read after the sweep stops.
void AllocationSweepStop()
{
    FaultState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.sweeping = false;
    state.Rearm();
}

std::vector<AllocationSite> AllocationSweepSites()
{
    FaultState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.sites;
}

std::optional<AllocationSite> AllocationSweepFailed()
{
    FaultState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.failed;
}

} // namespace Platform
