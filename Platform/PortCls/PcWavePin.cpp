// The WaveCyclic port's pins: the pin create (KSPIN_CONNECT and data format after the pin string,
// checked against the pin's descriptor and instance counts, then the miniport's NewStream with
// its DMA channel and service group), the KS state walk (STOP, ACQUIRE, PAUSE and RUN one step
// at a time), format changes, the position the port follows at notifications, and the close
// that stops and releases the stream.
#include "Platform/PortCls/PcPortWaveCyclic.h"

#include <cstring>

namespace Platform::PortCls {

namespace {

constexpr ULONG kFormatTag = 0x66576350; // "PcWf"
constexpr ULONG kPinStringChars = 38;    // KSSTRING_Pin without its terminator
constexpr ULONG kMaxFormat = 512;
// The interval the port asks the stream for (ms), as the audio engine's period.
constexpr ULONG kNotificationInterval = 10;

bool Matches(const GUID& range, const GUID& format)
{
    static const GUID kWildcard = {};
    return IsEqualGUIDAligned(range, kWildcard) || IsEqualGUIDAligned(range, format);
}

} // namespace

// Whether the format fits one of the pin's data ranges: the three GUIDs (a range's GUID_NULL
// matches any), and a wave format long enough to hold its WAVEFORMATEX. The values inside the
// wave format are the miniport's to check.
bool FormatFitsPin(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT* format)
{
    if (format->FormatSize < sizeof(KSDATAFORMAT)) {
        return false;
    }
    if (IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        return false;
    }
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const KSDATARANGE* range = pin.DataRanges[i];
        if (range != nullptr && Matches(range->MajorFormat, format->MajorFormat) &&
            Matches(range->SubFormat, format->SubFormat) && Matches(range->Specifier, format->Specifier)) {
            return true;
        }
    }
    return false;
}

// ---- Create --------------------------------------------------------------------------------

NTSTATUS PortWaveCyclic::ValidateConnect(const PCFILTER_DESCRIPTOR* descriptor, PFILE_OBJECT file,
                                         ULONG* pinId, PKSDATAFORMAT* format)
{
    const UNICODE_STRING& name = file->FileName;
    static const WCHAR kPin[] = KSSTRING_Pin;
    ULONG chars = name.Length / sizeof(WCHAR);
    if (chars < kPinStringChars + 1 || name.Buffer[kPinStringChars] != L'\\') {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    for (ULONG i = 0; i < kPinStringChars; ++i) {
        if (RtlUpcaseUnicodeChar(name.Buffer[i]) != RtlUpcaseUnicodeChar(kPin[i])) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    // The request follows the string; it need not be aligned, so it is copied out.
    auto bytes = reinterpret_cast<const UCHAR*>(name.Buffer + kPinStringChars + 1);
    ULONG length = name.Length - (kPinStringChars + 1) * sizeof(WCHAR);
    KSPIN_CONNECT connect;
    KSDATAFORMAT header;
    if (length < sizeof(connect) + sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&connect, bytes, sizeof(connect));
    std::memcpy(&header, bytes + sizeof(connect), sizeof(header));
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > kMaxFormat ||
        header.FormatSize > length - sizeof(connect)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (connect.PinId >= descriptor->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR& pin = descriptor->Pins[connect.PinId].KsPinDescriptor;
    if (pin.Communication != KSPIN_COMMUNICATION_SINK && pin.Communication != KSPIN_COMMUNICATION_BOTH) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!IsEqualGUIDAligned(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUIDAligned(connect.Medium.Set, KSMEDIUMSETID_Standard) ||
        connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE) {
        return STATUS_NO_MATCH;
    }
    auto copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, kMaxFormat, kFormatTag));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(copy, kMaxFormat);
    std::memcpy(copy, bytes + sizeof(connect), header.FormatSize);
    if (!FormatFitsPin(pin, copy)) {
        ExFreePoolWithTag(copy, kFormatTag);
        return STATUS_NO_MATCH;
    }
    *pinId = connect.PinId;
    *format = copy;
    return STATUS_SUCCESS;
}

NTSTATUS PortWaveCyclic::CreatePin(PIRP irp, PFILE_OBJECT file, SubdeviceFile* filterFile)
{
    // The miniport is held for the create: an unregistration may let it go meanwhile.
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    PMINIPORTWAVECYCLIC miniport = miniport_;
    const PCFILTER_DESCRIPTOR* filterDescriptor = descriptor_;
    if (miniport != nullptr) {
        miniport->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
    if (miniport == nullptr) {
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    auto filter = static_cast<WaveFilter*>(filterFile->object);
    ULONG pinId = 0;
    PKSDATAFORMAT format = nullptr;
    NTSTATUS status = ValidateConnect(filterDescriptor, file, &pinId, &format);
    const PCPIN_DESCRIPTOR* descriptor = NT_SUCCESS(status) ? &filterDescriptor->Pins[pinId] : nullptr;
    auto pin = NT_SUCCESS(status) ? NewInPool<WavePin>(kPinTag) : nullptr;
    auto context = NT_SUCCESS(status) ? NewInPool<SubdeviceFile>(kFileTag) : nullptr;
    if (NT_SUCCESS(status) && (pin == nullptr || context == nullptr)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The instance is counted while the stream is made, so two creates cannot both pass.
        KeAcquireSpinLock(&lock_, &irql);
        if (filter->instances[pinId] >= descriptor->MaxFilterInstanceCount ||
            globalInstances_[pinId] >= descriptor->MaxGlobalInstanceCount) {
            status = STATUS_DEVICE_BUSY;
        } else {
            filter->instances[pinId]++;
            globalInstances_[pinId]++;
        }
        KeReleaseSpinLock(&lock_, irql);
    }
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    bool capture = descriptor != nullptr && descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    bool counted = NT_SUCCESS(status);
    if (NT_SUCCESS(status)) {
        status = miniport->NewStream(&stream, nullptr, NonPagedPoolNx, pinId, capture, format, &dma, &group);
    }
    if (NT_SUCCESS(status) &&
        (stream == nullptr || dma == nullptr || dma->SystemAddress() == nullptr || dma->BufferSize() == 0)) {
        // A stream must lend the port a buffer to move the data through.
        status = STATUS_UNSUCCESSFUL;
        if (group != nullptr) {
            group->Release();
        }
        if (dma != nullptr) {
            dma->Release();
        }
        if (stream != nullptr) {
            stream->Release();
        }
    }
    miniport->Release();
    if (!NT_SUCCESS(status)) {
        if (counted) {
            KeAcquireSpinLock(&lock_, &irql);
            filter->instances[pinId]--;
            globalInstances_[pinId]--;
            KeReleaseSpinLock(&lock_, irql);
        }
        if (format != nullptr) {
            ExFreePoolWithTag(format, kFormatTag);
        }
        if (pin != nullptr) {
            ExFreePoolWithTag(pin, kPinTag);
        }
        if (context != nullptr) {
            ExFreePoolWithTag(context, kFileTag);
        }
        return Complete(irp, status);
    }
    pin->port = this;
    pin->filter = filter;
    InterlockedIncrement(&filter->references);
    pin->pinId = pinId;
    pin->capture = capture;
    pin->stream = stream;
    pin->dma = dma;
    pin->group = group;
    pin->format = format;
    pin->state = KSSTATE_STOP;
    KeInitializeEvent(&pin->stateLock, SynchronizationEvent, TRUE);
    pin->interval = stream->SetNotificationFreq(kNotificationInterval, &pin->framing);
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
    AddRef();
    file->FsContext = context;
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

void PortWaveCyclic::ClosePin(WavePin* pin)
{
    SetPinState(pin, KSSTATE_STOP);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    RemoveEntryList(&pin->link);
    pin->filter->instances[pin->pinId]--;
    globalInstances_[pin->pinId]--;
    KeReleaseSpinLock(&lock_, irql);
    if (pin->group != nullptr) {
        LeaveGroup(pin->group);
        pin->group->Release();
    }
    pin->dma->Release();
    // Last: the stream's release may unregister this very filter (ReleaseChildren); the port
    // stays alive through the closing file's reference.
    pin->stream->Release();
    ExFreePoolWithTag(pin->format, kFormatTag);
    ReleaseFilter(pin->filter);
}

// ---- State, format and position -------------------------------------------------------------

NTSTATUS PortWaveCyclic::SetPinState(WavePin* pin, KSSTATE target)
{
    // One walk at a time per pin: its requests may come from several threads.
    KeWaitForSingleObject(&pin->stateLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    while (pin->state != target) {
        KSSTATE next = KSSTATE(pin->state < target ? pin->state + 1 : pin->state - 1);
        status = pin->stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            break; // the pin stays in the last state its stream took
        }
        ULONG offset = 0;
        if (next == KSSTATE_RUN) {
            pin->stream->GetPosition(&offset);
        }
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        if (pin->state == KSSTATE_STOP) {
            pin->bytesMoved = 0;
            pin->notifications = 0;
        }
        if (next == KSSTATE_RUN) {
            pin->lastOffset = offset;
        } else if (pin->state == KSSTATE_RUN) {
            FollowPosition(pin); // what the device moved up to the pause counts
        }
        pin->state = next;
        KeReleaseSpinLock(&lock_, irql);
    }
    KeSetEvent(&pin->stateLock, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS PortWaveCyclic::SetPinFormat(WavePin* pin, const KSDATAFORMAT* format)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    PPCFILTER_DESCRIPTOR descriptor = descriptor_;
    bool fits = descriptor != nullptr && FormatFitsPin(descriptor->Pins[pin->pinId].KsPinDescriptor, format);
    KeReleaseSpinLock(&lock_, irql);
    if (format->FormatSize > kMaxFormat) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!fits) {
        return STATUS_NO_MATCH;
    }
    auto copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, kMaxFormat, kFormatTag));
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(copy, kMaxFormat);
    std::memcpy(copy, format, format->FormatSize);
    KeWaitForSingleObject(&pin->stateLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = pin->stream->SetFormat(copy);
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&lock_, &irql);
        std::swap(pin->format, copy);
        pin->lastOffset = 0;
        KeReleaseSpinLock(&lock_, irql);
        // The new format's framing.
        pin->interval = pin->stream->SetNotificationFreq(kNotificationInterval, &pin->framing);
    }
    KeSetEvent(&pin->stateLock, IO_NO_INCREMENT, FALSE);
    ExFreePoolWithTag(copy, kFormatTag);
    return status;
}

void PortWaveCyclic::FollowPosition(WavePin* pin)
{
    // The port's lock is held (DISPATCH_LEVEL): GetPosition and BufferSize may be called there.
    ULONG size = pin->dma->BufferSize();
    ULONG offset = 0;
    if (size == 0 || !NT_SUCCESS(pin->stream->GetPosition(&offset))) {
        return;
    }
    offset %= size;
    ULONG last = pin->lastOffset % size;
    pin->bytesMoved += offset >= last ? offset - last : size - last + offset;
    pin->lastOffset = offset;
}

} // namespace Platform::PortCls
