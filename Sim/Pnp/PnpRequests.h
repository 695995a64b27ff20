// The IRPs the Plug and Play and power manager sends: built as Windows builds them (status
// STATUS_NOT_SUPPORTED until a driver answers), sent to the top of a device's stack at
// PASSIVE_LEVEL and waited for; each answers the status the stack completed it with.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Nt/Kernel.h"

namespace Sim::Pnp {

// A request without parameters (QUERY_REMOVE, REMOVE, CANCEL_REMOVE, SURPRISE_REMOVAL, ...).
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor);
// START_DEVICE with empty raw and translated resource lists.
NTSTATUS SendStart(PDEVICE_OBJECT device);
// QUERY_CAPABILITIES; `caps` starts as Windows fills it (size, version 1, unknown address and
// UI number) and holds what the stack answered.
NTSTATUS SendCapabilitiesQuery(PDEVICE_OBJECT device, DEVICE_CAPABILITIES& caps);
// A system power request (IRP_MN_QUERY_POWER or IRP_MN_SET_POWER) for a sleep or for S0.
NTSTATUS SendSystemPower(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state);

} // namespace Sim::Pnp
