// The demonstration's log lines.
#include "Sim/Demo/DemoLog.h"

#include "Sim/Core/Machine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Demo {

namespace {

// The text of the last Step, which Fail repeats so that a failure names the step it happened in.
std::string g_currentStep;

std::string TimeStamp()
{
    if (!Sim::Machine::Exists()) {
        // Before the machine exists, or after it is reset, a placeholder of the same width keeps
        // the lines aligned.
        return "[   --    ]";
    }
    uint64_t now = Sim::Machine::Current().Now();
    char text[32];
    // 2.5 virtual seconds prints as "[   2.500 s]".
    std::snprintf(text, sizeof(text), "[%4llu.%03llu s]", static_cast<unsigned long long>(now / Sim::kSecond),
                  static_cast<unsigned long long>((now % Sim::kSecond) / Sim::kMillisecond));
    return text;
}

std::string Format(const char* format, va_list args)
{
    char text[512];
    // Anything past 511 characters is cut off.
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

} // namespace

void Step(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    g_currentStep = Format(format, args);
    va_end(args);
    std::printf("%s %s\n", TimeStamp().c_str(), g_currentStep.c_str());
    std::fflush(stdout);
}

void Detail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    std::printf("              %s\n", text.c_str());
    std::fflush(stdout);
}

void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    // Flushing stdout first keeps the step lines ahead of the failure message when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "demo: FAILED %s in step \"%s\": %s\n", TimeStamp().c_str(), g_currentStep.c_str(),
                 text.c_str());
    std::fflush(stderr);
    // The machine is left as it is: tearing it down could hang on what failed.
    std::_Exit(1);
}

void Check(bool condition, const char* what)
{
    if (!condition) {
        Fail("%s", what);
    }
}

} // namespace Demo
