// The driver-wide objects that the driver entry builds once and the unload forgets: the
// settings, the copy of the driver's registry path (its service key) and the lock that guards
// the step from a device extension to its unit's AdapterObject, with the units that open files
// hold.
#pragma once

#include "GlobalSettings.h"
#include "KernelApi.h"

struct AdapterObject;

// The units a driver can number at once.
constexpr ULONG kDriverUnitSlots = 4;

struct DriverGlobals
{
    // nullptr when it could not be built: its users then leave the settings alone.
    GlobalSettings* settings;
    // The service key, copied into non-paged pool with a terminating zero.
    UNICODE_STRING registryPath;
    // Held while a CREATE takes a reference on a unit and while the last release detaches the
    // unit from its control device, so that no CREATE reaches a freed unit.
    KSPIN_LOCK adapterLock;
    // The open files of the port class devices with the unit each referenced (HandleReference),
    // under adapterLock.
    LIST_ENTRY handles;
    // The units whose control device exists, each holding its unit number; changed only by
    // interlocked operations.
    volatile LONG numberedUnits;
    // The unit holding each unit number (index = number - 1) while its control device exists,
    // under adapterLock; a user takes a reference as ReferenceUnitOf does.
    AdapterObject* units[kDriverUnitSlots];
};

extern DriverGlobals g_Driver;

// Builds what is still missing: the registry path copy and the settings with their defaults.
// When either cannot be built, frees both and fails.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DriverGlobalsInitialize(PCUNICODE_STRING registryPath);
// Frees the registry path copy and the settings.
_IRQL_requires_max_(PASSIVE_LEVEL)
void DriverGlobalsRelease();
