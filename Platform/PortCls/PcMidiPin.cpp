// The MIDI port's pins: the pin create (KSPIN_CONNECT and data format after the pin string),
// the connection state property (the stream walks STOP, ACQUIRE, PAUSE and RUN one step at a
// time), the stream requests with their KSMUSICFORMAT events (render written at their due times,
// capture read on service with time stamps), and the close that stops and releases the stream.
#include "Platform/PortCls/PcPortMidi.h"

#include <algorithm>
#include <cstring>

namespace Platform::PortCls {

namespace {

constexpr ULONG kRequestTag = 0x71526350;  // "PcRq"
constexpr ULONG kPinStringChars = 38;      // KSSTRING_Pin without its terminator
constexpr LONGLONG kRetryInterval = 10000; // 1 ms: a full output is tried again after this
// Largest data format accepted at create, and the fixed size of the zero-filled copy handed to
// NewStream.
constexpr ULONG kMaxFormat = 128;

// Interrupt time in 100 ns units, so 10000 units make one millisecond in the event time arithmetic
// below.
ULONGLONG Now()
{
    return KeQueryInterruptTimePrecise(nullptr);
}

// Event data is padded to four bytes: 5 gives 8, 8 stays 8, 0 stays 0.
ULONG RoundUp4(ULONG value)
{
    return (value + 3) & ~3UL;
}

// PinStream stores the record here; FinishRequest clears it, which lets CancelStreamRequest tell a
// finished request from a waiting one.
StreamRequest* RequestOf(PIRP irp)
{
    return static_cast<StreamRequest*>(irp->Tail.Overlay.DriverContext[0]);
}

// Writes the request's results into the caller's header, frees the request's record and puts
// the IRP on the list to complete; an IRP whose cancel routine has been taken by a cancel is
// left for that routine to complete. Called under the port's lock.
void FinishRequest(PIRP irp, bool capture, NTSTATUS status, LIST_ENTRY* done, ULONGLONG runTime)
{
    StreamRequest* request = RequestOf(irp);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    // A NULL from IoSetCancelRoutine means a cancel has already taken the routine; that IRP is not
    // queued for completion, because the cancel routine completes it.
    bool cancelling = request->cancellable && IoSetCancelRoutine(irp, nullptr) == nullptr;
    if (capture) {
        request->header->DataUsed = request->used;
        if (request->used != 0) {
            // The time is the first event's time relative to the start of the run; a ratio of 1/1
            // leaves it in 100 ns units.
            request->header->PresentationTime.Time = LONGLONG(request->firstEventTime - runTime);
            request->header->PresentationTime.Numerator = 1;
            request->header->PresentationTime.Denominator = 1;
            request->header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
        }
    }
    // Cleared before the free, so a cancel routine that runs later sees NULL and does not finish
    // the request again.
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    ExFreePoolWithTag(request, kRequestTag);
    irp->IoStatus.Status = status;
    // On success only the stream header counts as returned to the caller.
    irp->IoStatus.Information = NT_SUCCESS(status) ? sizeof(KSSTREAM_HEADER) : 0;
    if (!cancelling) {
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    }
}

bool SameGuid(const GUID& a, const GUID& b)
{
    return IsEqualGUIDAligned(a, b);
}

} // namespace

// ---- Create --------------------------------------------------------------------------------

NTSTATUS PortMidi::ValidateConnect(PFILE_OBJECT file, ULONG* pinId, PKSDATAFORMAT* format)
{
    // The create's file name is the pin string, a backslash, then a KSPIN_CONNECT and a data
    // format as raw bytes.
    const UNICODE_STRING& name = file->FileName;
    static const WCHAR kPin[] = KSSTRING_Pin;
    ULONG chars = name.Length / sizeof(WCHAR);
    // At least 38 characters plus the backslash must be present, and the character at index 38
    // must be that backslash.
    if (chars < kPinStringChars + 1 || name.Buffer[kPinStringChars] != L'\\') {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    for (ULONG i = 0; i < kPinStringChars; ++i) {
        // The pin string is compared without regard to case.
        if (RtlUpcaseUnicodeChar(name.Buffer[i]) != RtlUpcaseUnicodeChar(kPin[i])) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    // The request follows the string; it need not be aligned, so it is copied out.
    auto bytes = reinterpret_cast<const UCHAR*>(name.Buffer + kPinStringChars + 1);
    // The byte count left after the 39 characters, which is where the connect request and data
    // format lie.
    ULONG length = name.Length - (kPinStringChars + 1) * sizeof(WCHAR);
    KSPIN_CONNECT connect;
    KSDATAFORMAT header;
    if (length < sizeof(connect) + sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&connect, bytes, sizeof(connect));
    std::memcpy(&header, bytes + sizeof(connect), sizeof(header));
    // FormatSize must cover a KSDATAFORMAT, stay within kMaxFormat and lie entirely in the bytes
    // after the KSPIN_CONNECT, so the later copy reads only what the name holds.
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > kMaxFormat ||
        header.FormatSize > length - sizeof(connect)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (connect.PinId >= descriptor_->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& pin = descriptor_->Pins[connect.PinId].KsPinDescriptor;
    // Only pins whose communication is sink or both may be connected to from here.
    if (pin.Communication != KSPIN_COMMUNICATION_SINK && pin.Communication != KSPIN_COMMUNICATION_BOTH) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!SameGuid(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !SameGuid(connect.Medium.Set, KSMEDIUMSETID_Standard) ||
        connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE) {
        return STATUS_NO_MATCH;
    }
    bool matched = false;
    // The first range whose major format, subformat and specifier GUIDs all equal the request's
    // matches; nothing else in the range is compared.
    for (ULONG i = 0; i < pin.DataRangesCount && !matched; ++i) {
        const KSDATARANGE* range = pin.DataRanges[i];
        matched = SameGuid(range->MajorFormat, header.MajorFormat) &&
                  SameGuid(range->SubFormat, header.SubFormat) &&
                  SameGuid(range->Specifier, header.Specifier);
    }
    if (!matched) {
        return STATUS_NO_MATCH;
    }
    // The copy is always kMaxFormat bytes, zeroed beyond FormatSize; the caller frees it with
    // kRequestTag.
    auto copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, kMaxFormat, kRequestTag));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(copy, kMaxFormat);
    std::memcpy(copy, bytes + sizeof(connect), header.FormatSize);
    *pinId = connect.PinId;
    *format = copy;
    return STATUS_SUCCESS;
}

NTSTATUS PortMidi::CreatePin(PIRP irp, PFILE_OBJECT file, SubdeviceFile* filter)
{
    (void)filter;
    // A port whose children_ is false refuses every pin create.
    if (!children_) {
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    ULONG pinId = 0;
    PKSDATAFORMAT format = nullptr;
    NTSTATUS status = ValidateConnect(file, &pinId, &format);
    if (!NT_SUCCESS(status)) {
        return Complete(irp, status);
    }
    const PCPIN_DESCRIPTOR& descriptor = descriptor_->Pins[pinId];
    auto pin = NewInPool<MidiPin>(kPinTag);
    auto context = NewInPool<SubdeviceFile>(kFileTag);
    if (pin == nullptr || context == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&lock_, &irql);
        // Both instance limits are checked under the lock, and the increment reserves the slot
        // before NewStream, so concurrent creates cannot pass the limits together.
        ULONG open = pinInstances_[pinId];
        if (open >= descriptor.MaxFilterInstanceCount || open >= descriptor.MaxGlobalInstanceCount) {
            status = STATUS_DEVICE_BUSY;
        } else {
            pinInstances_[pinId]++; // held while the stream is made
        }
        KeReleaseSpinLock(&lock_, irql);
    }
    PMINIPORTMIDISTREAM stream = nullptr;
    PSERVICEGROUP group = nullptr;
    bool capture = descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    if (NT_SUCCESS(status)) {
        // On failure the reserved slot is given back and any service group the call returned is
        // released.
        status = miniport_->NewStream(&stream, nullptr, NonPagedPoolNx, pinId, capture, format, &group);
        if (!NT_SUCCESS(status)) {
            KeAcquireSpinLock(&lock_, &irql);
            pinInstances_[pinId]--;
            KeReleaseSpinLock(&lock_, irql);
            if (group != nullptr) {
                group->Release();
            }
        }
    }
    // The format copy is freed here on every path past validation, success included.
    ExFreePoolWithTag(format, kRequestTag);
    if (!NT_SUCCESS(status)) {
        if (pin != nullptr) {
            ExFreePoolWithTag(pin, kPinTag);
        }
        if (context != nullptr) {
            ExFreePoolWithTag(context, kFileTag);
        }
        return Complete(irp, status);
    }
    pin->port = this;
    pin->pinId = pinId;
    pin->capture = capture;
    pin->stream = stream;
    pin->group = group;
    // A new pin starts stopped. stateLock is an auto-reset event created signalled, so it admits
    // one SetPinState at a time.
    pin->state = KSSTATE_STOP;
    InitializeListHead(&pin->requests);
    KeInitializeTimer(&pin->timer);
    KeInitializeDpc(&pin->timerDpc, RenderTimer, pin);
    KeInitializeEvent(&pin->stateLock, SynchronizationEvent, TRUE);
    if (group != nullptr) {
        JoinGroup(group);
    }
    KeAcquireSpinLock(&lock_, &irql);
    InsertTailList(&pins_, &pin->link);
    KeReleaseSpinLock(&lock_, irql);
    context->signature = kFileSignature;
    context->kind = kPinFile;
    context->port = this;
    context->object = pin;
    // Each pin file holds a reference on the port.
    AddRef();
    file->FsContext = context;
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

// ---- State ---------------------------------------------------------------------------------

void PortMidi::SetPinState(MidiPin* pin, KSSTATE target)
{
    // One walk at a time per pin: its requests may come from several threads.
    KeWaitForSingleObject(&pin->stateLock, Executive, KernelMode, FALSE, nullptr);
    LIST_ENTRY done;
    InitializeListHead(&done);
    // Steps one state at a time in KSSTATE order: STOP to RUN calls SetState with ACQUIRE, PAUSE
    // and RUN in turn, and RUN to STOP with PAUSE, ACQUIRE and STOP.
    while (pin->state != target) {
        KSSTATE next = KSSTATE(pin->state < target ? pin->state + 1 : pin->state - 1);
        // The miniport is called outside the spin lock; the pin's state changes only after it,
        // under the lock.
        pin->stream->SetState(next);
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        KSSTATE previous = pin->state;
        pin->state = next;
        if (next == KSSTATE_RUN) {
            // Each entry to RUN restarts the clock, so capture times and render deltas count from
            // this moment.
            pin->runTime = Now();
            pin->lastEventTime = pin->runTime;
            if (!pin->capture) {
                PumpRender(pin, &done);
            }
        } else if (previous == KSSTATE_RUN) {
            // Leaving RUN cancels the render timer; a DPC already queued finds the pin no longer
            // running and returns.
            KeCancelTimer(&pin->timer);
        }
        if (next == KSSTATE_STOP) {
            // Stopping gives back every request waiting on the pin.
            while (!IsListEmpty(&pin->requests)) {
                PIRP irp = CONTAINING_RECORD(pin->requests.Flink, IRP, Tail.Overlay.ListEntry);
                // A capture request that holds data completes successfully; every other waiting
                // request is cancelled.
                bool filled = pin->capture && RequestOf(irp)->used != 0;
                FinishRequest(irp, pin->capture, filled ? STATUS_SUCCESS : STATUS_CANCELLED, &done,
                              pin->runTime);
            }
            // The next render request starts at its first event.
            pin->eventOffset = 0;
            pin->eventWritten = 0;
        }
        KeReleaseSpinLock(&lock_, irql);
    }
    // Completion happens outside the spin lock, from the list gathered under it.
    CompleteRequests(&done);
    if (pin->state == KSSTATE_RUN && pin->capture && pin->group != nullptr) {
        // Data that came while the pin did not run is read now.
        pin->group->RequestService();
    }
    // Lets the next waiting SetPinState go ahead.
    KeSetEvent(&pin->stateLock, IO_NO_INCREMENT, FALSE);
}

// Serves only the connection state property. Input and output are the caller's raw buffers, probed
// for user-mode callers and read only inside __try.
NTSTATUS PortMidi::PinProperty(PIRP irp, MidiPin* pin)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID output = irp->UserBuffer;
    if (inputLength < sizeof(KSPROPERTY)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    KSPROPERTY property;
    ULONG value = KSSTATE_STOP; // read as a number: the caller's value may be no KSSTATE
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        if (irp->RequestorMode != KernelMode) {
            ProbeForRead(input, inputLength, 1);
            if (outputLength != 0) {
                ProbeForWrite(output, outputLength, 1);
            }
        }
        std::memcpy(&property, input, sizeof(property));
        // For a set, the value comes from the output buffer; a short buffer leaves it STOP, but
        // the length check below rejects that request anyway.
        if ((property.Flags & KSPROPERTY_TYPE_SET) && outputLength >= sizeof(value)) {
            std::memcpy(&value, output, sizeof(value));
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        return Complete(irp, status);
    }
    if (!SameGuid(property.Set, KSPROPSETID_Connection) || property.Id != KSPROPERTY_CONNECTION_STATE) {
        return Complete(irp, STATUS_NOT_FOUND);
    }
    // A size query with no output buffer gets STATUS_BUFFER_OVERFLOW and a short buffer gets
    // STATUS_BUFFER_TOO_SMALL; both report the needed size in Information.
    if (outputLength < sizeof(KSSTATE)) {
        irp->IoStatus.Information = sizeof(KSSTATE);
        return Complete(irp, outputLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL);
    }
    // A request carrying both the get and the set flag is treated as a get.
    if (property.Flags & KSPROPERTY_TYPE_GET) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        KSSTATE state = pin->state;
        KeReleaseSpinLock(&lock_, irql);
        __try {
            std::memcpy(output, &state, sizeof(state));
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            return Complete(irp, GetExceptionCode());
        }
        irp->IoStatus.Information = sizeof(KSSTATE);
        return Complete(irp, STATUS_SUCCESS);
    }
    if (!(property.Flags & KSPROPERTY_TYPE_SET)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    // Read as a number, any value above RUN is rejected before it becomes a KSSTATE.
    if (value > ULONG(KSSTATE_RUN)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    // May block on stateLock while another state walk on this pin runs, and on the miniport's
    // SetState.
    SetPinState(pin, KSSTATE(value));
    return Complete(irp, STATUS_SUCCESS);
}

// ---- Stream requests ----------------------------------------------------------------------

NTSTATUS PortMidi::PinStream(PIRP irp, MidiPin* pin, bool write)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Writes go only to render pins and reads only to capture pins.
    if (write == (pin->capture != 0)) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KSSTREAM_HEADER)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    // The header and the data are locked and mapped while the caller's context is current: the
    // pin reaches them later from DPCs.
    auto request = static_cast<StreamRequest*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamRequest), kRequestTag));
    if (request == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(request, sizeof(*request));
    NTSTATUS status = STATUS_SUCCESS;
    PMDL headerMdl = IoAllocateMdl(irp->UserBuffer, sizeof(KSSTREAM_HEADER), FALSE, FALSE, irp);
    __try {
        if (headerMdl == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            MmProbeAndLockPages(headerMdl, irp->RequestorMode, IoWriteAccess);
            request->header =
                static_cast<PKSSTREAM_HEADER>(MmGetSystemAddressForMdlSafe(headerMdl, NormalPagePriority));
        }
        if (NT_SUCCESS(status) && request->header == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status) && request->header->Size < sizeof(KSSTREAM_HEADER)) {
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            // A render request's length is the data to play; a capture request's length is the
            // room it offers.
            request->length = write ? request->header->DataUsed : request->header->FrameExtent;
            PVOID data = request->header->Data;
            // A capture buffer must hold at least one event header and four data bytes.
            if (!write && request->length < sizeof(KSMUSICFORMAT) + sizeof(ULONG)) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else if (request->length != 0) {
                // Both MDLs are chained to the IRP, the data one as a secondary buffer, so they
                // stay with the IRP until it completes.
                PMDL dataMdl = IoAllocateMdl(data, request->length, TRUE, FALSE, irp);
                if (dataMdl == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    MmProbeAndLockPages(dataMdl, irp->RequestorMode, write ? IoReadAccess : IoWriteAccess);
                    request->data =
                        static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(dataMdl, NormalPagePriority));
                    if (request->data == nullptr) {
                        status = STATUS_INSUFFICIENT_RESOURCES;
                    }
                }
            }
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(request, kRequestTag);
        return Complete(irp, status);
    }
    if (!write) {
        // A capture request finished with no data reports zero bytes.
        request->header->DataUsed = 0;
    }
    // Stored before the IRP is queued, so the timer DPC, services and the cancel routine all find
    // the record.
    irp->Tail.Overlay.DriverContext[0] = request;
    // Marked pending before it becomes reachable by others; from here the function returns
    // STATUS_PENDING even when the request is finished at once.
    IoMarkIrpPending(irp);
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    InsertTailList(&pin->requests, &irp->Tail.Overlay.ListEntry);
    // The caller may give up on a waiting request (its thread ends, CancelIo).
    IoSetCancelRoutine(irp, CancelStreamRequest);
    request->cancellable = TRUE;
    // If the IRP was cancelled before the routine was set and the routine is taken back here, the
    // request is finished here. If the routine is already gone, the cancel routine owns the IRP
    // and finishes it.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        request->cancellable = FALSE;
        FinishRequest(irp, !write, STATUS_CANCELLED, &done, pin->runTime);
    } else if (pin->state == KSSTATE_STOP) {
        // A stopped pin takes no request (a stop gives back every waiting one).
        FinishRequest(irp, !write, STATUS_INVALID_DEVICE_STATE, &done, pin->runTime);
    } else if (write && request->length == 0) {
        FinishRequest(irp, false, STATUS_SUCCESS, &done, pin->runTime);
    } else if (write) {
        // Being first on the list means no earlier render request is in progress.
        if (pin->requests.Flink == &irp->Tail.Overlay.ListEntry) {
            // An idle output: the first event's delta counts from now.
            pin->lastEventTime = std::max(pin->lastEventTime, Now());
        }
        PumpRender(pin, &done);
    }
    KeReleaseSpinLock(&lock_, irql);
    CompleteRequests(&done);
    // Asked outside the lock, so a service pass can fill the request just queued.
    if (!write && pin->group != nullptr) {
        pin->group->RequestService();
    }
    return STATUS_PENDING;
}

// Plays the front render request's events in order, at their due times, under lock_. eventOffset
// and eventWritten keep the position within that request across calls, timers and partial writes.
void PortMidi::PumpRender(MidiPin* pin, LIST_ENTRY* done)
{
    if (pin->state != KSSTATE_RUN) {
        return;
    }
    ULONGLONG now = Now();
    while (!IsListEmpty(&pin->requests)) {
        PIRP irp = CONTAINING_RECORD(pin->requests.Flink, IRP, Tail.Overlay.ListEntry);
        StreamRequest* request = RequestOf(irp);
        // The request is done when no whole event header remains: with length 20 and offset 16, 16
        // + 8 > 20 finishes it.
        if (pin->eventOffset + sizeof(KSMUSICFORMAT) > request->length) {
            FinishRequest(irp, false, STATUS_SUCCESS, done, pin->runTime);
            pin->eventOffset = 0;
            pin->eventWritten = 0;
            continue;
        }
        KSMUSICFORMAT event;
        std::memcpy(&event, request->data + pin->eventOffset, sizeof(event));
        ULONG available = request->length - pin->eventOffset - sizeof(event);
        // ByteCount is clipped to the bytes actually present after the header.
        ULONG count = std::min(event.ByteCount, available);
        if (pin->eventWritten == 0) {
            // Due time is the previous event's time plus the delta: a 5 ms delta is 50000 units
            // later. A negative timer value is a relative wait of the remaining time.
            ULONGLONG due = pin->lastEventTime + ULONGLONG(event.TimeDeltaMs) * 10000;
            if (due > now) {
                LARGE_INTEGER wait;
                wait.QuadPart = -LONGLONG(due - now);
                KeSetTimer(&pin->timer, wait, &pin->timerDpc);
                return;
            }
            // Advancing to the due time rather than to now keeps a late event from shifting all
            // later ones.
            pin->lastEventTime = due;
        }
        // A nonzero eventWritten marks an event already past due, so a resumed partial write does
        // not wait again.
        while (pin->eventWritten < count) {
            ULONG written = 0;
            PUCHAR bytes = request->data + pin->eventOffset + sizeof(event) + pin->eventWritten;
            pin->stream->Write(bytes, count - pin->eventWritten, &written);
            if (written == 0) {
                // The miniport's output is full: try again shortly.
                LARGE_INTEGER wait;
                wait.QuadPart = -kRetryInterval;
                KeSetTimer(&pin->timer, wait, &pin->timerDpc);
                return;
            }
            pin->eventWritten += written;
        }
        // An event with no bytes still counts, so that the next delta is from its time.
        pin->eventWritten = 0;
        // Skips the header and the padded data: an event of 5 bytes advances 8 + 8 = 16 bytes.
        pin->eventOffset += sizeof(event) + RoundUp4(count);
    }
}

// Timer DPC: it runs at dispatch level, so the lock is taken with the DPC-level calls and
// completion follows after the lock is released.
void PortMidi::RenderTimer(PKDPC, PVOID context, PVOID, PVOID)
{
    auto pin = static_cast<MidiPin*>(context);
    PortMidi* port = pin->port;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KeAcquireSpinLockAtDpcLevel(&port->lock_);
    port->PumpRender(pin, &done);
    KeReleaseSpinLockFromDpcLevel(&port->lock_);
    CompleteRequests(&done);
}

// Fills the front capture request with what the stream has, one event per request, under the lock;
// requests keep finishing until a read leaves room unused.
void PortMidi::ServeCapture(MidiPin* pin, LIST_ENTRY* done)
{
    if (pin->state != KSSTATE_RUN) {
        return;
    }
    // Each request takes one event: what the stream gives until it answers 0 bytes or the
    // request is full. Without a request the bytes wait in the miniport.
    while (!IsListEmpty(&pin->requests)) {
        PIRP irp = CONTAINING_RECORD(pin->requests.Flink, IRP, Tail.Overlay.ListEntry);
        StreamRequest* request = RequestOf(irp);
        // Room is what stays after the bytes already used and one new event header.
        ULONG room = request->length - request->used - sizeof(KSMUSICFORMAT);
        PUCHAR bytes = request->data + request->used + sizeof(KSMUSICFORMAT);
        ULONG total = 0;
        while (total < room) {
            ULONG read = 0;
            // Reading stops at a failure or at a read of zero bytes.
            if (!NT_SUCCESS(pin->stream->Read(bytes + total, room - total, &read)) || read == 0) {
                break;
            }
            // The min keeps the total within the room even if a read reports more than was asked.
            total += std::min(read, room - total);
        }
        // With nothing read the request stays queued for the next service.
        if (total == 0) {
            return;
        }
        ULONGLONG now = Now();
        KSMUSICFORMAT event;
        // The first event in a request has delta 0; a later one counts whole milliseconds since
        // the previous event.
        event.TimeDeltaMs = request->used == 0 ? 0 : ULONG((now - request->lastEventTime) / 10000);
        event.ByteCount = total;
        if (request->used == 0) {
            request->firstEventTime = now;
        }
        request->lastEventTime = now;
        std::memcpy(request->data + request->used, &event, sizeof(event));
        // Capped at the length: 5 bytes read add 8 + 8 = 16 to used.
        request->used = std::min(request->length, request->used + ULONG(sizeof(event)) + RoundUp4(total));
        FinishRequest(irp, true, STATUS_SUCCESS, done, pin->runTime);
        // A short read means the stream is drained for now; a full request goes on to the next
        // one.
        if (total < room) {
            return;
        }
    }
}

// A waiting request given up by its caller: a capture request keeps what it was filled with, a
// render request ends where it stands (the next one starts at its first event).
void PortMidi::CancelStreamRequest(PDEVICE_OBJECT, PIRP irp)
{
    // The cancel spin lock is dropped at once; the port's lock guards the request list.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto file = static_cast<SubdeviceFile*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    auto pin = static_cast<MidiPin*>(file->object);
    PortMidi* port = pin->port;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&port->lock_, &irql);
    StreamRequest* request = RequestOf(irp);
    // Still waiting: finished here; otherwise it was finished already and left to this routine.
    if (request != nullptr) {
        // Cancelling the render request in progress resets the position, so the next request
        // starts at its first event.
        if (!pin->capture && pin->requests.Flink == &irp->Tail.Overlay.ListEntry) {
            pin->eventOffset = 0;
            pin->eventWritten = 0;
        }
        bool filled = pin->capture && request->used != 0;
        FinishRequest(irp, pin->capture, filled ? STATUS_SUCCESS : STATUS_CANCELLED, &done, pin->runTime);
        if (!pin->capture) {
            port->PumpRender(pin, &done);
        }
    }
    // Queued here on both paths: FinishRequest leaves a cancelled IRP off the list because this
    // routine owns it.
    InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&port->lock_, irql);
    // The pin may go once its last request is complete: nothing of it is touched from here.
    CompleteRequests(&done);
}

// ---- Close ---------------------------------------------------------------------------------

void PortMidi::ClosePin(MidiPin* pin)
{
    // The stream goes down in order; then no service or timer may reach the pin again before
    // the stream is let go.
    SetPinState(pin, KSSTATE_STOP);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // The pin leaves the port's list and gives back its instance slot under the lock.
    RemoveEntryList(&pin->link);
    pinInstances_[pin->pinId]--;
    KeReleaseSpinLock(&lock_, irql);
    KeCancelTimer(&pin->timer);
    // After the timer is cancelled, flushing queued DPCs ensures RenderTimer has finished with the
    // pin before the stream is released.
    KeFlushQueuedDpcs();
    pin->stream->Release();
    pin->stream = nullptr;
    if (pin->group != nullptr) {
        pin->group->Release();
        pin->group = nullptr;
    }
}

} // namespace Platform::PortCls
