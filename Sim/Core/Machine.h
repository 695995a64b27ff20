// The simulated machine: one virtual clock, a few processors that run DPCs and timer
// callbacks, the system process and user processes, and the per-machine state of every
// platform area (object namespace, registry, ...). One machine exists at a time; the thread
// that creates it becomes a simulated thread of the system process at PASSIVE_LEVEL.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/NtTypes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace Sim {

enum class ClockMode
{
    // Time jumps to the next deadline whenever every simulated thread is blocked.
    Fast,
    // Time follows the wall clock.
    RealTime,
};

// How simulated threads and processors share the host (with the fast clock; the real-time clock
// always runs in parallel).
enum class Schedule
{
    // Processors are host threads of their own: DPCs run in parallel with everything else.
    Parallel,
    // As parallel, but when the machine goes idle the thread that found it idle runs the due
    // timers' DPCs itself, acting as their processor: no host thread switch per DPC.
    Fast,
    // One simulated thread or processor runs at a time; a scheduler seeded from `seed` picks
    // which at every scheduling point, so a seed replays the same interleaving.
    Deterministic,
};

const char* ScheduleName(Schedule schedule);
// The schedule and seed that MachineOptions start from: the environment's SIM_SCHEDULE
// (parallel, fast, deterministic) and SIM_SEED when set, else fast and seed 1. Test programs
// change the default schedule per test (see Tests/Support/Schedule.cpp).
Schedule DefaultSchedule();
void SetDefaultSchedule(Schedule schedule);
uint64_t DefaultSeed();

struct MachineOptions
{
    ClockMode clockMode = ClockMode::Fast;
    Schedule schedule = DefaultSchedule();
    uint64_t seed = DefaultSeed();
    unsigned processors = 2;
    // Where the machine keeps what survives a reboot (the registry). Empty: nothing is kept.
    std::filesystem::path diskDirectory;
    // Verify at shutdown that the pool holds no allocation.
    bool verifyPoolAtShutdown = true;
};

// Per-machine state of one platform area, created on first use and destroyed, in reverse
// order of creation, when the machine shuts down (after every simulated thread has ended).
class MachineService
{
public:
    virtual ~MachineService() = default;
};

class Kernel;
class Process;

class Machine
{
public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& Current();
    static bool Exists();

    const MachineOptions& Options() const { return options_; }
    Kernel& GetKernel() { return *kernel_; }
    Process& SystemProcess() { return *systemProcess_; }

    // Creates a user process; it lives until the machine shuts down.
    Process& CreateProcess(const std::string& name, bool is32Bit);

    // Virtual time since boot, in 100 ns units.
    uint64_t Now() const;
    // Blocks the calling simulated thread for the given virtual time (100 ns units).
    void RunFor(uint64_t duration100ns);

    template <class T> T& Service()
    {
        std::lock_guard<std::mutex> lock(servicesLock_);
        if (shuttingDown_) {
            ServiceAfterShutdown(typeid(T).name());
        }
        for (auto& entry : services_) {
            if (entry.first == std::type_index(typeid(T))) {
                return static_cast<T&>(*entry.second);
            }
        }
        services_.emplace_back(std::type_index(typeid(T)), std::make_unique<T>(*this));
        return static_cast<T&>(*services_.back().second);
    }

private:
    [[noreturn]] static void ServiceAfterShutdown(const char* name);

    MachineOptions options_;
    std::unique_ptr<Kernel> kernel_;
    Process* systemProcess_ = nullptr;
    std::vector<std::unique_ptr<Process>> processes_;
    std::mutex servicesLock_;
    bool shuttingDown_ = false;
    std::vector<std::pair<std::type_index, std::unique_ptr<MachineService>>> services_;
};

// Virtual time units.
constexpr uint64_t kMicrosecond = 10;
constexpr uint64_t kMillisecond = 10000;
constexpr uint64_t kSecond = 10000000;

} // namespace Sim
