// The wave filters' descriptors per rate, the format proposal handler and the format check of a
// new pin.
#include "AdapterObject.h"
#include "ClockManager.h"
#include "PoolTags.h"
#include "WaveMiniport.h"

namespace {

constexpr ULONG kMinBits = 16;
constexpr ULONG kMaxBits = 32;
constexpr ULONG kMaxProposalValidBits = 24;
constexpr ULONG kProposalAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;

PCPIN_DESCRIPTOR StreamingPin(PKSDATARANGE* ranges, KSPIN_DATAFLOW flow)
{
    PCPIN_DESCRIPTOR pin = {};
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.MinFilterInstanceCount = 0;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    // The capture pin carries the audio category as its name too.
    pin.KsPinDescriptor.Name = flow == KSPIN_DATAFLOW_OUT ? &KSCATEGORY_AUDIO : nullptr;
    return pin;
}

PCPIN_DESCRIPTOR BridgePin(PKSDATARANGE* ranges, KSPIN_DATAFLOW flow)
{
    PCPIN_DESCRIPTOR pin = {};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = &KSNODETYPE_LINE_CONNECTOR;
    return pin;
}

void StreamRange(KSDATARANGE_AUDIO* range, ULONG channels, ULONG rate)
{
    range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range->MaximumChannels = channels;
    range->MinimumBitsPerSample = kMinBits;
    range->MaximumBitsPerSample = kMaxBits;
    range->MinimumSampleFrequency = rate;
    range->MaximumSampleFrequency = rate;
}

PCNODE_DESCRIPTOR Node(const GUID* type)
{
    PCNODE_DESCRIPTOR node = {};
    node.Type = type;
    return node;
}

// A filter pin's connection to a node's pin, or a node's to a filter pin.
PCCONNECTION_DESCRIPTOR PinToNode(ULONG pin, ULONG node)
{
    return PCCONNECTION_DESCRIPTOR{PCFILTER_NODE, pin, node, 1};
}
PCCONNECTION_DESCRIPTOR NodeToPin(ULONG node, ULONG pin)
{
    return PCCONNECTION_DESCRIPTOR{node, 0, PCFILTER_NODE, pin};
}

// The wave format after a data format's 64-byte header (the toolchain names no structure for the
// extensible pair).
const WAVEFORMATEXTENSIBLE* WaveAfter(const void* format)
{
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(static_cast<const UCHAR*>(format) +
                                                         sizeof(KSDATAFORMAT));
}

BOOLEAN IsAudioPcm(const KSDATAFORMAT* format)
{
    return IsEqualGUIDAligned(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
           IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

BOOLEAN BitsAllowed(ULONG bits)
{
    return bits == 16 || bits == 24 || bits == 32;
}

} // namespace

WaveDescriptor* BuildWaveDescriptor(const WaveLayoutRow* row, ULONG rate)
{
    PAGED_CODE();
    auto d = static_cast<WaveDescriptor*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WaveDescriptor), kTagMiniport));
    if (d == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(d, sizeof(*d));
    d->bridgeRange.FormatSize = sizeof(KSDATARANGE);
    d->bridgeRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    d->bridgeRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    d->bridgeRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    d->bridgeRangeList[0] = &d->bridgeRange;
    for (ULONG i = 0; i < 2; ++i) {
        d->streamRangeLists[i][0] = &d->streamRanges[i].DataRange;
    }
    StreamRange(&d->streamRanges[0], row->renderChannels, rate);
    StreamRange(&d->streamRanges[1], row->captureChannels, rate);
    PKSDATARANGE* renderRanges = d->streamRangeLists[0];
    PKSDATARANGE* captureRanges = d->streamRangeLists[1];

    ULONG pins = 0;
    ULONG nodes = 0;
    ULONG connections = 0;
    if (row->kind == kWaveKindCapture) {
        d->pins[0] = StreamingPin(captureRanges, KSPIN_DATAFLOW_OUT);
        d->pins[1] = BridgePin(d->bridgeRangeList, KSPIN_DATAFLOW_IN);
        d->nodes[0] = Node(&KSNODETYPE_ADC);
        d->connections[0] = PinToNode(1, 0);
        d->connections[1] = NodeToPin(0, 0);
        pins = 2, nodes = 1, connections = 2;
    } else if (row->kind == kWaveKindRender) {
        d->pins[0] = BridgePin(d->bridgeRangeList, KSPIN_DATAFLOW_OUT);
        d->pins[1] = StreamingPin(renderRanges, KSPIN_DATAFLOW_IN);
        d->nodes[0] = Node(&KSNODETYPE_DAC);
        d->connections[0] = PinToNode(1, 0);
        d->connections[1] = NodeToPin(0, 0);
        pins = 2, nodes = 1, connections = 2;
    } else {
        d->pins[0] = BridgePin(d->bridgeRangeList, KSPIN_DATAFLOW_OUT);
        d->pins[1] = StreamingPin(renderRanges, KSPIN_DATAFLOW_IN);
        d->pins[2] = StreamingPin(captureRanges, KSPIN_DATAFLOW_OUT);
        d->pins[3] = BridgePin(d->bridgeRangeList, KSPIN_DATAFLOW_IN);
        d->nodes[0] = Node(&KSNODETYPE_DAC);
        d->nodes[1] = Node(&KSNODETYPE_ADC);
        d->connections[0] = PinToNode(1, 0);
        d->connections[1] = NodeToPin(0, 0);
        d->connections[2] = PinToNode(3, 1);
        d->connections[3] = NodeToPin(1, 2);
        pins = 4, nodes = 2, connections = 4;
    }
    d->properties[0].Set = &KSPROPSETID_Pin;
    d->properties[0].Id = KSPROPERTY_PIN_PROPOSEDATAFORMAT;
    d->properties[0].Flags = PCPROPERTY_ITEM_FLAG_BASICSUPPORT | PCPROPERTY_ITEM_FLAG_SET;
    d->properties[0].Handler = WaveProposeFormat;
    d->automation.PropertyItemSize = sizeof(PCPROPERTY_ITEM);
    d->automation.PropertyCount = 1;
    d->automation.Properties = d->properties;

    d->filter.Version = 0;
    d->filter.AutomationTable = &d->automation;
    d->filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    d->filter.PinCount = pins;
    d->filter.Pins = d->pins;
    d->filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    d->filter.NodeCount = nodes;
    d->filter.Nodes = d->nodes;
    d->filter.ConnectionCount = connections;
    d->filter.Connections = d->connections;
    return d;
}

void FreeWaveDescriptor(WaveDescriptor* descriptor)
{
    if (descriptor != nullptr) {
        ExFreePoolWithTag(descriptor, kTagMiniport);
    }
}

// Decision: the proposal and the pin creation keep their own rules. A proposal matches only the
// extensible form with at most 24 valid bits (the format the audio engine should choose); a pin
// opens with PCM or extensible and 16, 24 or 32 bits. So a proposal of 20 valid bits is accepted
// but its pin is refused, and a pin of 32 valid bits opens though its proposal does not match;
// the audio engine proposes before it opens, so it settles on a format both accept.
NTSTATUS WaveProposalMatches(const void* value, ULONG size, ULONG rate)
{
    if (size < kWaveFormatExBytes) {
        return STATUS_NO_MATCH;
    }
    const WAVEFORMATEX& wave = WaveAfter(value)->Format;
    if (!IsAudioPcm(static_cast<const KSDATAFORMAT*>(value)) || wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
        wave.nChannels != 2 || wave.nSamplesPerSec != rate ||
        (wave.wBitsPerSample != 16 && wave.wBitsPerSample != 32)) {
        return STATUS_NO_MATCH;
    }
    // The valid bits are read only when the value reaches them.
    if (size < kWaveValidBitsEnd || WaveAfter(value)->Samples.wValidBitsPerSample > kMaxProposalValidBits) {
        return STATUS_NO_MATCH;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WaveProposeFormat(PPCPROPERTY_REQUEST request)
{
    const PCPROPERTY_ITEM* item = request->PropertyItem;
    if (item == nullptr || item->Set == nullptr || !IsEqualGUIDAligned(*item->Set, KSPROPSETID_Pin) ||
        item->Id != KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
            RtlZeroMemory(description, sizeof(*description));
            description->AccessFlags = kProposalAccess;
            description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            return STATUS_SUCCESS;
        }
        if (request->ValueSize >= sizeof(ULONG)) {
            *static_cast<PULONG>(request->Value) = kProposalAccess;
            request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize == 0) {
        request->ValueSize = kWaveFormatExBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < kWaveFormatExBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto miniport = static_cast<WaveMiniport*>(static_cast<PMINIPORTWAVECYCLIC>(request->MajorTarget));
    if (miniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return WaveProposalMatches(request->Value, request->ValueSize, miniport->rate);
}

BOOLEAN WaveSubformatIsTag(const KSDATAFORMAT* format)
{
    // A tag's GUID is KSDATAFORMAT_SUBTYPE_WAVEFORMATEX with the tag in Data1's low 16 bits.
    return IS_VALID_WAVEFORMATEX_GUID(&format->SubFormat) ? TRUE : FALSE;
}

BOOLEAN WaveFormatCheck(const KSDATAFORMAT* format, ULONG channelLimit, ULONG filterRate, ClockManager* clock,
                        WaveSlotFormat* out)
{
    if (!IsAudioPcm(format) || format->FormatSize < kWaveFormatExBytes) {
        return FALSE;
    }
    const WAVEFORMATEX& wave = WaveAfter(format)->Format;
    if (wave.wFormatTag != WAVE_FORMAT_PCM && wave.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        return FALSE;
    }
    if (wave.nChannels < 2 || wave.nChannels > channelLimit ||
        (ULONG)wave.nBlockAlign != (ULONG)wave.wBitsPerSample * wave.nChannels / 8) {
        return FALSE;
    }
    if (wave.nSamplesPerSec != filterRate ||
        (clock != nullptr && !RateSupported(clock, wave.nSamplesPerSec))) {
        return FALSE;
    }
    if (!BitsAllowed(wave.wBitsPerSample)) {
        return FALSE;
    }
    USHORT validBits = wave.wBitsPerSample;
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        const WAVEFORMATEXTENSIBLE* extensible = WaveAfter(format);
        if (format->FormatSize < kWaveFormatExtensibleBytes ||
            !IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) || wave.cbSize < 22 ||
            !BitsAllowed(extensible->Samples.wValidBitsPerSample)) {
            return FALSE;
        }
        validBits = extensible->Samples.wValidBitsPerSample;
    }
    if (out != nullptr) {
        out->formatTag = wave.wFormatTag;
        out->channels = wave.nChannels;
        out->sampleRate = wave.nSamplesPerSec;
        // Decision: the bytes per second are derived from the checked fields, not taken from the
        // client, so that nothing downstream trusts an inconsistent value.
        out->bytesPerSecond = wave.nSamplesPerSec * wave.nBlockAlign;
        out->blockAlign = wave.nBlockAlign;
        out->bitsPerSample = wave.wBitsPerSample;
        out->validBits = validBits;
    }
    return TRUE;
}
