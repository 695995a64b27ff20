// Port class's own state of a port class device, kept in its part of the device extension, and
// the helpers its sources share.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/PortCls/PortCls.h"

#include <source_location>

namespace Platform::PortCls {

enum class PnpState : ULONG
{
    Added,           // created by PcAddAdapterDevice, not started
    Started,         // the adapter's start routine succeeded
    StopPending,     // a query-stop succeeded
    RemovePending,   // a query-remove succeeded
    Stopped,         // stopped; the adapter's objects are released
    SurpriseRemoved, // gone; the adapter's objects are released, opens are refused
    Removed,         // detached and deleted
};

// Port class's part of the device extension. Its first ULONG_PTR holds the signature; the
// context starts at the ninth, so that elements 4 to 7 stay free for the adapter as port class
// documents.
struct DeviceContext
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT physical;
    PDEVICE_OBJECT lower;
    PCPFNSTARTDEVICE start;
    ULONG maxObjects;
    PnpState state;
    PADAPTERPOWERMANAGEMENT power; // referenced, from PcRegisterAdapterPowerManagement
    DEVICE_POWER_STATE devicePower;
    SYSTEM_POWER_STATE systemPower;
    volatile LONG opens; // creates of the device itself, less their closes
};

constexpr ULONG_PTR kSignature = 0x76446350; // "PcDv"
constexpr SIZE_T kContextOffset = 8 * sizeof(ULONG_PTR);
static_assert(kContextOffset + sizeof(DeviceContext) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// The context of a port class device, or NULL (reported) for any other device.
DeviceContext* ContextOf(PDEVICE_OBJECT device, const char* routine, const std::source_location& where);

// Passes the request below the port class device and waits for it to come back; the request
// stays with the caller. Answers its final status.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp);
// Passes the request below without waiting (the caller gives the request up).
NTSTATUS PassDown(DeviceContext* context, PIRP irp);
NTSTATUS Complete(PIRP irp, NTSTATUS status);

// Releases what port class holds of the adapter (its power management interface).
void ReleaseAdapterObjects(DeviceContext* context);

NTSTATUS DispatchPnp(DeviceContext* context, PIRP irp);
NTSTATUS DispatchPower(DeviceContext* context, PIRP irp);

} // namespace Platform::PortCls
