// The deterministic schedule: one simulated thread or processor holds the baton and runs; at
// each scheduling point a generator seeded from the machine's options picks the next holder
// among those that can run, in the order they were created. Every decision enters a hash, so
// a test can show that a seed replays and that two seeds differ.
#include "Sim/Core/Kernel.h"

#include <thread>

namespace Sim {

void Kernel::GiveBaton(ThreadRecord* next)
{
    ThreadRecord* previous = baton_;
    baton_ = next;
    if (next && next != previous && switchHook_) {
        switchHook_(*next);
    }
}

// Picks the next holder among the threads and processors that can run (self included when it
// can); none: the baton rests until a wake-up hands it on.
void Kernel::PassBaton(ThreadRecord* self)
{
    std::vector<ThreadRecord*> candidates;
    candidates.reserve(allThreads_.size());
    uint64_t index = 0;
    std::vector<uint64_t> positions;
    for (ThreadRecord* thread : allThreads_) {
        if (!thread->blocked) {
            candidates.push_back(thread);
            positions.push_back(index);
        }
        ++index;
    }
    if (candidates.empty()) {
        GiveBaton(nullptr);
        return;
    }
    size_t choice = candidates.size() == 1 ? 0 : static_cast<size_t>(random_() % candidates.size());
    ++decisions_;
    trace_ = (trace_ ^ (positions[choice] + 1)) * 1099511628211ULL;
    ThreadRecord* next = candidates[choice];
    GiveBaton(next);
    if (next != self) {
        next->wakeup.notify_one();
    }
}

void Kernel::AwaitBaton(std::unique_lock<std::mutex>& lock, ThreadRecord& thread)
{
    while (thread.blocked || baton_ != &thread) {
        thread.wakeup.wait(lock);
    }
}

void Kernel::YieldPoint()
{
    if (!Deterministic()) {
        return;
    }
    ThreadRecord* self = CurrentThreadRecord();
    std::unique_lock<std::mutex> lock(lock_);
    if (!self || baton_ != self) {
        return;
    }
    PassBaton(self);
    AwaitBaton(lock, *self);
}

void Kernel::SetSwitchHook(std::function<void(ThreadRecord&)> hook)
{
    std::lock_guard<std::mutex> lock(lock_);
    switchHook_ = std::move(hook);
}

uint64_t Kernel::TraceHash()
{
    std::lock_guard<std::mutex> lock(lock_);
    return trace_;
}

uint64_t Kernel::Decisions()
{
    std::lock_guard<std::mutex> lock(lock_);
    return decisions_;
}

void SchedulingPoint()
{
    if (Machine::Exists()) {
        Kernel& kernel = CurrentKernel();
        if (kernel.GetSchedule() == Schedule::Deterministic) {
            kernel.YieldPoint();
        }
    }
}

void SpinPause()
{
    if (Machine::Exists() && CurrentKernel().GetSchedule() == Schedule::Deterministic) {
        CurrentKernel().YieldPoint();
        return;
    }
    std::this_thread::yield();
}

} // namespace Sim
