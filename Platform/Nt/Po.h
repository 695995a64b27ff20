// Power manager: device power requests that a power policy owner asks for, passing power
// requests down a stack, and the power state a driver records for its device.
#pragma once

#include "Platform/Nt/Io.h"

// Called once the requested device power IRP has completed (at IRQL <= DISPATCH_LEVEL); the IRP
// is freed after it returns.
typedef void REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Builds a device power IRP (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or IRP_MN_WAIT_WAKE) and sends
// it to the top of the stack that holds DeviceObject. Answers STATUS_PENDING when sent,
// STATUS_INVALID_PARAMETER_2 for another minor code, STATUS_INSUFFICIENT_RESOURCES without pool.
// Asked at DISPATCH_LEVEL, the IRP is sent from a system thread at PASSIVE_LEVEL.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp,
                           PLATFORM_WHERE);
// Passes a power IRP to the next driver (as IoCallDriver does on current systems).
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, PLATFORM_WHERE);
// Lets the next power IRP come (nothing to do on current systems; kept for the IRQL check).
void PoStartNextPowerIrp(PIRP Irp, PLATFORM_WHERE);
// Records the device's (or system's) power state; answers the state recorded before.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State,
                            PLATFORM_WHERE);
