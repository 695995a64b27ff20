// What the two MIDI pipes share: their one transfer context and its submission.
#pragma once

#include "KernelApi.h"
#include "TransferRecord.h"

class UsbPipe;

// Allocates the request packet, the 128-byte URB and the 512-byte buffer; 1 or 0 (nothing left).
_IRQL_requires_max_(PASSIVE_LEVEL)
ULONG MidiTransferPrepare(UsbPipe* usbPipe, PlainRecord* record);
_IRQL_requires_max_(PASSIVE_LEVEL)
void MidiTransferRelease(PlainRecord* record);
// Reuses the request packet for one bulk transfer of `length` bytes of the record's buffer, with
// the completion routine called on success, error and cancel. Called with the pipe's lock held,
// so that a stop's cancel that comes before the send is never undone by the reuse.
_IRQL_requires_max_(DISPATCH_LEVEL)
void MidiTransferBuild(UsbPipe* usbPipe, PlainRecord* record, ULONG flags, ULONG length,
                       PIO_COMPLETION_ROUTINE completion, PVOID context);
// Sends the built request to the physical device object (without the pipe's lock); 1 unless the
// call failed.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG MidiTransferSend(UsbPipe* usbPipe, PlainRecord* record);
// Whether a completed transfer failed: the request's or the URB's status, no buffer or no bytes.
BOOLEAN MidiTransferFailed(PIRP irp, PURB urb);
// Packets per transfer: wMaxPacketSize / 4, at least 1 and at most what the buffer holds.
ULONG MidiTransferPackets(const UsbPipe* usbPipe);
