// The leak check and the machine's host threads: a simulated thread that starts on the system
// thread id of one that has ended still has its stack scanned, so what only that stack holds (a
// Win32 wait's list of objects) is not reported as a leak. In a long run the system hands out
// thread ids again; here the case re-runs itself in a PID namespace of its own, where it can ask
// for the id (ns_last_pid), so the reuse happens at once. Where user namespaces are not
// available the case is skipped; without LeakSanitizer it is not built.
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Machine.h"
#include "Sim/Core/Process.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define THREAD_ID_REUSE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define THREAD_ID_REUSE_LEAK_CHECK 1
#endif
#endif

#if defined(THREAD_ID_REUSE_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set in the environment of the case's own re-run inside the namespaces.
constexpr char kInnerRun[] = "THREAD_ID_REUSE_INNER=1";
// Exit codes of the re-run.
constexpr int kNoLeak = 0;
constexpr int kLeak = 1;
constexpr int kUnavailable = 77;

pid_t ThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct ThreadStart
{
    std::atomic<pid_t> id{0};
    HANDLE go = nullptr; // waited for when set
};

DWORD WINAPI NoteIdAndWait(LPVOID parameter)
{
    auto* start = static_cast<ThreadStart*>(parameter);
    start->id = ThreadId();
    if (start->go != nullptr) {
        WaitForSingleObject(start->go, INFINITE);
    }
    return 0;
}

// The next thread the system starts in this PID namespace gets `id`, if it is free.
bool NextThreadIdIs(pid_t id)
{
    int file = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (file < 0) {
        return false;
    }
    std::string text = std::to_string(id - 1);
    bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    return written;
}

// Waits (in real time: a host thread's exit is no simulated event) until the system thread has
// gone and its id is free; false if it stays.
bool AwaitHostThreadExit(pid_t id)
{
    for (int i = 0; i < 100000; ++i) {
        if (syscall(SYS_tgkill, getpid(), id, 0) != 0 && errno == ESRCH) {
            return true;
        }
        sched_yield();
    }
    return false;
}

// Inside the namespaces: a user thread ends; the next one starts on its system thread id and
// waits in WaitForSingleObject; the leak check runs meanwhile.
int InnerRun()
{
    int result = kUnavailable;
    Sim::Machine machine;
    Sim::Process& client = machine.CreateProcess("client.exe", false);
    Sim::ProcessScope scope(client);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int attempt = 0; attempt < 10 && result == kUnavailable; ++attempt) {
        ThreadStart ended;
        HANDLE first = CreateThread(nullptr, 0, NoteIdAndWait, &ended, 0, nullptr);
        WaitForSingleObject(first, INFINITE);
        CloseHandle(first);
        if (!AwaitHostThreadExit(ended.id) || !NextThreadIdIs(ended.id)) {
            break;
        }
        ThreadStart waiting;
        waiting.go = go;
        HANDLE second = CreateThread(nullptr, 0, NoteIdAndWait, &waiting, 0, nullptr);
        machine.RunFor(Sim::kMillisecond); // time moves once it waits
        if (waiting.id == ended.id) {
            result = __lsan_do_recoverable_leak_check() != 0 ? kLeak : kNoLeak;
        }
        SetEvent(go);
        WaitForSingleObject(second, INFINITE);
        CloseHandle(second);
        ResetEvent(go);
    }
    CloseHandle(go);
    return result;
}

// Runs this program again with `arguments`, as the second process of new user, PID and mount
// namespaces with their own /proc; its exit code, or kUnavailable.
int RunInNamespaces(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The case's own environment, without GoogleTest's sharding (the re-run is one case).
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "GTEST_", 6) != 0) {
            variables.push_back(*variable);
        }
    }
    variables.push_back(kInnerRun);
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (length <= 0) {
        return kUnavailable;
    }
    program[length] = '\0';

    // Root in the user namespace, so that the re-run keeps the right to set ns_last_pid.
    std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
    std::string gidMap = "0 " + std::to_string(getgid()) + " 1";
    std::string noGroups = "deny";
    auto writeFile = [](const char* path, const std::string& text) {
        int file = open(path, O_WRONLY);
        bool written =
            file >= 0 && write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (file >= 0) {
            close(file);
        }
        return written;
    };

    // Only calls that are safe after fork() in a process with threads, below.
    auto exitCodeOf = [](pid_t child) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            !writeFile("/proc/self/uid_map", uidMap) || !writeFile("/proc/self/setgroups", noGroups) ||
            !writeFile("/proc/self/gid_map", gidMap)) {
            _exit(kUnavailable);
        }
        pid_t init = fork(); // the namespace's first process
        if (init == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0) {
                _exit(kUnavailable);
            }
            pid_t run = fork();
            if (run == 0) {
                execve(program, argv.data(), envp.data());
                _exit(kUnavailable);
            }
            _exit(run < 0 ? kUnavailable : exitCodeOf(run));
        }
        _exit(init < 0 ? kUnavailable : exitCodeOf(init));
    }
    return outer < 0 ? kUnavailable : exitCodeOf(outer);
}

TEST(HostThreadIds, AThreadOnTheIdOfOneThatEndedHasItsStackScannedByTheLeakCheck)
{
    if (const char* inner = std::getenv("THREAD_ID_REUSE_INNER"); inner != nullptr) {
        std::fflush(stdout);
        _exit(InnerRun());
    }
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    int code = RunInNamespaces({"thread-id-reuse", filter});
    if (code == kUnavailable) {
        GTEST_SKIP() << "no user and PID namespaces of its own here, or no thread id could be reused";
    }
    EXPECT_EQ(code, kNoLeak) << "the leak check reported what the stack of a thread on a reused id holds "
                                "(its report is above)";
}

} // namespace
#endif
