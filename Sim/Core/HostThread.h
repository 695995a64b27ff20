// A host thread of the machine (a simulated thread, processor or the real-time clock), as
// std::thread but started detached, with Join() waiting for the end that the thread signals
// itself, after its thread-local objects are destroyed.
//
// The sanitizers' leak check finds a thread's stack by the thread's system id. A joinable thread
// that has ended keeps its entry, with its id, in their registry even after it is joined; once
// the system gives that id to a new thread (ids wrap, after 32768 on a default Linux), the check
// finds the old entry first and never scans the new thread's stack, so what only that stack
// holds is reported as a leak. A thread started detached gives its entry up when it ends. The
// machine starts a host thread for every simulated thread, thousands in a long run, so its
// threads start detached.
#pragma once

#include <functional>
#include <memory>

namespace Sim {

class HostThread
{
public:
    HostThread() = default;
    // Starts a host thread that runs body(); an exception out of body ends the process.
    explicit HostThread(std::function<void()> body);
    HostThread(HostThread&&) noexcept = default;
    HostThread& operator=(HostThread&& other) noexcept;
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    // A thread still joinable here ends the process, as std::thread's destructor does.
    ~HostThread();

    bool Joinable() const { return state_ != nullptr; }
    // Waits until the thread has run body() and destroyed its thread-local objects.
    void Join();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Sim
