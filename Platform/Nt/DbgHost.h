// Host side of the debug output: the current machine's debug log. It keeps the most recent
// kDebugLogCapacity lines (older ones are dropped and counted), so that a long run can be
// inspected afterwards. With the environment variable SIM_DBGPRINT set (to anything but "0"),
// every line is also written to stderr.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Dbg.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// The component recorded for DbgPrint, which names none.
constexpr ULONG kDbgPrintComponent = 0xFFFFFFFF;
constexpr size_t kDebugLogCapacity = 4096;

struct DebugLine
{
    uint64_t time; // virtual time of the print (100 ns units since boot)
    ULONG componentId;
    ULONG level;
    std::string text; // UTF-8, without a final line break
};

// The lines of the current machine, oldest first.
std::vector<DebugLine> DebugLog();
// Lines dropped because the log was full.
size_t DebugLogDropped();
void ClearDebugLog();

} // namespace Platform
