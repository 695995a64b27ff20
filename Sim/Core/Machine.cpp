/*
 * Creates and tears down the one simulated machine, and picks the schedule and seed that options
 * start from. The constructor registers the machine in a global that Current and Exists read,
 * boots the kernel in the system process and, under the deterministic schedule, ties user-memory
 * contexts to thread switches. The destructor undoes this in a fixed order. User handles close in
 * their own process context, then kernel handles close. Threads must end within a grace period,
 * the clock stops, services go newest first, and the pool is checked empty.
 */
#include "Sim/Core/Machine.h"
#include "Platform/Nt/ExHost.h"

#include "Platform/Nt/Ex.h"
#include "Sim/Core/Kernel.h"
#include "Sim/Core/UserMemory.h"
#include "Sim/Core/Process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Sim {

namespace {

// The single live machine: set by the constructor, cleared near the end of the destructor.
Machine* gMachine = nullptr;

// How long a shutdown waits, in virtual time, for the simulated threads to end.
constexpr uint64_t kShutdownGrace = 60 * kSecond;

// Flushes stderr before abort so that the message is not lost in buffered output.
[[noreturn]] void Fatal(const std::string& what)
{
    std::fprintf(stderr, "*** simulated machine: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// An unset or empty SIM_SCHEDULE means fast. Any other unknown name is fatal, and the match is
// case-sensitive, so "Fast" aborts.
Schedule ScheduleFromEnvironment()
{
    const char* name = std::getenv("SIM_SCHEDULE");
    if (!name || !*name || std::strcmp(name, "fast") == 0) {
        return Schedule::Fast;
    }
    if (std::strcmp(name, "parallel") == 0) {
        return Schedule::Parallel;
    }
    if (std::strcmp(name, "deterministic") == 0) {
        return Schedule::Deterministic;
    }
    Fatal(std::string("SIM_SCHEDULE names no schedule: ") + name);
}

std::atomic<Schedule>& DefaultScheduleSlot()
{
    // The environment is read once, on first use; later SetDefaultSchedule calls overwrite the
    // value. It is atomic so that threads may set and read it at the same time.
    static std::atomic<Schedule> slot{ScheduleFromEnvironment()};
    return slot;
}

} // namespace

const char* ScheduleName(Schedule schedule)
{
    switch (schedule) {
    case Schedule::Parallel:
        return "parallel";
    case Schedule::Fast:
        return "fast";
    case Schedule::Deterministic:
        return "deterministic";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

Schedule DefaultSchedule()
{
    return DefaultScheduleSlot().load();
}

void SetDefaultSchedule(Schedule schedule)
{
    DefaultScheduleSlot().store(schedule);
}

uint64_t DefaultSeed()
{
    const char* seed = std::getenv("SIM_SEED");
    // Base 0 lets strtoull take decimal, 0x hex or leading-zero octal, so "0x10" gives 16. Text
    // that is not a number gives 0, and an unset or empty variable gives 1.
    return seed && *seed ? std::strtoull(seed, nullptr, 0) : 1;
}

Machine::Machine(const MachineOptions& options) : options_(options)
{
    // Only one machine may exist at a time; a second would overwrite the global.
    if (gMachine) {
        Fatal("a second machine was created while one exists");
    }
    gMachine = this;
    kernel_ = std::make_unique<Kernel>(*this, options_);
    // The system process must exist before Boot, which is given it.
    processes_.push_back(std::make_unique<Process>(*this, "System", false, true));
    systemProcess_ = processes_.back().get();
    kernel_->Boot(*systemProcess_);
    if (options_.schedule == Schedule::Deterministic) {
        // One thread runs at a time, so only the running thread's process may see its user
        // memory: kernel code that reaches user memory outside its process's context faults.
        kernel_->SetSwitchHook([](ThreadRecord& thread) { UserMemory::EnterContext(thread.process); });
        // The creating thread starts in the system process, which EnterContext treats as no user
        // process, so every user view starts closed.
        UserMemory::EnterContext(systemProcess_);
    }
}

// Shutting down: the user processes exit (their handles close in their own context), the kernel's
// handles close, every simulated thread must end, the clock stops, the platform areas are torn
// down, and the pool must then be empty.
Machine::~Machine()
{
    // ProcessScope makes this thread act in that process, so the closes are seen as coming from
    // it.
    for (auto& process : processes_) {
        if (!process->IsSystem()) {
            ProcessScope scope(*process);
            process->Handles().CloseAll();
        }
    }
    systemProcess_->Handles().CloseAll();
    systemProcess_->KernelHandleTable().CloseAll();
    // Threads get up to kShutdownGrace of virtual time to end; any that remain are named and the
    // run aborts.
    if (!kernel_->WaitForThreadsToEnd(kShutdownGrace)) {
        std::string names;
        for (auto& name : kernel_->LiveThreadNames()) {
            names += " '" + name + "'";
        }
        Fatal("threads still running at shutdown:" + names);
    }
    kernel_->StopClock();
    // DPCs still queued run now, before the services they may use are destroyed.
    KeFlushQueuedDpcs();
    // The services are moved out under the lock with shuttingDown_ set, so a Service call made
    // during their destruction is fatal instead of creating a new one. They are then destroyed
    // outside the lock.
    std::vector<std::pair<std::type_index, std::unique_ptr<MachineService>>> services;
    {
        std::lock_guard<std::mutex> lock(servicesLock_);
        shuttingDown_ = true;
        services.swap(services_);
    }
    // Popping from the back destroys services in reverse order of creation.
    while (!services.empty()) {
        services.pop_back();
    }
    kernel_->SetSwitchHook(nullptr);
    // With the hook gone and every view opened, no user view stays closed while the processes are
    // destroyed.
    UserMemory::OpenAllContexts();
    kernel_->ReleaseAdoptedThread();
    kernel_.reset();
    processes_.clear();
    gMachine = nullptr;
    // The check runs only after the kernel and every process are gone.
    if (options_.verifyPoolAtShutdown) {
        Platform::PoolVerifyEmpty();
    }
}

void Machine::ServiceAfterShutdown(const char* name)
{
    Fatal(std::string("a platform area (") + name + ") was used after the machine began to shut down");
}

Machine& Machine::Current()
{
    if (!gMachine) {
        Fatal("no machine exists");
    }
    return *gMachine;
}

bool Machine::Exists()
{
    return gMachine != nullptr;
}

Process& Machine::CreateProcess(const std::string& name, bool is32Bit)
{
    std::lock_guard<std::mutex> lock(servicesLock_);
    processes_.push_back(std::make_unique<Process>(*this, name, is32Bit, false));
    return *processes_.back();
}

uint64_t Machine::Now() const
{
    return kernel_->Now();
}

void Machine::RunFor(uint64_t duration100ns)
{
    LARGE_INTEGER interval;
    // A negative interval is relative time. For example, RunFor(kMillisecond) passes -10000.
    interval.QuadPart = -static_cast<LONGLONG>(duration100ns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

} // namespace Sim
