// The demonstration's log: one line per step with the machine's virtual time, details indented
// under it, and the end of the run with a clear message when a step fails.
#pragma once

namespace Demo {

// A step of the scenario, stamped with the virtual time since boot.
void Step(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of detail under the current step.
void Detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the program with exit code 1, naming what failed.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Fails with `what` when the condition does not hold.
void Check(bool condition, const char* what);

} // namespace Demo
