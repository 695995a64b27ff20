// The IRQL range of every kernel routine the platform offers, kept in one table (IrqlRules.cpp)
// from each routine's documentation, and the check that every routine makes on entry. Used by
// the platform's own sources only.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/NtTypes.h"

#include <source_location>
#include <span>
#include <string_view>

namespace Platform {

// One row: the routine (with the case it names, where the limit depends on an argument, as in
// "KeSetEvent(Wait TRUE)"), and the lowest and highest IRQL its caller may run at.
struct IrqlRule
{
    std::string_view routine;
    KIRQL minimum;
    KIRQL maximum;
};

std::span<const IrqlRule> IrqlRules();
// The routine's row, or null when the table has none.
const IrqlRule* FindIrqlRule(std::string_view routine);

// Checks the calling thread's IRQL against the routine's row: above the maximum is reported as
// IRQL_NOT_LESS_OR_EQUAL, below the minimum as IRQL_NOT_GREATER_OR_EQUAL, naming the routine and
// the caller's location. Answers whether the call may go on. A routine without a row is a fault
// of the platform itself and ends the process.
bool CheckIrql(std::string_view routine, const std::source_location& where);
// The same check for an entry point of the simulation that is no kernel routine (it has no row).
bool CheckIrqlRange(std::string_view what, KIRQL minimum, KIRQL maximum, const std::source_location& where);

// KeSetEvent or KeReleaseMutex with Wait TRUE: the thread continues at DISPATCH_LEVEL, and its next
// kernel call must be a wait (which lowers the IRQL again). Called after the object was signalled.
void EnterSignalThenWait(const char* routine, const std::source_location& where);
// Called by the wait routines before their own check: ends the pending pair and restores the
// IRQL the thread had before the signal.
void LeaveSignalThenWait();

// Reports a dispatcher object, timer, DPC or spin lock that lies in paged pool: the kernel touches
// these at DISPATCH_LEVEL, where paged memory cannot be reached.
void CheckResidentObject(const void* object, SIZE_T bytes, const char* routine, const char* what,
                         const std::source_location& where);
// Whether any byte of the range lies in a live paged-pool allocation.
bool PoolRangeInPagedPool(const void* address, SIZE_T bytes);

} // namespace Platform
