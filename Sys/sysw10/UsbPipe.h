// The unit's USB pipes: binding to an interface's pipe record, switching the interface's
// alternate setting, the pipe reset, request packets and sending them.
#pragma once

#include "AdapterObject.h"
#include "UsbPipeTypes.h"

// A request packet with one stack location more than the physical device object needs.
_IRQL_requires_max_(DISPATCH_LEVEL)
PIRP AllocateRequestPacket(UsbPipe* pipe);
// Binds the pipe to its interface's pipe record, selecting the interface first when it has no
// selection yet; 1 or 0.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG BindPipe(UsbPipe* pipe, UsbDevice* usbDevice, ULONG interfaceNumber, ULONG alternate);
// Takes the handle and description again from the interface's current selection.
_IRQL_requires_max_(DISPATCH_LEVEL)
void RefreshHandle(UsbPipe* pipe);
// Audio pipes: selects the alternate of the current rate (alternate 0 for an unsupported rate).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SelectForRate(UsbPipe* pipe);
// Audio pipes: back to alternate 0 when selected.
_IRQL_requires_max_(PASSIVE_LEVEL)
void ReturnToIdle(UsbPipe* pipe);
// Status pipe: selects its active alternate, and back to its idle one.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG SelectActive(UsbPipe* pipe);
_IRQL_requires_max_(PASSIVE_LEVEL)
void SelectIdle(UsbPipe* pipe);
// Resets the pipe and clears a stall: 1 on success, 0 on failure, STATUS_INSUFFICIENT_RESOURCES
// without pool.
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG ResetPipe(UsbPipe* pipe);
// Sends a prepared request packet to the physical device object; 1 unless the call failed.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG SendPacket(UsbPipe* pipe, PIRP irp);
