// The wave filters' WaveCyclic miniport: Init, the descriptor, the data-range intersection,
// NewStream with its format and rate rules, and the wave subdevice object's two operations.
#include "WaveMiniport.h"
#include "AdapterCommon.h"
#include "AdapterObject.h"
#include "PoolNew.h"
#include "PoolTags.h"
#include "WaveStream.h"

namespace {

constexpr ULONG kResultChannelMask = KSAUDIO_SPEAKER_STEREO;
constexpr ULONG kResultContainerBits = 32;
constexpr ULONG kResultMaxValidBits = 24;
constexpr ULONG kResultMinValidBits = 16;
constexpr USHORT kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX); // 22

} // namespace

WaveMiniport::WaveMiniport(PUNKNOWN outer) : CUnknown(outer)
{
    subdevice = nullptr;
    set = nullptr;
    renderSlot = nullptr;
    captureSlot = nullptr;
    clock = nullptr;
    row = {};
    rate = 0;
    port = nullptr;
    serviceGroup = nullptr;
    adapterCommon = nullptr;
    descriptor = nullptr;
}

WaveMiniport::~WaveMiniport()
{
    if (adapterCommon != nullptr) {
        adapterCommon->Release();
    }
    if (serviceGroup != nullptr) {
        serviceGroup->Release();
    }
    if (port != nullptr) {
        port->Release();
    }
    FreeWaveDescriptor(descriptor);
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTWAVECYCLIC>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IMiniport) || IsEqualGUIDAligned(iid, IID_IMiniportWaveCyclic)) {
        *object = PVOID(static_cast<PMINIPORTWAVECYCLIC>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

ULONG WaveMiniport::PinChannels(ULONG pin, BOOLEAN capture) const
{
    if (capture || row.kind == kWaveKindCapture || pin == 2) {
        return row.captureChannels;
    }
    return row.renderChannels;
}

STDMETHODIMP_(NTSTATUS)
WaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port)
{
    UNREFERENCED_PARAMETER(ResourceList);
    if (port != nullptr || Port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    descriptor = BuildWaveDescriptor(&row, rate);
    if (descriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port = Port;
    port->AddRef();
    PVOID common = nullptr;
    NTSTATUS status = UnknownAdapter != nullptr ? UnknownAdapter->QueryInterface(kIidAdapterCommon, &common)
                                                : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        adapterCommon = static_cast<IAdapterCommon*>(common);
        status = PcNewServiceGroup(&serviceGroup, nullptr);
        if (!NT_SUCCESS(status)) {
            serviceGroup = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        // Nothing taken stays: a failed Init leaves the miniport as it came.
        if (adapterCommon != nullptr) {
            adapterCommon->Release();
            adapterCommon = nullptr;
        }
        port->Release();
        port = nullptr;
        FreeWaveDescriptor(descriptor);
        descriptor = nullptr;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    *Description = descriptor != nullptr ? &descriptor->filter : nullptr;
    return descriptor != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

STDMETHODIMP_(NTSTATUS)
WaveMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                    ULONG OutputBufferLength, PVOID ResultantFormat,
                                    PULONG ResultantFormatLength)
{
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = kWaveFormatExtensibleBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < kWaveFormatExtensibleBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Decision: a client range too short to hold the audio fields cannot name a frequency, so it
    // does not match (rather than reading past it).
    if (DataRange == nullptr || DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    auto client = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
    if (client->MinimumSampleFrequency != rate || client->MaximumSampleFrequency != rate) {
        return STATUS_NO_MATCH;
    }
    // The answer must open a pin, and a pin takes 16 or 24 valid bits in the 32-bit container:
    // the widest of those the client takes. Below 16 bits it takes none of them.
    ULONG maxBits = client->MaximumBitsPerSample;
    if (maxBits < kResultMinValidBits) {
        return STATUS_NO_MATCH;
    }
    ULONG validBits = maxBits >= kResultMaxValidBits ? kResultMaxValidBits : kResultMinValidBits;
    auto header = static_cast<PKSDATAFORMAT>(ResultantFormat);
    RtlZeroMemory(header, kWaveFormatExtensibleBytes);
    *header = *MatchingDataRange;
    header->FormatSize = kWaveFormatExtensibleBytes;
    ULONG channels = PinChannels(PinId, row.kind == kWaveKindCapture || PinId == 2);
    WAVEFORMATEXTENSIBLE& wave = *reinterpret_cast<PWAVEFORMATEXTENSIBLE>(header + 1);
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = (WORD)channels;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = kResultContainerBits;
    wave.Format.nBlockAlign = (WORD)(kResultContainerBits / 8 * channels);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    wave.Format.cbSize = kExtensibleExtra;
    wave.Samples.wValidBitsPerSample = (WORD)validBits;
    wave.dwChannelMask = kResultChannelMask;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header->SampleSize = wave.Format.nBlockAlign;
    *ResultantFormatLength = kWaveFormatExtensibleBytes;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
WaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                        ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                        PSERVICEGROUP* ServiceGroup)
{
    PAGED_CODE();
    *Stream = nullptr;
    *DmaChannel = nullptr;
    *ServiceGroup = nullptr;
    WaveSlotFormat format = {};
    if (DataFormat == nullptr || !WaveSubformatIsTag(DataFormat) ||
        !WaveFormatCheck(DataFormat, PinChannels(Pin, Capture), rate, clock, &format)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The rate rule: while the rate is locked (a wave stream holds it, an ASIO session runs) or
    // the device forbids a change, only the reference rate; else any rate the device supports.
    ULONG held = HeldRate(set);
    ULONG reference = held != 0 ? held : rate;
    BOOLEAN locked = held != 0 || AsioActive(clock) || StatusByte6(clock) != 0;
    if (locked ? format.sampleRate != reference : !RateSupported(clock, format.sampleRate)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Decision: while the device's status forbids a change, the pin must also be at the unit's
    // current rate. The reference alone would let a filter that the sync switch kept at an older
    // rate open a pin whose start moves a device locked to its external clock.
    if (StatusByte6(clock) != 0 && format.sampleRate != RunningRate(set->engine)) {
        return STATUS_INVALID_PARAMETER;
    }
    WaveStreamSlot* slot = Capture ? captureSlot : renderSlot;
    if (slot == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto stream = new (PoolType, kTagStream) WaveStream(OuterUnknown);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    NTSTATUS status = stream->Open(this, slot, PinChannels(Pin, Capture), Capture, &format);
    if (NT_SUCCESS(status)) {
        *Stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
        (*Stream)->AddRef();
        *DmaChannel = static_cast<PDMACHANNEL>(stream);
        (*DmaChannel)->AddRef();
        serviceGroup->AddRef();
        *ServiceGroup = serviceGroup;
    }
    // The creation reference: a stream that failed to open goes now (and leaves its slot).
    stream->NonDelegatingRelease();
    return status;
}

NTSTATUS WaveSubdevice::CreateMiniport(PUNKNOWN outer, POOL_TYPE poolType, PUNKNOWN* miniport)
{
    *miniport = nullptr;
    auto object = new (poolType, kTagMiniport) WaveMiniport(outer);
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->NonDelegatingAddRef();
    *miniport = PUNKNOWN(static_cast<PMINIPORTWAVECYCLIC>(object));
    return STATUS_SUCCESS;
}

NTSTATUS WaveSubdevice::Attach(PUNKNOWN miniport)
{
    auto object = static_cast<WaveMiniport*>(static_cast<PMINIPORTWAVECYCLIC>(miniport));
    object->subdevice = this;
    object->set = set;
    object->renderSlot = renderSlot;
    object->captureSlot = captureSlot;
    object->clock = set->clock;
    object->row = row;
    object->rate = rate;
    return STATUS_SUCCESS;
}
