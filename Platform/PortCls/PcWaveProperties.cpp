// The WaveCyclic port's properties. A request first goes to the miniport's automation table (the
// filter's, or the pin's for a pin file or a pin property of the filter) when an item names its
// set and id, with a PCPROPERTY_REQUEST; otherwise the port answers itself: the filter's pin
// properties (counts, instances, data flow, communication, category, data ranges, data
// intersection, physical connection) and a pin's connection state, data format and audio
// position. The caller's buffers are copied in before and out after, as port class does.
#include "Platform/PortCls/PcPortWaveCyclic.h"

#include <cstring>
#include <string>

namespace Platform::PortCls {

bool FormatFitsPin(const KSPIN_DESCRIPTOR& pin, const KSDATAFORMAT* format);

namespace {

constexpr ULONG kPropertyTag = 0x72506350; // "PcPr"
constexpr ULONG kMaxInput = 4096;
constexpr ULONG kMaxOutput = 65536;
constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Rounds up to the next multiple of 8, so each range in a KSMULTIPLE_ITEM list starts on an 8-byte
// boundary. For example, 9 becomes 16, while 8 and 0 stay as they are.
ULONG Align8(ULONG value)
{
    return (value + 7) & ~7UL;
}

// A GUID_NULL on either side matches anything. This differs from the pin-create check, where only
// the range side is a wildcard.
bool Matches(const GUID& a, const GUID& b)
{
    static const GUID kWildcard = {};
    return IsEqualGUIDAligned(a, kWildcard) || IsEqualGUIDAligned(b, kWildcard) || IsEqualGUIDAligned(a, b);
}

// Steps through the table by PropertyItemSize rather than sizeof(PCPROPERTY_ITEM), so items of a
// larger size are still walked in step. The first item whose set and id match wins, and items with
// no set are skipped.
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property)
{
    if (table == nullptr || table->Properties == nullptr ||
        table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) {
        return nullptr;
    }
    auto item = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i, item += table->PropertyItemSize) {
        auto candidate = reinterpret_cast<const PCPROPERTY_ITEM*>(item);
        if (candidate->Set != nullptr && IsEqualGUIDAligned(*candidate->Set, property.Set) &&
            candidate->Id == property.Id) {
            return candidate;
        }
    }
    return nullptr;
}

// The port's own intersection of a client's audio range with the pin's: a WAVEFORMATEX format
// at the highest channels, bits and rate both allow.
NTSTATUS DefaultIntersection(const KSDATARANGE* client, const KSDATARANGE* own, ULONG bufferLength,
                             PVOID result, ULONG* resultLength)
{
    if (!IsEqualGUIDAligned(own->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        // Any other range: its header is the format.
        *resultLength = sizeof(KSDATAFORMAT);
        // An empty buffer is a size query. The needed size is already in resultLength, and
        // STATUS_BUFFER_OVERFLOW returns it to the caller.
        if (bufferLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (bufferLength < sizeof(KSDATAFORMAT)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(result, own, sizeof(KSDATAFORMAT));
        static_cast<PKSDATAFORMAT>(result)->FormatSize = sizeof(KSDATAFORMAT);
        return STATUS_SUCCESS;
    }
    // Both ranges must be at least KSDATARANGE_AUDIO long before their audio fields are read.
    if (client->FormatSize < sizeof(KSDATARANGE_AUDIO) || own->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    auto a = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
    auto b = reinterpret_cast<const KSDATARANGE_AUDIO*>(own);
    // Only the maximum channel counts are compared. Bits and rate take the larger minimum and the
    // smaller maximum. For example, a client range of 16–24 bits at 44100–48000 against the pin's
    // 16–16 bits at 8000–48000 gives 16 bits at 48000.
    ULONG channels = a->MaximumChannels < b->MaximumChannels ? a->MaximumChannels : b->MaximumChannels;
    ULONG bits =
        a->MaximumBitsPerSample < b->MaximumBitsPerSample ? a->MaximumBitsPerSample : b->MaximumBitsPerSample;
    ULONG minBits =
        a->MinimumBitsPerSample > b->MinimumBitsPerSample ? a->MinimumBitsPerSample : b->MinimumBitsPerSample;
    ULONG rate = a->MaximumSampleFrequency < b->MaximumSampleFrequency ? a->MaximumSampleFrequency
                                                                       : b->MaximumSampleFrequency;
    ULONG minRate = a->MinimumSampleFrequency > b->MinimumSampleFrequency ? a->MinimumSampleFrequency
                                                                          : b->MinimumSampleFrequency;
    // There is no match when the two bit or rate spans do not overlap, or when either side allows
    // no channels or no bits.
    if (channels == 0 || bits < minBits || rate < minRate || bits == 0) {
        return STATUS_NO_MATCH;
    }
    *resultLength = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    if (bufferLength == 0) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (bufferLength < *resultLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KSDATAFORMAT header;
    // The header (major format, subformat and specifier) is copied from the pin's own range; only
    // its sizes are changed below.
    std::memcpy(&header, own, sizeof(header));
    WAVEFORMATEX wave = {};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = WORD(channels);
    wave.nSamplesPerSec = rate;
    // Bits are rounded up to whole bytes, so 20 bits becomes 24. With 2 channels of 16 bits,
    // nBlockAlign is 4, and at 48000 Hz nAvgBytesPerSec is 192000.
    wave.wBitsPerSample = WORD((bits + 7) / 8 * 8);
    wave.nBlockAlign = WORD(wave.wBitsPerSample / 8 * channels);
    wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
    header.FormatSize = *resultLength;
    header.SampleSize = wave.nBlockAlign;
    std::memcpy(result, &header, sizeof(header));
    std::memcpy(static_cast<PUCHAR>(result) + sizeof(header), &wave, sizeof(wave));
    return STATUS_SUCCESS;
}

} // namespace

// One property request as seen by its handlers. It holds private copies of the caller's input and
// output buffers, plus the miniport and descriptor taken once under the port lock, so every
// handler works from the same snapshot.
struct PortWaveCyclic::PropertyCall
{
    PIRP irp;
    KSPROPERTY property;
    ULONG verb;
    PUCHAR input; // the whole instance, KSPROPERTY first
    ULONG inputLength;
    PUCHAR output;
    ULONG outputLength;
    ULONG information; // bytes answered (or needed)
    PMINIPORTWAVECYCLIC miniport;
    const PCFILTER_DESCRIPTOR* descriptor;

    // A fixed-size answer to a get: the size alone for an empty buffer.
    NTSTATUS Answer(const void* data, ULONG size)
    {
        // Information is set before the checks. An empty buffer therefore returns the needed size
        // with STATUS_BUFFER_OVERFLOW, while a too-small buffer reports nothing.
        information = size;
        if (outputLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (outputLength < size) {
            information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(output, data, size);
        return STATUS_SUCCESS;
    }
};

NTSTATUS PortWaveCyclic::Property(PIRP irp, SubdeviceFile* file)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID output = irp->UserBuffer;
    // kMaxInput and kMaxOutput bound the two pool copies below. An instance shorter than a
    // KSPROPERTY has no set or id to dispatch on.
    if (inputLength < sizeof(KSPROPERTY) || inputLength > kMaxInput || outputLength > kMaxOutput) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    PropertyCall call = {};
    call.irp = irp;
    call.inputLength = inputLength;
    call.outputLength = outputLength;
    // Nonpaged copies are used because some handlers read and write call.output while holding the
    // port's spin lock.
    call.input = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, inputLength, kPropertyTag));
    call.output = outputLength != 0
                      ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, outputLength, kPropertyTag))
                      : nullptr;
    auto release = [&call] {
        if (call.input != nullptr) {
            ExFreePoolWithTag(call.input, kPropertyTag);
        }
        if (call.output != nullptr) {
            ExFreePoolWithTag(call.output, kPropertyTag);
        }
    };
    if (call.input == nullptr || (outputLength != 0 && call.output == nullptr)) {
        release();
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        // Only user-mode buffers are probed. A bad address raises inside the __try and becomes the
        // completion status.
        if (irp->RequestorMode != KernelMode) {
            ProbeForRead(input, inputLength, 1);
            if (outputLength != 0) {
                ProbeForWrite(output, outputLength, 1);
            }
        }
        std::memcpy(call.input, input, inputLength);
        if (outputLength != 0) {
            // The output buffer is copied in too, because a SET carries its value there;
            // PinProperty reads the new state and format from call.output.
            std::memcpy(call.output, output, outputLength);
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        release();
        return Complete(irp, status);
    }
    // The header is copied out of the byte buffer into an aligned KSPROPERTY. The verb keeps only
    // the GET, SET and BASICSUPPORT bits.
    std::memcpy(&call.property, call.input, sizeof(KSPROPERTY));
    call.verb = call.property.Flags & kVerbs;

    KIRQL irql;
    // The miniport and its unknown are referenced together under the lock and released together
    // after dispatch, so an unregistration during the handler cannot free them.
    KeAcquireSpinLock(&lock_, &irql);
    call.miniport = miniport_;
    call.descriptor = descriptor_;
    PUNKNOWN majorTarget = unknownMiniport_;
    if (call.miniport != nullptr) {
        call.miniport->AddRef();
        majorTarget->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);

    auto pin = file->kind == kPinFile ? static_cast<WavePin*>(file->object) : nullptr;
    const PCPROPERTY_ITEM* item = nullptr;
    if (call.descriptor != nullptr && !(call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY)) {
        if (pin != nullptr) {
            item = FindItem(call.descriptor->Pins[pin->pinId].AutomationTable, call.property);
        } else {
            item = FindItem(call.descriptor->AutomationTable, call.property);
            // A KSPROPSETID_Pin request on the filter, with a KSP_PIN instance, is routed to the
            // automation table of the pin it names, after a bounds check on that pin id.
            if (item == nullptr && IsEqualGUIDAligned(call.property.Set, KSPROPSETID_Pin) &&
                inputLength >= sizeof(KSP_PIN)) {
                ULONG pinId = reinterpret_cast<const KSP_PIN*>(call.input)->PinId;
                if (pinId < call.descriptor->PinCount) {
                    item = FindItem(call.descriptor->Pins[pinId].AutomationTable, call.property);
                }
            }
        }
    }
    if (call.property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        status = STATUS_NOT_FOUND; // the port serves no node properties
    } else if (item != nullptr) {
        // Every requested verb bit must appear in the item's flags. A request carrying none of
        // GET, SET or BASICSUPPORT is refused.
        if (call.verb == 0 || (item->Flags & call.verb) != call.verb || item->Handler == nullptr) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            PCPROPERTY_REQUEST request = {};
            request.MajorTarget = majorTarget;
            request.MinorTarget = pin != nullptr ? PUNKNOWN(pin->stream) : nullptr;
            // ULONG(-1) as the node means the request names no topology node.
            request.Node = ULONG(-1);
            request.PropertyItem = item;
            request.Verb = call.property.Flags;
            // The instance passed on excludes the KSPROPERTY header. A bare KSPROPERTY gives a
            // null instance of size 0.
            request.InstanceSize = inputLength - ULONG(sizeof(KSPROPERTY));
            request.Instance = request.InstanceSize != 0 ? call.input + sizeof(KSPROPERTY) : nullptr;
            request.ValueSize = outputLength;
            request.Value = call.output;
            request.Irp = irp;
            status = item->Handler(&request);
            // The handler's ValueSize becomes the answer length. It is kept on
            // STATUS_BUFFER_OVERFLOW so a size query still reports the size, and cleared on any
            // other failure.
            call.information = request.ValueSize;
            if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
                call.information = 0;
            }
        }
    } else if (pin != nullptr) {
        status = PinProperty(call, pin);
    } else if (call.descriptor == nullptr) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        status = FilterProperty(call, static_cast<WaveFilter*>(file->object));
    }
    if (call.miniport != nullptr) {
        call.miniport->Release();
        majorTarget->Release();
    }
    // A successful answer is clipped to the output length. For example, a handler claiming 24
    // bytes against a 16-byte buffer copies 16. Failures keep call.information but copy nothing.
    ULONG information =
        call.information < outputLength || !NT_SUCCESS(status) ? call.information : outputLength;
    if (NT_SUCCESS(status) && information != 0) {
        // The copy-out is guarded because the caller's buffer may have become invalid since the
        // probe.
        __try {
            std::memcpy(output, call.output, information);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
            information = 0;
        }
    }
    release();
    irp->IoStatus.Information = information;
    return Complete(irp, status);
}

NTSTATUS PortWaveCyclic::FilterProperty(PropertyCall& call, WaveFilter* filter)
{
    const PCFILTER_DESCRIPTOR* descriptor = call.descriptor;
    if (!IsEqualGUIDAligned(call.property.Set, KSPROPSETID_Pin)) {
        return STATUS_NOT_FOUND;
    }
    // Only GET is served for the filter's pin properties, so SET and BASICSUPPORT fall out here.
    if (call.verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // KSPROPERTY_PIN_CTYPES is the one pin property without a pin id, so it is answered before the
    // KSP_PIN length check.
    if (call.property.Id == KSPROPERTY_PIN_CTYPES) {
        ULONG count = descriptor->PinCount;
        return call.Answer(&count, sizeof(count));
    }
    if (call.inputLength < sizeof(KSP_PIN)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG pinId = reinterpret_cast<const KSP_PIN*>(call.input)->PinId;
    if (pinId >= descriptor->PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR& pin = descriptor->Pins[pinId];
    KIRQL irql;
    switch (call.property.Id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        bool global = call.property.Id == KSPROPERTY_PIN_GLOBALCINSTANCES;
        KSPIN_CINSTANCES instances;
        // The counts are read under the same lock CreatePin and ClosePin use to change them, so
        // the pair is consistent.
        KeAcquireSpinLock(&lock_, &irql);
        instances.PossibleCount = global ? pin.MaxGlobalInstanceCount : pin.MaxFilterInstanceCount;
        instances.CurrentCount = global ? globalInstances_[pinId] : filter->instances[pinId];
        KeReleaseSpinLock(&lock_, irql);
        return call.Answer(&instances, sizeof(instances));
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES: {
        ULONG count = pin.MinFilterInstanceCount;
        return call.Answer(&count, sizeof(count));
    }
    case KSPROPERTY_PIN_DATAFLOW: {
        KSPIN_DATAFLOW flow = pin.KsPinDescriptor.DataFlow;
        return call.Answer(&flow, sizeof(flow));
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
        KSPIN_COMMUNICATION communication = pin.KsPinDescriptor.Communication;
        return call.Answer(&communication, sizeof(communication));
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (pin.KsPinDescriptor.Category == nullptr) {
            return STATUS_NOT_FOUND;
        }
        return call.Answer(pin.KsPinDescriptor.Category, sizeof(GUID));
    // The size is summed with each range aligned to 8. For example, with the 8-byte header and
    // ranges of 64 and 20 bytes: 8 stays 8, plus 64 gives 72, 72 stays 72, plus 20 gives 92, and
    // the second range sits at offset 72.
    case KSPROPERTY_PIN_DATARANGES: {
        // A KSMULTIPLE_ITEM, then each range at an 8-byte boundary.
        ULONG size = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < pin.KsPinDescriptor.DataRangesCount; ++i) {
            size = Align8(size) + pin.KsPinDescriptor.DataRanges[i]->FormatSize;
        }
        call.information = size;
        if (call.outputLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (call.outputLength < size) {
            call.information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The output holds the caller's copied-in bytes, so it is zeroed to leave nothing of them
        // in the alignment gaps.
        RtlZeroMemory(call.output, size);
        KSMULTIPLE_ITEM header = {size, pin.KsPinDescriptor.DataRangesCount};
        std::memcpy(call.output, &header, sizeof(header));
        ULONG offset = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < pin.KsPinDescriptor.DataRangesCount; ++i) {
            const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[i];
            offset = Align8(offset);
            std::memcpy(call.output + offset, range, range->FormatSize);
            offset += range->FormatSize;
        }
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return Intersect(call, pinId);
    case KSPROPERTY_PIN_PHYSICALCONNECTION: {
        std::u16string toName;
        ULONG toPin = 0;
        DeviceContext* context = ContextOf(device_, "physical connection", std::source_location::current());
        PVOID identity = nullptr;
        // The port's IUnknown pointer is taken only as the key FindPhysicalConnection matches
        // against; its reference is dropped straight away.
        QueryInterface(IID_IUnknown, &identity);
        static_cast<PUNKNOWN>(identity)->Release();
        if (context == nullptr ||
            !FindPhysicalConnection(context, static_cast<PUNKNOWN>(identity), pinId, &toName, &toPin)) {
            return STATUS_NOT_FOUND;
        }
        // KSPIN_PHYSICALCONNECTION: its size, the other pin, the other filter's name.
        ULONG size = ULONG(2 * sizeof(ULONG) + (toName.size() + 1) * sizeof(WCHAR));
        call.information = size;
        if (call.outputLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (call.outputLength < size) {
            call.information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(call.output, &size, sizeof(ULONG));
        std::memcpy(call.output + sizeof(ULONG), &toPin, sizeof(ULONG));
        std::memcpy(call.output + 2 * sizeof(ULONG), toName.c_str(), (toName.size() + 1) * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS PortWaveCyclic::Intersect(PropertyCall& call, ULONG pinId)
{
    // The instance: KSP_PIN, then a KSMULTIPLE_ITEM with the client's ranges at 8-byte bounds.
    ULONG offset = sizeof(KSP_PIN);
    if (call.inputLength < offset + sizeof(KSMULTIPLE_ITEM)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, call.input + offset, sizeof(list));
    // The list must fit between the KSP_PIN and the end of the instance, and its end bounds every
    // client range read below.
    if (list.Size < sizeof(list) || list.Size > call.inputLength - offset) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG end = offset + list.Size;
    offset += sizeof(list);
    const KSPIN_DESCRIPTOR& pin = call.descriptor->Pins[pinId].KsPinDescriptor;
    for (ULONG i = 0; i < list.Count; ++i) {
        offset = Align8(offset);
        // Each client range header must fit before its FormatSize is trusted, and the whole range
        // must end inside the list.
        if (offset + sizeof(KSDATARANGE) > end) {
            return STATUS_INVALID_PARAMETER;
        }
        auto client = reinterpret_cast<PKSDATARANGE>(call.input + offset);
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > end - offset) {
            return STATUS_INVALID_PARAMETER;
        }
        offset += client->FormatSize;
        // The client ranges are tried in order, and for each client range the pin's ranges in
        // order. The first pair whose GUIDs match, and whose intersection is not STATUS_NO_MATCH,
        // decides the answer, whether that answer is success or an error.
        for (ULONG j = 0; j < pin.DataRangesCount; ++j) {
            PKSDATARANGE own = pin.DataRanges[j];
            if (!Matches(own->MajorFormat, client->MajorFormat) ||
                !Matches(own->SubFormat, client->SubFormat) || !Matches(own->Specifier, client->Specifier)) {
                continue;
            }
            // The miniport's intersection first; the port's own when it has none.
            ULONG length = 0;
            // The caller's output length is passed through, so a zero length makes this a size
            // query for the miniport as well.
            NTSTATUS status = call.miniport->DataRangeIntersection(pinId, client, own, call.outputLength,
                                                                   call.output, &length);
            if (status == STATUS_NOT_IMPLEMENTED) {
                status = DefaultIntersection(client, own, call.outputLength, call.output, &length);
            }
            if (status == STATUS_NO_MATCH) {
                continue;
            }
            // The length is kept on success and on overflow, so a size query reports how much the
            // format needs.
            call.information = (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ? length : 0;
            if (NT_SUCCESS(status) && length > call.outputLength) {
                // A miniport that claims more than the buffer holds has overrun it.
                call.information = 0;
                return STATUS_BUFFER_TOO_SMALL;
            }
            return status;
        }
    }
    return STATUS_NO_MATCH;
}

NTSTATUS PortWaveCyclic::PinProperty(PropertyCall& call, WavePin* pin)
{
    if (IsEqualGUIDAligned(call.property.Set, KSPROPSETID_Connection) &&
        call.property.Id == KSPROPERTY_CONNECTION_STATE) {
        // The state is read under the port lock, which SetPinState also holds while it changes
        // pin->state.
        if (call.verb == KSPROPERTY_TYPE_GET) {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            KSSTATE state = pin->state;
            KeReleaseSpinLock(&lock_, irql);
            return call.Answer(&state, sizeof(state));
        }
        if (call.verb != KSPROPERTY_TYPE_SET) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        ULONG value = 0; // read as a number: the caller's value may be no KSSTATE
        // A buffer too small to hold the value reports the size of a KSSTATE: as a size query when
        // the buffer is empty, and as too small otherwise.
        if (call.outputLength < sizeof(value)) {
            call.information = sizeof(KSSTATE);
            return call.outputLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(&value, call.output, sizeof(value));
        // Only STOP through RUN are accepted. SetPinState then walks to the target one state at a
        // time.
        if (value > ULONG(KSSTATE_RUN)) {
            return STATUS_INVALID_PARAMETER;
        }
        return SetPinState(pin, KSSTATE(value));
    }
    if (IsEqualGUIDAligned(call.property.Set, KSPROPSETID_Connection) &&
        call.property.Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
        if (call.verb == KSPROPERTY_TYPE_GET) {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            // The format is read and copied under the port lock, because SetPinFormat swaps the
            // pointer under that same lock.
            ULONG size = pin->format->FormatSize;
            NTSTATUS status = call.Answer(pin->format, size);
            KeReleaseSpinLock(&lock_, irql);
            return status;
        }
        if (call.verb != KSPROPERTY_TYPE_SET) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The format's own size must lie between a KSDATAFORMAT and the buffer length, so the copy
        // in SetPinFormat stays inside call.output.
        if (call.outputLength < sizeof(KSDATAFORMAT) ||
            reinterpret_cast<const KSDATAFORMAT*>(call.output)->FormatSize > call.outputLength ||
            reinterpret_cast<const KSDATAFORMAT*>(call.output)->FormatSize < sizeof(KSDATAFORMAT)) {
            return STATUS_INVALID_PARAMETER;
        }
        return SetPinFormat(pin, reinterpret_cast<const KSDATAFORMAT*>(call.output));
    }
    if (IsEqualGUIDAligned(call.property.Set, KSPROPSETID_Audio) &&
        call.property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (call.verb != KSPROPERTY_TYPE_GET) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The device's offset in the cyclic buffer; the client writes and reads the buffer
        // itself, so the port has no write offset of its own to give.
        ULONG offset = 0;
        NTSTATUS status = pin->stream->GetPosition(&offset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Both the play and write offsets are the device's position, so a client sees them as
        // equal.
        KSAUDIO_POSITION position = {offset, offset};
        return call.Answer(&position, sizeof(position));
    }
    return STATUS_NOT_FOUND;
}

} // namespace Platform::PortCls
