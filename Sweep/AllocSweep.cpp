// The low-resources sweep over the kernel driver, as the driver verifier's low-resources
// simulation would run it: each scenario once to count the allocations made from the driver's
// own code, then once more for every k, failing the k-th. Every run is a child process of its own
// with a time limit; after the scenario the child removes the units, checks that the driver left
// no pool, that its stored settings are the seeded ones or those a client wrote, and that a unit
// plugged in afterwards starts and serves an ASIO session. A run's finding is a crash, a
// sanitizer or verifier report, pool left, stored settings lost, a hang, or a driver that no
// longer serves.
//
//   alloc_sweep [--jobs N] [--timeout S] [--every N] [--kind KIND] [scenario ...]
//                                         the sweep and its table (--kind: only allocations of
//                                         that kind, named as the lines name it: "registry key")
//   alloc_sweep --count SCENARIO          the counting run: one line per allocation
//   alloc_sweep --run SCENARIO K          one run failing allocation K (0: none)
//   alloc_sweep --list                    the scenarios
#include "Platform/Nt/AllocationFaultHost.h"
#include "Sweep/SweepScenarios.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Allocations are counted from the driver's own sources.
constexpr char kDriverScope[] = "Sys/sysw10/";

std::string ShortFile(const std::string& file)
{
    size_t at = file.find(kDriverScope);
    return at == std::string::npos ? file : file.substr(at + std::strlen(kDriverScope));
}

std::string SiteText(const Platform::AllocationSite& site)
{
    return std::string(Platform::AllocationKindName(site.kind)) + "|" + site.routine + "|" +
           ShortFile(site.file) + ":" + std::to_string(site.line);
}

// The child's part: the scenario with allocation `ordinal` failing, then the checks.
int RunChild(const Sweep::Scenario& scenario, ULONG ordinal, bool listSites)
{
    SysTest::PnpDriverBench bench;
    bench.Start();
    Sweep::SeedStoredSettings();
    Platform::AllocationSweepStart(kDriverScope, ordinal);
    scenario.run(bench);
    Platform::AllocationSweepStop();
    if (listSites) {
        for (const Platform::AllocationSite& site : Platform::AllocationSweepSites()) {
            std::printf("SITE %s\n", SiteText(site).c_str());
        }
    }
    if (auto failed = Platform::AllocationSweepFailed()) {
        std::printf("FAILED %s\n", SiteText(*failed).c_str());
    }
    std::fflush(stdout);
    int findings = 0;
    auto left = SysTest::PnpDriverBench::DriverPoolCounts();
    if (!left.empty()) {
        std::string tags;
        for (const auto& [tag, count] : left) {
            tags += " " + tag + "x" + std::to_string(count);
        }
        std::printf("FINDING pool left after removal:%s\n", tags.c_str());
        ++findings;
    }
    std::string why;
    if (!Sweep::StoredSettingsKept(&why)) {
        std::printf("FINDING %s\n", why.c_str());
        ++findings;
    }
    if (!Sweep::UnitServes(bench, &why)) {
        std::printf("FINDING not serving again: %s\n", why.c_str());
        ++findings;
    }
    std::fflush(stdout);
    // The machine's shutdown reports pool, threads or timers left.
    bench.Finish();
    return findings == 0 ? 0 : 3;
}

struct Outcome
{
    int status = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs this program with `args` as a child, its output in files, killed after `timeout`.
Outcome Spawn(const std::string& self, const std::vector<std::string>& args, int timeoutSeconds,
              const std::string& stem)
{
    std::string outPath = stem + ".out";
    std::string errPath = stem + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome outcome;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        outcome.status = -1;
        return outcome;
    }
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            outcome.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.status = status;
    outcome.out = ReadAll(outPath);
    outcome.err = ReadAll(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return outcome;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(prefix);
        if (at != std::string::npos) {
            lines.push_back(line.substr(at + prefix.size()));
        }
    }
    return lines;
}

// What went wrong in a run, or empty when nothing did.
std::string Finding(const Outcome& outcome)
{
    if (outcome.timedOut) {
        return "hang: no end within the time limit";
    }
    if (outcome.status == -1) {
        return "the child could not be started";
    }
    auto verifier = LinesWith(outcome.err, "*** driver verifier: ");
    if (!verifier.empty()) {
        return "verifier: " + verifier.front().substr(0, 240);
    }
    for (const char* marker : {"ERROR: AddressSanitizer: ", "ERROR: LeakSanitizer: ", "runtime error: "}) {
        auto report = LinesWith(outcome.err, marker);
        if (!report.empty()) {
            return std::string("sanitizer: ") + marker + report.front().substr(0, 200);
        }
    }
    auto findings = LinesWith(outcome.out, "FINDING ");
    if (!findings.empty()) {
        std::string text;
        for (const std::string& finding : findings) {
            text += (text.empty() ? "" : "; ") + finding;
        }
        return text;
    }
    if (WIFSIGNALED(outcome.status)) {
        return "crash: signal " + std::to_string(WTERMSIG(outcome.status));
    }
    if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) {
        auto lines = LinesWith(outcome.err, "");
        return "exit " + std::to_string(WEXITSTATUS(outcome.status)) +
               (lines.empty() ? std::string() : ": " + lines.back().substr(0, 200));
    }
    return "";
}

int RunSweep(const std::string& self, std::vector<std::string> names, int jobs, int timeoutSeconds,
             ULONG every, const std::string& kind)
{
    if (names.empty()) {
        for (const Sweep::Scenario& scenario : Sweep::Scenarios()) {
            names.push_back(scenario.name);
        }
    }
    char stemTemplate[] = "/tmp/alloc-sweep-XXXXXX";
    std::string dir = mkdtemp(stemTemplate) != nullptr ? stemTemplate : "/tmp";
    struct Row
    {
        std::string scenario;
        size_t counted = 0;
        size_t runs = 0;
        size_t findings = 0;
    };
    std::vector<Row> rows;
    size_t total = 0;
    for (const std::string& name : names) {
        Row row{name};
        Outcome counting = Spawn(self, {"--count", name}, timeoutSeconds * 4, dir + "/count");
        std::string countingFinding = Finding(counting);
        std::vector<std::string> sites = LinesWith(counting.out, "SITE ");
        row.counted = sites.size();
        std::printf("== %s: %zu allocations from the driver's code%s\n", name.c_str(), sites.size(),
                    countingFinding.empty() ? "" : ("; the counting run itself: " + countingFinding).c_str());
        std::fflush(stdout);
        if (!countingFinding.empty()) {
            ++row.findings;
        }
        std::vector<ULONG> ordinals;
        for (ULONG k = 1, seen = 0; k <= sites.size(); ++k) {
            if (kind.empty() || sites[k - 1].compare(0, kind.size() + 1, kind + "|") == 0) {
                if (seen++ % every == 0) {
                    ordinals.push_back(k);
                }
            }
        }
        std::vector<std::string> results(ordinals.size());
        std::vector<std::thread> workers;
        std::atomic<size_t> next{0};
        for (int j = 0; j < jobs; ++j) {
            workers.emplace_back([&, j] {
                for (size_t i = next++; i < ordinals.size(); i = next++) {
                    ULONG k = ordinals[i];
                    Outcome outcome = Spawn(self, {"--run", name, std::to_string(k)}, timeoutSeconds,
                                            dir + "/run" + std::to_string(j));
                    auto failed = LinesWith(outcome.out, "FAILED ");
                    std::string site =
                        failed.empty() ? sites[k - 1] + " (from the counting run)" : failed.front();
                    std::string finding = Finding(outcome);
                    if (failed.empty() && finding.empty()) {
                        finding = "the allocation was not reached (the run differs from the counting run)";
                    }
                    results[i] = std::to_string(k) + "\t" + site + "\t" + (finding.empty() ? "ok" : finding);
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        for (const std::string& result : results) {
            ++row.runs;
            bool ok = result.size() >= 3 && result.compare(result.size() - 3, 3, "\tok") == 0;
            if (!ok) {
                ++row.findings;
            }
            std::printf("%s\t%s\n", name.c_str(), result.c_str());
        }
        std::fflush(stdout);
        total += row.findings;
        rows.push_back(row);
    }
    rmdir(dir.c_str());
    std::printf("\n| scenario | allocations counted | runs | findings |\n|---|---|---|---|\n");
    size_t counted = 0;
    size_t runs = 0;
    for (const Row& row : rows) {
        std::printf("| %s | %zu | %zu | %zu |\n", row.scenario.c_str(), row.counted, row.runs, row.findings);
        counted += row.counted;
        runs += row.runs;
    }
    std::printf("| all | %zu | %zu | %zu |\n", counted, runs, total);
    return total == 0 ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: alloc_sweep [--jobs N] [--timeout S] [--every N] [--kind KIND] [scenario ...]\n"
                 "       alloc_sweep --count SCENARIO | --run SCENARIO K | --list\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--list") {
        for (const Sweep::Scenario& scenario : Sweep::Scenarios()) {
            std::printf("%s\t%s\n", scenario.name, scenario.what);
        }
        return 0;
    }
    if (args.size() >= 2 && (args[0] == "--count" || args[0] == "--run")) {
        const Sweep::Scenario* scenario = Sweep::FindScenario(args[1]);
        if (scenario == nullptr || (args[0] == "--run" && args.size() != 3)) {
            return Usage();
        }
        ULONG ordinal = args[0] == "--run" ? ULONG(std::strtoul(args[2].c_str(), nullptr, 10)) : 0;
        return RunChild(*scenario, ordinal, args[0] == "--count");
    }
    int jobs = 2;
    int timeoutSeconds = 120;
    ULONG every = 1;
    std::string kind;
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--kind" && i + 1 < args.size()) {
            kind = args[++i];
        } else if ((args[i] == "--jobs" || args[i] == "--timeout" || args[i] == "--every") &&
                   i + 1 < args.size()) {
            const std::string& option = args[i];
            int value = std::atoi(args[++i].c_str());
            if (value < 1) {
                return Usage();
            }
            if (option == "--jobs") {
                jobs = value;
            } else if (option == "--timeout") {
                timeoutSeconds = value;
            } else {
                every = ULONG(value);
            }
        } else if (Sweep::FindScenario(args[i]) != nullptr) {
            names.push_back(args[i]);
        } else {
            return Usage();
        }
    }
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return 2;
    }
    self[length] = 0;
    return RunSweep(self, names, jobs, timeoutSeconds, every, kind);
}
