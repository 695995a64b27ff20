// Benchmarks watch one event: the observer runs inside KeSetEvent of that event, on the thread
// that sets it (a DPC's processor, or a thread), before the waiters are woken. It must not call
// platform routines.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Ke.h"

#include <functional>

namespace Platform {

// Watches `event` (null: none) with `observer`; one event at a time.
void ObserveEventSets(PRKEVENT event, std::function<void()> observer);

} // namespace Platform
