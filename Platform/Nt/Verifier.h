// The rules that Windows enforces on drivers (IRQL, spin-lock pairing, pool use) are checked
// by the host platform as a driver verifier would. A broken rule is reported with the
// caller's source location and, by default, ends the process; tests install a handler that
// turns the report into a C++ exception they can catch.
#pragma once

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace Platform {

// Thrown by the handler that tests install with VerifierThrowScope.
class VerifierFailure : public std::runtime_error
{
public:
    explicit VerifierFailure(const std::string& what) : std::runtime_error(what) {}
};

using VerifierHandler = std::function<void(const std::string& report)>;

// Reports a broken rule. Does not return unless the installed handler returns.
void VerifierFail(const char* rule, const std::string& detail, const std::source_location& where);

// Installs a handler for the calling process; returns the previous one. An empty handler
// restores the default (print the report and abort).
VerifierHandler SetVerifierHandler(VerifierHandler handler);

// While alive, verifier reports throw VerifierFailure in the thread that broke the rule.
class VerifierThrowScope
{
public:
    VerifierThrowScope();
    ~VerifierThrowScope();
    VerifierThrowScope(const VerifierThrowScope&) = delete;
    VerifierThrowScope& operator=(const VerifierThrowScope&) = delete;

private:
    VerifierHandler previous_;
};

} // namespace Platform

#define PLATFORM_WHERE const std::source_location& where = std::source_location::current()
