// The completion meter: the host's monotonic clock read on the completing thread (a read costs
// tens of nanoseconds, where a thread CPU clock read is a system call of most of a
// microsecond, as long as the completions themselves), sums in atomics, and a thread-local
// record of the completion being timed so that nested submissions are kept apart.
//
// A wall clock counts the time the host took the thread away: on a busy host a completion of a
// few microseconds now and then spans a scheduler time slice. Such a completion (longer than
// kPreempted) is left out of the sums and counted, and the sums stand for every completion at
// the mean of the others.
#include "Sim/Usb/CompletionMeter.h"

#include <atomic>
#include <chrono>

namespace Sim::Usb {

namespace {

constexpr uint64_t kPreempted = 200000; // ns

std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_completions{0};
std::atomic<uint64_t> g_preempted{0};
std::atomic<uint64_t> g_completionNs{0};
std::atomic<uint64_t> g_submitNs{0};
thread_local int t_completionDepth = 0;
thread_local uint64_t t_submitNs = 0;

uint64_t HostNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

void EnableCompletionMeter(bool on)
{
    g_enabled.store(on, std::memory_order_relaxed);
}

CompletionTime ReadCompletionMeter()
{
    CompletionTime time;
    time.completions = g_completions.load(std::memory_order_relaxed);
    time.preempted = g_preempted.load(std::memory_order_relaxed);
    uint64_t completion = g_completionNs.load(std::memory_order_relaxed);
    uint64_t submit = g_submitNs.load(std::memory_order_relaxed);
    uint64_t kept = time.completions - time.preempted;
    if (kept == 0) {
        return time;
    }
    double scale = static_cast<double>(time.completions) / static_cast<double>(kept);
    time.submitNs = static_cast<uint64_t>(static_cast<double>(submit) * scale);
    time.clientNs =
        completion > submit ? static_cast<uint64_t>(static_cast<double>(completion - submit) * scale) : 0;
    return time;
}

void ResetCompletionMeter()
{
    g_completions.store(0, std::memory_order_relaxed);
    g_preempted.store(0, std::memory_order_relaxed);
    g_completionNs.store(0, std::memory_order_relaxed);
    g_submitNs.store(0, std::memory_order_relaxed);
}

IsoCompletionScope::IsoCompletionScope()
{
    // Only the outermost completion is timed (a completion that completes another is inside).
    counting_ = g_enabled.load(std::memory_order_relaxed) && t_completionDepth == 0;
    ++t_completionDepth;
    if (counting_) {
        t_submitNs = 0;
        start_ = HostNs();
    }
}

IsoCompletionScope::~IsoCompletionScope()
{
    --t_completionDepth;
    if (!counting_) {
        return;
    }
    uint64_t spent = HostNs() - start_;
    g_completions.fetch_add(1, std::memory_order_relaxed);
    if (spent > kPreempted) {
        g_preempted.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    g_completionNs.fetch_add(spent, std::memory_order_relaxed);
    g_submitNs.fetch_add(t_submitNs, std::memory_order_relaxed);
}

SubmitScope::SubmitScope()
{
    counting_ = g_enabled.load(std::memory_order_relaxed) && t_completionDepth > 0;
    if (counting_) {
        start_ = HostNs();
    }
}

SubmitScope::~SubmitScope()
{
    if (counting_) {
        t_submitNs += HostNs() - start_;
    }
}

} // namespace Sim::Usb
