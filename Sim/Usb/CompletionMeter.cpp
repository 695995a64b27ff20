// The completion meter: thread CPU time from the host clock, sums in atomics, a thread-local
// mark of the completion being timed so that nested submissions are kept apart.
#include "Sim/Usb/CompletionMeter.h"

#include <atomic>
#include <ctime>

namespace Sim::Usb {

namespace {

std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_completions{0};
std::atomic<uint64_t> g_completionNs{0};
std::atomic<uint64_t> g_submitNs{0};
thread_local int t_completionDepth = 0;

uint64_t ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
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
    uint64_t completion = g_completionNs.load(std::memory_order_relaxed);
    time.submitNs = g_submitNs.load(std::memory_order_relaxed);
    time.clientNs = completion > time.submitNs ? completion - time.submitNs : 0;
    return time;
}

void ResetCompletionMeter()
{
    g_completions.store(0, std::memory_order_relaxed);
    g_completionNs.store(0, std::memory_order_relaxed);
    g_submitNs.store(0, std::memory_order_relaxed);
}

IsoCompletionScope::IsoCompletionScope()
{
    // Only the outermost completion is timed (a completion that completes another is inside).
    counting_ = g_enabled.load(std::memory_order_relaxed) && t_completionDepth == 0;
    ++t_completionDepth;
    if (counting_) {
        start_ = ThreadCpuNs();
    }
}

IsoCompletionScope::~IsoCompletionScope()
{
    --t_completionDepth;
    if (counting_) {
        g_completionNs.fetch_add(ThreadCpuNs() - start_, std::memory_order_relaxed);
        g_completions.fetch_add(1, std::memory_order_relaxed);
    }
}

SubmitScope::SubmitScope()
{
    counting_ = g_enabled.load(std::memory_order_relaxed) && t_completionDepth > 0;
    if (counting_) {
        start_ = ThreadCpuNs();
    }
}

SubmitScope::~SubmitScope()
{
    if (counting_) {
        g_submitNs.fetch_add(ThreadCpuNs() - start_, std::memory_order_relaxed);
    }
}

} // namespace Sim::Usb
