// Bulk, interrupt and isochronous transfers on the simulated bus: scheduling (ASAP chaining of
// isochronous transfers), packets handled as the clock passes their bus time, completion from
// the port's DPC at DISPATCH_LEVEL, cancellation and faults.
#include "Sim/Usb/UsbBus.h"

#include "Sim/Core/Kernel.h"
#include "Sim/Usb/CompletionMeter.h"

#include <algorithm>

namespace Sim::Usb {

namespace {

// Reads wMaxPacketSize as a packet size in bits 0-10 and extra transactions per microframe in bits
// 11-12, so the limit is size times (extra + 1); for example 0x1400 gives 1024 bytes times 3 =
// 3072.
ULONG PacketLimit(const Pipe& pipe)
{
    ULONG size = pipe.endpoint.wMaxPacketSize & 0x7FF;
    ULONG extra = (pipe.endpoint.wMaxPacketSize >> 11) & 3;
    return size * (extra + 1);
}

// Returns the endpoint's fault as it stood before this transfer used it, then counts one transfer
// off and forgets the fault once none remain; an endpoint with no fault gives a default Fault of
// kind None.
Fault TakeFault(Port& port, UCHAR address)
{
    auto found = port.faults.find(address);
    if (found == port.faults.end()) {
        return {};
    }
    Fault fault = found->second;
    if (--found->second.transfers == 0) {
        port.faults.erase(found);
    }
    return fault;
}

// Only a LateCompletion fault delays completion: its microseconds are scaled by 10 into the
// clock's units (value 250 gives 2500); every other kind adds nothing.
uint64_t LateBy(const Fault& fault)
{
    return fault.kind == FaultKind::LateCompletion ? static_cast<uint64_t>(fault.value) * 10 : 0;
}

// Handles one packet, the one at index transfer.done, as bus interval `interval`. Its room runs
// from its offset to the next packet's offset, or to the buffer's end for the last packet, capped
// by PacketLimit. For example, offsets 0 and 192 in a 384-byte buffer give packet 1 a room of 192.
void IsochronousPacket(Pipe& pipe, Transfer& transfer, Endpoint* endpoint, uint64_t interval)
{
    _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
    ULONG i = transfer.done;
    ULONG offset = iso.IsoPacket[i].Offset;
    ULONG end = i + 1 < transfer.packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
    ULONG room = std::min(end - offset, PacketLimit(pipe));
    PUCHAR data = TransferData(iso.TransferBuffer, iso.TransferBufferMDL) + offset;
    const Fault& fault = transfer.fault;
    bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress);
    ULONG length = 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (in) {
        // With the device gone (null endpoint) an IN packet receives 0 bytes and still succeeds.
        ULONG sent = endpoint != nullptr ? endpoint->IsochronousIn(interval, data, room) : 0;
        if (fault.kind == FaultKind::ShortPacket) {
            sent = std::min(sent, fault.value);
        }
        // An oversized fault, or a device that writes past the room, fails the packet with length
        // 0, not a truncated length.
        if (fault.kind == FaultKind::OversizedPacket || sent > room) {
            status = USBD_STATUS_DATA_OVERRUN;
        } else {
            length = sent;
        }
    } else {
        if (endpoint != nullptr) {
            endpoint->IsochronousOut(interval, data, room);
        }
        length = room;
    }
    // Transaction-error and stall faults override whatever the device did, so the packet reports
    // no bytes even after the device's call ran.
    if (fault.kind == FaultKind::TransferError || fault.kind == FaultKind::Stall) {
        status = USBD_STATUS_XACT_ERROR;
        length = 0;
    }
    transfer.lengths[i] = length;
    transfer.statuses[i] = status;
    transfer.done++;
}

// Serves a whole bulk or interrupt transfer in one step at its serviceAt: the device is asked
// once, faults then override the outcome, and a failure is also mapped to the IRP's NTSTATUS. Only
// on return with served set is completeAt fixed.
void ServeBulk(Pipe& pipe, Transfer& transfer, Endpoint* endpoint)
{
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer.urb->UrbBulkOrInterruptTransfer;
    PUCHAR data = TransferData(bulk.TransferBuffer, bulk.TransferBufferMDL);
    const Fault& fault = transfer.fault;
    ULONG room = bulk.TransferBufferLength;
    if (fault.kind == FaultKind::ShortPacket) {
        room = std::min(room, fault.value);
    }
    // A stalled endpoint or a failed transaction moves no data: the device neither takes the
    // host's bytes nor gives up its own.
    bool fails = fault.kind == FaultKind::TransferError || fault.kind == FaultKind::Stall;
    if (fails) {
        transfer.moved = 0;
    } else if (USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress)) {
        // A null endpoint reads as -1, so with the device gone an IN transfer waits rather than
        // failing here.
        LONG sent = endpoint != nullptr ? endpoint->BulkIn(data, room) : -1;
        if (sent == Endpoint::kStall) {
            transfer.result = USBD_STATUS_STALL_PID;
            transfer.moved = 0;
            pipe.halted = true;
        } else if (sent < 0) {
            // Returning with served still false makes Advance stop at this transfer, keeping later
            // transfers on the pipe behind it.
            transfer.serviceAt = kNever; // nothing to send yet: waits for Poke
            return;
        } else {
            // A device reporting more than the room gets the room's worth counted and a babble
            // result, e.g. 600 sent into 512 gives moved 512.
            transfer.moved = std::min(static_cast<ULONG>(sent), room);
            if (static_cast<ULONG>(sent) > room) {
                transfer.result = USBD_STATUS_BABBLE_DETECTED;
            }
        }
    } else {
        bool taken = endpoint != nullptr && endpoint->BulkOut(data, room);
        transfer.moved = taken ? room : 0;
        if (!taken) {
            transfer.result = USBD_STATUS_XACT_ERROR;
        }
    }
    // Faults are applied after the device call, so an OversizedPacket fault still lets the device
    // hand over its bytes before the transfer reports none.
    switch (fault.kind) {
    case FaultKind::TransferError:
        transfer.result = USBD_STATUS_XACT_ERROR;
        transfer.moved = 0;
        break;
    case FaultKind::Stall:
        transfer.result = USBD_STATUS_STALL_PID;
        transfer.moved = 0;
        pipe.halted = true;
        break;
    case FaultKind::OversizedPacket:
        transfer.result = USBD_STATUS_BABBLE_DETECTED;
        transfer.moved = 0;
        break;
    default:
        break;
    }
    if (!USBD_SUCCESS(transfer.result)) {
        transfer.ioStatus = StatusForUsbd(transfer.result);
    }
    transfer.served = true;
    // Based on serviceAt rather than the current time, so a transfer served late has a completeAt
    // already past and completes on the same DPC pass.
    transfer.completeAt = transfer.serviceAt + LateBy(fault);
}

// Writes the results into the URB and the IRP's status.
void Finish(Port& port, Transfer& transfer)
{
    PIRP irp = transfer.irp;
    if (transfer.isochronous) {
        _URB_ISOCH_TRANSFER& iso = transfer.urb->UrbIsochronousTransfer;
        // start counts bus intervals since boot; scaling by the interval and frame times gives the
        // frame. With eight intervals per frame, start 80 is frame 10, then the controller's boot
        // offset is added.
        uint64_t frame = transfer.start * IntervalTime(port) / kFrameTime;
        iso.StartFrame = static_cast<ULONG>(frame + port.bus->frameOffset);
        bool in = USB_ENDPOINT_DIRECTION_IN(transfer.pipe->endpoint.bEndpointAddress);
        ULONG errors = 0;
        ULONG total = 0;
        for (ULONG i = 0; i < transfer.packets; ++i) {
            // A forced transfer (failed by FailPipe) keeps the results of packets already handled;
            // every packet not yet reached takes the forced result.
            USBD_STATUS status =
                transfer.forced && i >= transfer.done ? transfer.result : transfer.statuses[i];
            iso.IsoPacket[i].Status = status;
            if (in) {
                // Packet lengths are written only for IN; OUT descriptors keep what the caller
                // set.
                iso.IsoPacket[i].Length = i < transfer.done ? transfer.lengths[i] : 0;
            }
            total += i < transfer.done ? transfer.lengths[i] : 0;
            errors += USBD_SUCCESS(status) ? 0 : 1;
        }
        iso.ErrorCount = errors;
        if (in) {
            iso.TransferBufferLength = total;
        }
        // The header status is chosen in order: forced result, then a stall fault (which also
        // halts the pipe), then all packets failed, otherwise success even when some packets
        // failed, since ErrorCount carries those.
        if (transfer.forced) {
            iso.Hdr.Status = transfer.result;
        } else if (transfer.fault.kind == FaultKind::Stall) {
            iso.Hdr.Status = USBD_STATUS_STALL_PID;
            transfer.ioStatus = STATUS_UNSUCCESSFUL;
            transfer.pipe->halted = true;
        } else if (errors == transfer.packets) {
            iso.Hdr.Status = USBD_STATUS_ISOCH_REQUEST_FAILED;
            transfer.ioStatus = STATUS_UNSUCCESSFUL;
        } else {
            iso.Hdr.Status = USBD_STATUS_SUCCESS;
        }
    } else {
        _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer.urb->UrbBulkOrInterruptTransfer;
        bulk.TransferBufferLength = transfer.moved;
        bulk.Hdr.Status = transfer.result;
    }
    irp->IoStatus.Status = transfer.ioStatus;
    // Information is always 0; byte counts travel in the URB only.
    irp->IoStatus.Information = 0;
}

// The bus time at which the port's DPC next has work for this transfer: its completion time once
// known, the end of its last interval for an isochronous transfer still running, or serviceAt for
// bulk, which is kNever while it waits for data.
uint64_t Due(const Port& port, const Transfer& transfer)
{
    if (transfer.completeAt != kNever) {
        return transfer.completeAt;
    }
    if (transfer.isochronous) {
        return (transfer.start + transfer.packets) * IntervalTime(port);
    }
    return transfer.serviceAt;
}

} // namespace

// Any USBD status not listed, such as stall, transaction error or babble, becomes
// STATUS_UNSUCCESSFUL.
NTSTATUS StatusForUsbd(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BAD_START_FRAME:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Any return other than USBD_STATUS_PENDING means nothing was queued and the new Transfer is freed
// on return. PENDING with *early set means the transfer was already finished here for the caller
// to complete; PENDING alone means the queue now owns it.
USBD_STATUS QueueTransfer(Port& port, Pipe& pipe, PIRP irp, PURB urb, uint64_t now, bool* early)
{
    // A halted pipe refuses before any fault is consumed.
    if (pipe.halted) {
        return USBD_STATUS_ENDPOINT_HALTED;
    }
    auto refused = port.faults.find(pipe.endpoint.bEndpointAddress);
    // A Refused fault spends one count and fails the request before the URB is even checked.
    if (refused != port.faults.end() && refused->second.kind == FaultKind::Refused) {
        TakeFault(port, pipe.endpoint.bEndpointAddress);
        return USBD_STATUS_ISOCH_REQUEST_FAILED;
    }
    uint64_t interval = IntervalTime(port);
    auto transfer = std::make_unique<Transfer>();
    transfer->irp = irp;
    transfer->urb = urb;
    transfer->pipe = &pipe;
    if (pipe.type == UsbdPipeTypeIsochronous) {
        if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        ULONG packets = iso.NumberOfPackets;
        // High speed allows up to 1024 packets in whole frames of 8; full speed allows up to 256.
        // For example, 12 packets on high speed fail because 12 % 8 is 4.
        ULONG most = port.highSpeed ? 1024 : 256;
        // The URB must be long enough for every packet descriptor at 12 bytes each (offset,
        // length, status).
        if (packets == 0 || packets > most || (port.highSpeed && packets % 8 != 0) ||
            urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + packets * 12 ||
            TransferData(iso.TransferBuffer, iso.TransferBufferMDL) == nullptr) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        for (ULONG i = 0; i < packets; ++i) {
            ULONG next = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
            // Offsets must not decrease and each must lie inside the buffer, so equal offsets (a
            // zero-length packet) pass but an empty buffer fails.
            if (iso.IsoPacket[i].Offset > next || iso.IsoPacket[i].Offset >= iso.TransferBufferLength) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
        }
        uint64_t perFrame = kFrameTime / interval;
        uint64_t start;
        if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            // ASAP chains onto the previous transfer's end while that chain is live: transfers
            // still queued, or its next interval not yet begun. Otherwise it starts at the first
            // interval of the next frame, e.g. frame 3 when now is 2.3 frames in.
            if (pipe.chained && (!pipe.queue.empty() || pipe.nextInterval * interval >= now)) {
                start = pipe.nextInterval;
            } else {
                start = (now / kFrameTime + 1) * perFrame;
            }
        } else {
            ULONG current = static_cast<ULONG>(now / kFrameTime + port.bus->frameOffset);
            // The signed 32-bit difference keeps frame-number wraparound working, e.g. StartFrame
            // 2 against current 0xFFFFFFFE is 4 frames ahead; anything behind or more than 1024
            // frames ahead fails.
            LONG ahead = static_cast<LONG>(iso.StartFrame - current);
            if (ahead < 0 || ahead > 1024) {
                return USBD_STATUS_BAD_START_FRAME;
            }
            // Counts from the start of the current frame, so StartFrame equal to the current frame
            // begins in the past and its first packets are marked late below.
            start = (now / kFrameTime + static_cast<uint64_t>(ahead)) * perFrame;
        }
        transfer->isochronous = true;
        transfer->start = start;
        transfer->packets = packets;
        transfer->lengths.assign(packets, 0);
        transfer->statuses.assign(packets, USBD_STATUS_NOT_ACCESSED);
        // Packets whose bus time has already gone are late.
        while (transfer->done < packets && (start + transfer->done) * interval < now) {
            transfer->statuses[transfer->done] = USBD_STATUS_ISO_NA_LATE_USBPORT;
            transfer->done++;
        }
        // Explicitly started transfers also set the chain, so a later ASAP transfer follows them.
        pipe.nextInterval = start + packets;
        pipe.chained = true;
    } else {
        if (urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = urb->UrbBulkOrInterruptTransfer;
        if (bulk.TransferBufferLength > 0 &&
            TransferData(bulk.TransferBuffer, bulk.TransferBufferMDL) == nullptr) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        // A bulk or interrupt transfer is served at the first interval boundary strictly after
        // now: interval 1250 and now 3000 give 3750.
        transfer->serviceAt = (now / interval + 1) * interval;
    }
    // Taken only after validation, so a malformed URB spends no fault count.
    transfer->fault = TakeFault(port, pipe.endpoint.bEndpointAddress);
    // Pending before the port's DPC can see it; a request cancelled already is not queued.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelTransfer);
    // Only when the cancel routine is taken back here is the already-cancelled request failed at
    // once; otherwise it goes on as usual.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Nothing moved: a bulk or interrupt transfer reports 0 bytes, as one cancelled in the queue.
        if (!transfer->isochronous) {
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
        return USBD_STATUS_CANCELED;
    }
    // An early transfer is made uncancellable, all its packets are handled at once with their own
    // interval numbers, and its results are written. It is never queued, so the unique_ptr frees
    // it on return; the caller completes the IRP.
    if (transfer->isochronous && transfer->fault.early) {
        IoSetCancelRoutine(irp, nullptr);
        Endpoint* endpoint =
            port.connected ? port.device->FindEndpoint(pipe.endpoint.bEndpointAddress) : nullptr;
        while (transfer->done < transfer->packets) {
            IsochronousPacket(pipe, *transfer, endpoint, transfer->start + transfer->done);
        }
        Finish(port, *transfer);
        *early = true;
        return USBD_STATUS_PENDING;
    }
    // From here the raw pointer belongs to the pipe's queue until PortDpc or CancelTransfer
    // deletes it. Advance runs at once so packets whose time has already come are handled before
    // the DPC is armed.
    pipe.queue.push_back(transfer.release());
    Advance(port, now);
    ArmInterrupt(port);
    return USBD_STATUS_PENDING;
}

// The first interval boundary after `now` at or after the device's wish (kNever: none).
uint64_t RetryTime(uint64_t wanted, uint64_t now, uint64_t interval)
{
    if (wanted == kNever) {
        return kNever;
    }
    // For example, with interval 1250 and now 3000, wanted 3100 gives 3750 and wanted 5100 gives
    // 6250.
    uint64_t next = (now / interval + 1) * interval;
    uint64_t aligned = (wanted + interval - 1) / interval * interval;
    return aligned > next ? aligned : next;
}

// Moves every pipe's queue forward to `now` in queue order; forced transfers are skipped, as their
// results are fixed.
void Advance(Port& port, uint64_t now)
{
    uint64_t interval = IntervalTime(port);
    for (Pipe& pipe : port.pipes) {
        if (pipe.queue.empty()) {
            continue;
        }
        Endpoint* endpoint =
            port.connected ? port.device->FindEndpoint(pipe.endpoint.bEndpointAddress) : nullptr;
        bool in = USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress);
        for (Transfer* transfer : pipe.queue) {
            if (transfer->forced) {
                continue;
            }
            if (transfer->isochronous) {
                // One pass over the packets whose bus time has come: an IN packet when its
                // interval has ended, an OUT packet when its interval begins.
                while (transfer->done < transfer->packets) {
                    uint64_t at = transfer->start + transfer->done;
                    // An IN packet of interval `at` is handled once that interval ends, an OUT
                    // packet once it begins: with interval 1250 and at 4, at 6250 and 5000.
                    if ((in ? at + 1 : at) * interval > now) {
                        break;
                    }
                    IsochronousPacket(pipe, *transfer, endpoint, at);
                }
                if (transfer->done < transfer->packets) {
                    break; // later transfers of the pipe come after this one
                }
                if (transfer->completeAt == kNever) {
                    transfer->completeAt =
                        (transfer->start + transfer->packets) * interval + LateBy(transfer->fault);
                }
            } else {
                // Served bulk transfers are passed over, so one waiting on its completion time
                // does not hold back serving the next.
                if (!transfer->served) {
                    if (transfer->serviceAt > now) {
                        break;
                    }
                    ServeBulk(pipe, *transfer, endpoint);
                    if (!transfer->served) {
                        break;
                    }
                }
            }
        }
    }
    // A bulk IN transfer that found nothing waits for Poke, or for the time its device names
    // (asked after every pass, so that bytes an OUT transfer just brought are seen).
    for (Pipe& pipe : port.pipes) {
        // Only the front transfer of a connected IN pipe is asked about, because Advance never
        // serves past it.
        if (pipe.queue.empty() || !port.connected ||
            !USB_ENDPOINT_DIRECTION_IN(pipe.endpoint.bEndpointAddress)) {
            continue;
        }
        Transfer* waiting = pipe.queue.front();
        if (!waiting->isochronous && !waiting->served && !waiting->forced && waiting->serviceAt == kNever) {
            Endpoint* endpoint = port.device->FindEndpoint(pipe.endpoint.bEndpointAddress);
            if (endpoint != nullptr) {
                waiting->serviceAt = RetryTime(endpoint->BulkRetryAt(), now, interval);
            }
        }
    }
}

void ArmInterrupt(Port& port)
{
    // Aborted transfers are checked at the head of their list only; each pipe contributes only its
    // queue's front.
    uint64_t earliest = port.aborted.empty() ? kNever : port.aborted.front()->completeAt;
    for (Pipe& pipe : port.pipes) {
        if (!pipe.queue.empty()) {
            earliest = std::min(earliest, Due(port, *pipe.queue.front()));
        }
    }
    // An unchanged time leaves the kernel's interrupt as it is; kNever cancels it.
    if (earliest == port.interruptAt) {
        return;
    }
    port.interruptAt = earliest;
    if (earliest == kNever) {
        CurrentKernel().CancelInterrupt(&port.dpc);
    } else {
        CurrentKernel().ScheduleInterrupt(&port.dpc, earliest);
    }
}

// Failed transfers stay queued, marked served so Advance leaves them alone, and become due at
// `now`. Breaking the chain makes the next ASAP transfer start afresh.
void FailPipe(Pipe& pipe, USBD_STATUS result, NTSTATUS ioStatus, uint64_t now)
{
    for (Transfer* transfer : pipe.queue) {
        transfer->forced = true;
        transfer->served = true;
        transfer->result = result;
        transfer->ioStatus = ioStatus;
        transfer->completeAt = now;
    }
    pipe.chained = false;
}

// A negative interfaceNumber retires every pipe. Its transfers move to port.aborted for the DPC to
// complete, and the Pipe moves to port.retired by splice, so Transfer::pipe pointers to it stay
// valid.
void RetirePipes(Port& port, int interfaceNumber, USBD_STATUS result, NTSTATUS ioStatus, uint64_t now)
{
    for (auto it = port.pipes.begin(); it != port.pipes.end();) {
        // Taken before the splice, which moves `it` into the other list.
        auto next = std::next(it);
        if (interfaceNumber < 0 || it->interfaceNumber == interfaceNumber) {
            FailPipe(*it, result, ioStatus, now);
            port.aborted.insert(port.aborted.end(), it->queue.begin(), it->queue.end());
            it->queue.clear();
            it->retired = true;
            port.retired.splice(port.retired.end(), port.pipes, it);
        }
        it = next;
    }
    ArmInterrupt(port);
}

void PortDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* port = static_cast<Port*>(context);
    std::vector<Transfer*> finished;
    {
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        uint64_t now = CurrentKernel().Now();
        Advance(*port, now);
        // Aborted transfers complete in order until one whose cancel routine cannot be reclaimed;
        // that one is being cancelled, and CancelTransfer removes it from the list.
        while (!port->aborted.empty() && IoSetCancelRoutine(port->aborted.front()->irp, nullptr) != nullptr) {
            Transfer* transfer = port->aborted.front();
            port->aborted.pop_front();
            Finish(*port, *transfer);
            finished.push_back(transfer);
        }
        for (Pipe& pipe : port->pipes) {
            while (!pipe.queue.empty()) {
                Transfer* transfer = pipe.queue.front();
                // Completion follows queue order: a later transfer that is due waits behind an
                // earlier one that is not.
                if (transfer->completeAt > now) {
                    break;
                }
                if (IoSetCancelRoutine(transfer->irp, nullptr) == nullptr) {
                    break; // being cancelled: the cancel routine completes it
                }
                pipe.queue.pop_front();
                Finish(*port, *transfer);
                finished.push_back(transfer);
            }
        }
        // The interrupt that ran this DPC is spent, so interruptAt is cleared first; otherwise
        // ArmInterrupt could see an equal time and arm nothing.
        port->interruptAt = kNever;
        ArmInterrupt(*port);
    }
    // Requests complete after the kernel lock is released and each Transfer is deleted, so
    // completion routines may queue new transfers on this port.
    for (Transfer* transfer : finished) {
        PIRP irp = transfer->irp;
        bool isochronous = transfer->isochronous;
        delete transfer;
        if (isochronous) {
            IsoCompletionScope timed;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        } else {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
}

void CancelTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    // The cancel spin lock is dropped before the kernel lock is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port* port = static_cast<PdoExtension*>(device->DeviceExtension)->port;
    Transfer* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(CurrentKernel().Lock());
        auto matches = [irp](const Transfer* transfer) { return transfer->irp == irp; };
        for (Pipe& pipe : port->pipes) {
            auto it = std::find_if(pipe.queue.begin(), pipe.queue.end(), matches);
            if (it != pipe.queue.end()) {
                found = *it;
                pipe.queue.erase(it);
                if (pipe.queue.empty()) {
                    pipe.chained = false;
                }
                break;
            }
        }
        // Retired pipes have emptied their queues into port.aborted, so searching the live pipes
        // and the aborted list covers every queued transfer.
        auto it = std::find_if(port->aborted.begin(), port->aborted.end(), matches);
        if (found == nullptr && it != port->aborted.end()) {
            found = *it;
            port->aborted.erase(it);
        }
        ArmInterrupt(*port);
    }
    // Not found means the DPC already reclaimed the request and completes it itself.
    if (found == nullptr) {
        return;
    }
    // For an isochronous transfer only the header status is written; its packet descriptors are
    // left as they were.
    found->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    if (!found->isochronous) {
        // A cancelled bulk or interrupt transfer reports the bytes it moved before the cancel.
        found->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = found->served ? found->moved : 0;
    }
    delete found;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace Sim::Usb
