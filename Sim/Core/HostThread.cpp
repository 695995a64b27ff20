/*
 * Starts a detached pthread that runs a body and lets the creator wait for it through a shared
 * State that holds the body, a mutex, a condition variable and a done flag. The creator hands the
 * new thread its own reference to State through a heap-allocated shared_ptr, so State outlives
 * whichever side lets go first. Run moves that reference into a thread-local EndSignal, whose
 * destructor sets done and notifies. Join waits for done and then drops the creator's reference.
 * That makes the object no longer joinable, so destruction or move-assignment over it no longer
 * terminates the process.
 */
#include "Sim/Core/HostThread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace Sim {

// Shared by the HostThread object and its running thread; lock guards done, and ended is notified
// once done is set.
struct HostThread::State
{
    std::function<void()> body;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

namespace {

// Signals the thread's end when the thread's thread-local objects are destroyed: it is the
// first of them, so the last to go.
struct EndSignal
{
    std::shared_ptr<HostThread::State> state;

    ~EndSignal()
    {
        if (!state) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
        }
        state->ended.notify_all();
    }
};

void* Run(void* parameter) noexcept
{
    std::unique_ptr<std::shared_ptr<HostThread::State>> start(
        static_cast<std::shared_ptr<HostThread::State>*>(parameter));
    thread_local EndSignal endSignal;
    // From here the thread-local EndSignal is the thread's only owner of its State reference, so
    // the signal can still reach State if the HostThread was already moved or destroyed.
    endSignal.state = std::move(*start);
    start.reset();
    endSignal.state->body();
    endSignal.state->body = nullptr; // what it holds goes before the end is signalled
    return nullptr;
}

[[noreturn]] void Fatal(const char* what, int error)
{
    std::fprintf(stderr, "*** simulated machine: %s: %s\n", what, std::strerror(error));
    std::abort();
}

} // namespace

HostThread::HostThread(std::function<void()> body) : state_(std::make_shared<State>())
{
    state_->body = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Ownership of this heap pointer passes to Run, which frees it; it is deleted here only when
    // pthread_create fails and Run never starts.
    auto* start = new std::shared_ptr<State>(state_);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, Run, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        Fatal("no host thread could be started", error);
    }
}

HostThread& HostThread::operator=(HostThread&& other) noexcept
{
    if (Joinable()) {
        std::terminate(); // as std::thread's assignment over a joinable thread
    }
    state_ = std::move(other.state_);
    return *this;
}

HostThread::~HostThread()
{
    if (Joinable()) {
        std::terminate();
    }
}

void HostThread::Join()
{
    std::unique_lock<std::mutex> guard(state_->lock);
    // The predicate also covers a thread that set done before Join started waiting, as well as
    // spurious wake-ups.
    state_->ended.wait(guard, [this] { return state_->done; });
    guard.unlock();
    // Dropping the reference makes Joinable false, so the destructor and a later move-assignment
    // accept the object.
    state_.reset();
}

} // namespace Sim
