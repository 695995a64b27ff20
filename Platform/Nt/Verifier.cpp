#include "Platform/Nt/Verifier.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

std::mutex gHandlerLock;
VerifierHandler gHandler;

} // namespace

void VerifierFail(const char* rule, const std::string& detail, const std::source_location& where)
{
    std::string report = std::string(rule) + ": " + detail + " (at " + where.file_name() + ":" +
                         std::to_string(where.line()) + ")";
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

VerifierHandler SetVerifierHandler(VerifierHandler handler)
{
    std::lock_guard<std::mutex> lock(gHandlerLock);
    VerifierHandler previous = std::move(gHandler);
    gHandler = std::move(handler);
    return previous;
}

VerifierThrowScope::VerifierThrowScope()
{
    previous_ = SetVerifierHandler([](const std::string& report) { throw VerifierFailure(report); });
}

VerifierThrowScope::~VerifierThrowScope()
{
    SetVerifierHandler(std::move(previous_));
}

} // namespace Platform
