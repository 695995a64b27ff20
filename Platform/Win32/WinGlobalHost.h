// Tests that want a thread to lose the processor right after it freed a global memory block: the
// observer runs on that thread, inside GlobalFree of a simulated process's block, once the
// block's user view went and the heap's lock was let go, before GlobalFree returns. It may call
// platform routines, waits included. One observer at a time.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/WinGlobal.h"

#include <functional>

namespace Platform {

// Watches every free of a simulated process's block with `observer` (empty: none).
void ObserveGlobalFrees(std::function<void(HGLOBAL block)> observer);

} // namespace Platform
