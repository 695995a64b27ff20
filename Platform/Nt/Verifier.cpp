/*
 * Sends every broken-rule report through one process-wide handler kept under a mutex; with none
 * installed, the report is printed to stderr and the process aborts. VerifierThrowScope installs a
 * handler that throws VerifierFailure on the host thread and simulated thread that created it, and
 * records reports from anywhere else. Fault reports first set a thread-local flag, so that handler
 * records them instead of throwing into the faulting code.
 */
#include "Platform/Nt/VerifierHost.h"

#include "Sim/Core/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Platform {

namespace {

std::mutex gHandlerLock;
VerifierHandler gHandler;
thread_local bool tReportingFault = false;

void Report(const std::string& report)
{
    // The handler is copied under the lock and called outside it, so a handler may itself call
    // SetVerifierHandler without deadlocking on the non-recursive mutex.
    VerifierHandler handler;
    {
        std::lock_guard<std::mutex> lock(gHandlerLock);
        handler = gHandler;
    }
    if (handler) {
        handler(report);
        return;
    }
    std::fprintf(stderr, "*** driver verifier: %s\n", report.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

void VerifierFail(const char* rule, const std::string& detail, const std::source_location& where)
{
    Report(std::string(rule) + ": " + detail + " (at " + where.file_name() + ":" +
           std::to_string(where.line()) + ")");
}

void VerifierReportFault(const char* rule, const std::string& detail, const std::string& location)
{
    std::string report = std::string(rule) + ": " + detail + " (at " + location + ")";
    tReportingFault = true;
    try {
        Report(report);
    } catch (...) {
        // A handler that throws cannot unwind through the fault.
        std::fprintf(stderr, "*** driver verifier: %s\n", report.c_str());
        std::fflush(stderr);
        std::abort();
    }
    tReportingFault = false;
}

void VerifierFail(const char* rule, const char* detail, const std::source_location& where)
{
    VerifierFail(rule, std::string(detail != nullptr ? detail : ""), where);
}

VerifierHandler SetVerifierHandler(VerifierHandler handler)
{
    std::lock_guard<std::mutex> lock(gHandlerLock);
    VerifierHandler previous = std::move(gHandler);
    gHandler = std::move(handler);
    return previous;
}

// Both the scope and its handler lambda hold this state, so a handler copy still running inside
// Report keeps it alive after the scope ends.
struct VerifierThrowScope::Shared
{
    std::thread::id owner = std::this_thread::get_id();
    // A DPC that the owner's host thread runs as a processor is another simulated thread.
    Sim::ThreadRecord* ownerRecord = Sim::CurrentThreadRecord();
    std::mutex lock;
    std::vector<std::string> otherThreadReports;
};

VerifierThrowScope::VerifierThrowScope() : shared_(std::make_shared<Shared>())
{
    previous_ = SetVerifierHandler([shared = shared_](const std::string& report) {
        if (std::this_thread::get_id() == shared->owner &&
            Sim::CurrentThreadRecord() == shared->ownerRecord && !tReportingFault) {
            throw VerifierFailure(report);
        }
        std::lock_guard<std::mutex> lock(shared->lock);
        shared->otherThreadReports.push_back(report);
    });
}

VerifierThrowScope::~VerifierThrowScope()
{
    // Restores the handler found at construction, so nested scopes restore correctly only when
    // they end in reverse order of creation.
    SetVerifierHandler(std::move(previous_));
}

std::vector<std::string> VerifierThrowScope::OtherThreadReports()
{
    std::lock_guard<std::mutex> lock(shared_->lock);
    // Returns a copy taken under the lock, because other threads may still be appending reports.
    return shared_->otherThreadReports;
}

} // namespace Platform
