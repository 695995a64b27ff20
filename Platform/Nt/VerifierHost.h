// The rules that Windows enforces on drivers (IRQL, spin-lock pairing, pool use) are checked
// by the host platform as a driver verifier would. A broken rule is reported with the
// caller's source location and, by default, ends the process; tests install a handler that
// turns the report into a C++ exception they can catch.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/VerifierReport.h"

#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Thrown by the handler that tests install with VerifierThrowScope.
class VerifierFailure : public std::runtime_error
{
public:
    explicit VerifierFailure(const std::string& what) : std::runtime_error(what) {}
};

using VerifierHandler = std::function<void(const std::string& report)>;

// Reports a broken rule (the detail as composed text). Does not return unless the installed
// handler returns.
void VerifierFail(const char* rule, const std::string& detail, const std::source_location& where);

// Reports a broken rule found by a memory fault, located by `location` (the faulting thread and
// instruction). A fault cannot unwind into the code that made it, so a VerifierThrowScope
// records the report as it records other threads' reports, and the call returns.
void VerifierReportFault(const char* rule, const std::string& detail, const std::string& location);

// Installs a handler for the calling process; returns the previous one. An empty handler
// restores the default (print the report and abort).
VerifierHandler SetVerifierHandler(VerifierHandler handler);

// While alive, a rule broken by the thread that made the scope throws VerifierFailure there. A
// rule broken by another thread (a DPC, a system thread) is recorded and the call returns, since
// an exception cannot cross into the test from there; OtherThreadReports() lists them.
class VerifierThrowScope
{
public:
    VerifierThrowScope();
    ~VerifierThrowScope();
    VerifierThrowScope(const VerifierThrowScope&) = delete;
    VerifierThrowScope& operator=(const VerifierThrowScope&) = delete;

    std::vector<std::string> OtherThreadReports();

private:
    struct Shared;
    VerifierHandler previous_;
    std::shared_ptr<Shared> shared_;
};

} // namespace Platform
