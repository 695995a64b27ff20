// A named mutex's last handle closing in one process while another process opens or creates the
// same name: over seeds of the deterministic schedule the opener gets a handle to a living mutex
// or finds none (the creator makes a new one), and the name always leads to the mutex a handle
// holds. Then both sides churning in parallel, for ThreadSanitizer.
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

const wchar_t kName[] = L"com.example.Single";

struct Race
{
    HANDLE held = nullptr; // the last handle, closed by one side
    bool create = false;   // the other side creates rather than opens
    HANDLE got = nullptr;
    DWORD error = 0;
};

DWORD WINAPI CloseLast(LPVOID context)
{
    return CloseHandle(static_cast<Race*>(context)->held) ? 0 : 1;
}

DWORD WINAPI OpenOrCreate(LPVOID context)
{
    auto* race = static_cast<Race*>(context);
    race->got =
        race->create ? CreateMutexW(nullptr, FALSE, kName) : OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
    race->error = GetLastError();
    return 0;
}

HANDLE Start(Sim::Process& process, LPTHREAD_START_ROUTINE routine, Race& race)
{
    Sim::ProcessScope scope(process);
    return CreateThread(nullptr, 0, routine, &race, 0, nullptr);
}

void Join(Sim::Process& process, HANDLE thread)
{
    Sim::ProcessScope scope(process);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
}

// Whether the name leads to a mutex, looked up from the process.
bool NameFound(Sim::Process& process)
{
    Sim::ProcessScope scope(process);
    HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
    if (opened == nullptr) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        return false;
    }
    EXPECT_TRUE(CloseHandle(opened));
    return true;
}

TEST(MutexNameConcurrency, ALastCloseRacingAnOpenOrACreateLeavesNoHandleToAGoneMutex)
{
    constexpr uint64_t kSeeds = 24;
    for (bool create : {false, true}) {
        int gotOne = 0;
        int foundNone = 0;
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(::testing::Message() << (create ? "create" : "open") << ", seed " << seed);
            Sim::MachineOptions options;
            options.schedule = Sim::Schedule::Deterministic;
            options.seed = seed;
            Sim::Machine machine(options);
            Sim::Process& first = machine.CreateProcess("first.exe", false);
            Sim::Process& second = machine.CreateProcess("second.exe", false);
            Race race;
            race.create = create;
            {
                Sim::ProcessScope scope(first);
                race.held = CreateMutexW(nullptr, FALSE, kName);
                ASSERT_NE(race.held, nullptr);
            }
            HANDLE closer = Start(first, CloseLast, race);
            HANDLE opener = Start(second, OpenOrCreate, race);
            Join(first, closer);
            Join(second, opener);

            if (race.got == nullptr) {
                // Only an open finds nothing, once the last close has gone through.
                EXPECT_FALSE(create);
                EXPECT_EQ(race.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
                EXPECT_FALSE(NameFound(first));
                ++foundNone;
                continue;
            }
            // The mutex was found alive, or (a creation) was made anew; either way the name now
            // leads to the mutex the handle holds, and goes with that handle.
            if (race.error == (create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS)) {
                ++gotOne;
            } else {
                EXPECT_TRUE(create);
                EXPECT_EQ(race.error, static_cast<DWORD>(ERROR_SUCCESS));
                ++foundNone;
            }
            EXPECT_TRUE(NameFound(first));
            {
                Sim::ProcessScope scope(second);
                EXPECT_TRUE(CloseHandle(race.got));
            }
            EXPECT_FALSE(NameFound(first));
        }
        // The seeds reach both sides of the race.
        SCOPED_TRACE(create ? "create" : "open");
        EXPECT_GT(gotOne, 0);
        EXPECT_GT(foundNone, 0);
    }
}

struct Churn
{
    std::atomic<int> wrong{0};
    int rounds = 0;
};

DWORD WINAPI CreateAndClose(LPVOID context)
{
    auto* churn = static_cast<Churn*>(context);
    for (int i = 0; i < churn->rounds; ++i) {
        HANDLE handle = CreateMutexW(nullptr, FALSE, kName);
        DWORD error = GetLastError();
        if (handle == nullptr || (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) ||
            !CloseHandle(handle)) {
            ++churn->wrong;
        }
    }
    return 0;
}

DWORD WINAPI OpenAndClose(LPVOID context)
{
    auto* churn = static_cast<Churn*>(context);
    for (int i = 0; i < churn->rounds; ++i) {
        HANDLE handle = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
        if (handle == nullptr ? GetLastError() != ERROR_FILE_NOT_FOUND : !CloseHandle(handle)) {
            ++churn->wrong;
        }
    }
    return 0;
}

TEST(MutexNameConcurrency, CreatesOpensAndLastClosesInParallelKeepEveryHandleValid)
{
    Sim::Machine machine;
    Sim::Process& first = machine.CreateProcess("first.exe", false);
    Sim::Process& second = machine.CreateProcess("second.exe", false);
    Churn churn;
    churn.rounds = 300;
    HANDLE threads[3];
    {
        Sim::ProcessScope scope(first);
        threads[0] = CreateThread(nullptr, 0, CreateAndClose, &churn, 0, nullptr);
    }
    Sim::ProcessScope scope(second);
    threads[1] = CreateThread(nullptr, 0, OpenAndClose, &churn, 0, nullptr);
    threads[2] = CreateThread(nullptr, 0, CreateAndClose, &churn, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, threads + 1, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(threads[1]);
    CloseHandle(threads[2]);
    {
        Sim::ProcessScope firstScope(first);
        EXPECT_EQ(WaitForSingleObject(threads[0], INFINITE), WAIT_OBJECT_0);
        CloseHandle(threads[0]);
    }
    EXPECT_EQ(churn.wrong, 0);
    EXPECT_FALSE(NameFound(first));
}

} // namespace
