// The system timer resolution of the current machine as tests see it: the resolution in force
// and the requests outstanding (ExSetTimerResolution). Any thread, while the machine exists.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/NtTypes.h"

namespace Platform {

// The resolution in force, 100 ns units (156250 without requests).
ULONG TimerResolution();
// ExSetTimerResolution requests set on and not yet withdrawn.
ULONG TimerResolutionRequests();

} // namespace Platform
