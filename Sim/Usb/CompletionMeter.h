// A benchmark's view of where the host CPU goes while audio streams: the host time spent on
// the completing thread in the completion of isochronous transfers (the client driver's
// completion routines, where its audio paths run; they never wait), with the controller's own
// time in the submissions those routines make kept apart. Off unless enabled; host-only.
#pragma once

#include "Platform/Nt/HostOnly.h"

#include <cstdint>

namespace Sim::Usb {

struct CompletionTime
{
    uint64_t completions = 0;
    // Completions the host interrupted (left out; the sums stand for all at the others' mean).
    uint64_t preempted = 0;
    // Inside the completions, the controller's submissions excluded.
    uint64_t clientNs = 0;
    // The controller's submissions made from inside the completions.
    uint64_t submitNs = 0;
};

void EnableCompletionMeter(bool on);
CompletionTime ReadCompletionMeter();
void ResetCompletionMeter();

// The controller's scopes (HostController*.cpp): one isochronous transfer's completion, and
// one submission (counted only inside a completion).
class IsoCompletionScope
{
public:
    IsoCompletionScope();
    ~IsoCompletionScope();
    IsoCompletionScope(const IsoCompletionScope&) = delete;
    IsoCompletionScope& operator=(const IsoCompletionScope&) = delete;

private:
    uint64_t start_ = 0;
    bool counting_ = false;
};

class SubmitScope
{
public:
    SubmitScope();
    ~SubmitScope();
    SubmitScope(const SubmitScope&) = delete;
    SubmitScope& operator=(const SubmitScope&) = delete;

private:
    uint64_t start_ = 0;
    bool counting_ = false;
};

} // namespace Sim::Usb
