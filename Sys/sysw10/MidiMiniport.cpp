// The MIDI miniport: Init with its service group and the adapter's private interface, the
// filter descriptor by the ports present, NewStream for render and capture pins, and the
// filter's subdevice object and registration.
#include "MidiMiniport.h"
#include "AdapterCommon.h"
#include "MidiStreams.h"
#include "PoolNew.h"
#include "PoolTags.h"

namespace {

// The pin layouts of the three descriptors.
constexpr ULONG kRenderPin = 0;
// Pin ids index bothPins; render-only uses ids 0 and 1 the same way, and capture-only puts its
// streaming pin at 0 and its bridge at 1.
constexpr ULONG kRenderBridge = 1;
constexpr ULONG kBothCapturePin = 2;
constexpr ULONG kBothCaptureBridge = 3;

// A streaming pin allows unlimited instances, per filter and globally, and carries the MIDI stream
// range; the caller picks its direction.
PCPIN_DESCRIPTOR StreamingPin(const MidiFilterDescriptors* d, KSPIN_DATAFLOW flow)
{
    PCPIN_DESCRIPTOR pin = {};
    pin.MaxGlobalInstanceCount = ULONG(-1);
    pin.MaxFilterInstanceCount = ULONG(-1);
    pin.MinFilterInstanceCount = 0;
    pin.AutomationTable = nullptr;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = d->streamRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// A bridge pin has no communication, so no stream can be opened on it; it stands for the external
// MIDI bus and carries the bus range, with zero instance counts from the zero initialiser.
PCPIN_DESCRIPTOR BridgePin(const MidiFilterDescriptors* d, KSPIN_DATAFLOW flow)
{
    PCPIN_DESCRIPTOR pin = {};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = d->busRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// PCFILTER_NODE at both ends connects two filter pins directly, with no node between them.
PCCONNECTION_DESCRIPTOR Connection(ULONG fromPin, ULONG toPin)
{
    return PCCONNECTION_DESCRIPTOR{PCFILTER_NODE, fromPin, PCFILTER_NODE, toPin};
}

// The filter has no nodes: NodeCount stays 0 after the zeroing, and there is no automation table.
void Describe(PCFILTER_DESCRIPTOR* filter, const PCPIN_DESCRIPTOR* pins, ULONG pinCount,
              const PCCONNECTION_DESCRIPTOR* connections, ULONG connectionCount)
{
    RtlZeroMemory(filter, sizeof(*filter));
    filter->PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter->PinCount = pinCount;
    filter->Pins = pins;
    filter->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    filter->ConnectionCount = connectionCount;
    filter->Connections = connections;
}

// Fills the three descriptors; the data ranges are built at run time because the kernel
// image runs no static initialisers.
void BuildDescriptors(MidiFilterDescriptors* d)
{
    // Zeroing first leaves every field not set below at zero.
    RtlZeroMemory(d, sizeof(*d));
    KSDATARANGE& stream = d->streamRange.DataRange;
    stream.FormatSize = sizeof(KSDATARANGE_MUSIC);
    stream.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    stream.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    stream.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    d->streamRange.Technology = KSMUSIC_TECHNOLOGY_PORT;
    d->streamRange.Channels = 0;
    d->streamRange.Notes = 0;
    // All 16 MIDI channels.
    d->streamRange.ChannelMask = 0xFFFF;
    d->busRange.FormatSize = sizeof(KSDATARANGE);
    d->busRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    d->busRange.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
    d->busRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    // The range arrays point into the same struct, so the descriptors are valid only while this
    // struct stays where it is.
    d->streamRanges[0] = &d->streamRange.DataRange;
    d->busRanges[0] = &d->busRange;

    d->renderOnlyPins[0] = StreamingPin(d, KSPIN_DATAFLOW_IN);
    d->renderOnlyPins[1] = BridgePin(d, KSPIN_DATAFLOW_OUT);
    d->renderOnlyConnections[0] = Connection(kRenderPin, kRenderBridge);
    Describe(&d->renderOnly, d->renderOnlyPins, 2, d->renderOnlyConnections, 1);

    d->captureOnlyPins[0] = StreamingPin(d, KSPIN_DATAFLOW_OUT);
    d->captureOnlyPins[1] = BridgePin(d, KSPIN_DATAFLOW_IN);
    // In capture-only, data flows from bridge pin 1 to streaming pin 0.
    d->captureOnlyConnections[0] = Connection(1, 0);
    Describe(&d->captureOnly, d->captureOnlyPins, 2, d->captureOnlyConnections, 1);

    d->bothPins[kRenderPin] = StreamingPin(d, KSPIN_DATAFLOW_IN);
    d->bothPins[kRenderBridge] = BridgePin(d, KSPIN_DATAFLOW_OUT);
    d->bothPins[kBothCapturePin] = StreamingPin(d, KSPIN_DATAFLOW_OUT);
    d->bothPins[kBothCaptureBridge] = BridgePin(d, KSPIN_DATAFLOW_IN);
    d->bothConnections[0] = Connection(kRenderPin, kRenderBridge);
    // Capture bridge 3 feeds capture pin 2, beside the render pair 0 to 1.
    d->bothConnections[1] = Connection(kBothCaptureBridge, kBothCapturePin);
    Describe(&d->both, d->bothPins, 4, d->bothConnections, 2);
}

} // namespace

// The ports stay nullptr until Attach; the descriptors are built now so GetDescription can point
// at them.
MidiMiniport::MidiMiniport(PUNKNOWN outer) : CUnknown(outer)
{
    subdevice = nullptr;
    renderPort = nullptr;
    capturePort = nullptr;
    port = nullptr;
    serviceGroup = nullptr;
    adapterCommon = nullptr;
    BuildDescriptors(&descriptors_);
}

// Only the three references taken in Init are released; subdevice and the ports from Attach hold
// none.
MidiMiniport::~MidiMiniport()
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
}

STDMETHODIMP_(NTSTATUS) MidiMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    // Every interface is given out through the IMiniportMidi base, so the same pointer is answered
    // for IUnknown, IMiniport and IMiniportMidi.
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTMIDI>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IMiniport) || IsEqualGUIDAligned(iid, IID_IMiniportMidi)) {
        *object = PVOID(static_cast<PMINIPORTMIDI>(this));
    } else {
        *object = nullptr;
        // An unknown interface answers nullptr and takes no reference.
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
MidiMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                   PSERVICEGROUP* ServiceGroup)
{
    UNREFERENCED_PARAMETER(ResourceList);
    *ServiceGroup = nullptr;
    port = Port;
    // This reference is released in the failure path below or in the destructor.
    port->AddRef();
    NTSTATUS status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status)) {
        serviceGroup = nullptr;
        // Any failure to create the group is reported as insufficient resources.
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // Registered with the port so that a Notify on this group makes the port serve it.
        port->RegisterServiceGroup(serviceGroup);
        PVOID common = nullptr;
        // A null adapter is refused; on success the interface's reference is kept in adapterCommon
        // and released by the destructor.
        status = UnknownAdapter != nullptr ? UnknownAdapter->QueryInterface(kIidAdapterCommon, &common)
                                           : STATUS_INVALID_PARAMETER;
        adapterCommon = NT_SUCCESS(status) ? static_cast<IAdapterCommon*>(common) : nullptr;
    }
    // adapterCommon is already nullptr here, so only the group and the port need undoing.
    if (!NT_SUCCESS(status)) {
        // Nothing taken stays: the destructor would release it again otherwise.
        if (serviceGroup != nullptr) {
            serviceGroup->Release();
            serviceGroup = nullptr;
        }
        port->Release();
        port = nullptr;
        return status;
    }
    // The extra reference is the caller's; the miniport keeps its own.
    serviceGroup->AddRef();
    *ServiceGroup = serviceGroup;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    PCFILTER_DESCRIPTOR* descriptor = nullptr;
    // Chosen by the ports Attach supplied: with only a capture port, captureOnly is answered; with
    // neither, nullptr and STATUS_INVALID_PARAMETER.
    if (renderPort != nullptr && capturePort != nullptr) {
        descriptor = &descriptors_.both;
    } else if (renderPort != nullptr) {
        descriptor = &descriptors_.renderOnly;
    } else if (capturePort != nullptr) {
        descriptor = &descriptors_.captureOnly;
    }
    *Description = descriptor;
    return descriptor != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS)
MidiMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                    ULONG OutputBufferLength, PVOID ResultantFormat,
                                    PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    // The port's own intersection applies.
    return STATUS_NOT_IMPLEMENTED;
}

// Does nothing; data for capture streams reaches the port through the service group.
STDMETHODIMP_(void) MidiMiniport::Service() {}

STDMETHODIMP_(NTSTATUS)
MidiMiniport::NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                        BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup)
{
    UNREFERENCED_PARAMETER(Pin);
    UNREFERENCED_PARAMETER(DataFormat);
    *Stream = nullptr;
    *ServiceGroup = nullptr;
    if (Capture) {
        // No capture port means no capture pins, so a capture stream is refused.
        if (capturePort == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // Allocated from the pool type the port asks for; nullptr on failure.
        auto stream = new (PoolType, kTagStream) MidiCaptureStream(OuterUnknown);
        if (stream == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The creation reference keeps the stream alive through Open; on success the caller gets
        // its own AddRef, so the release below leaves just that one, and on failure it frees the
        // stream.
        stream->NonDelegatingAddRef();
        NTSTATUS status = stream->Open(this) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            *Stream = static_cast<PMINIPORTMIDISTREAM>(stream);
            (*Stream)->AddRef();
            // Only capture streams receive the service group, with a reference for the caller.
            serviceGroup->AddRef();
            *ServiceGroup = serviceGroup;
        }
        // The creation reference: a stream that failed to open goes now.
        stream->NonDelegatingRelease();
        return status;
    }
    // No render port means no render pins.
    if (renderPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto stream = new (PoolType, kTagStream) MidiRenderStream(OuterUnknown);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    NTSTATUS status = stream->Open(this) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        *Stream = static_cast<PMINIPORTMIDISTREAM>(stream);
        (*Stream)->AddRef();
    }
    stream->NonDelegatingRelease();
    return status;
}

NTSTATUS MidiSubdevice::CreateMiniport(PUNKNOWN outer, POOL_TYPE poolType, PUNKNOWN* miniport)
{
    *miniport = nullptr;
    auto object = new (poolType, kTagMiniport) MidiMiniport(outer);
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reference taken here is the one handed to the caller through *miniport.
    object->NonDelegatingAddRef();
    *miniport = PUNKNOWN(static_cast<PMINIPORTMIDI>(object));
    return STATUS_SUCCESS;
}

NTSTATUS MidiSubdevice::Attach(PUNKNOWN miniport)
{
    // Cast back through PMINIPORTMIDI, the same base CreateMiniport converted from, so the
    // MidiMiniport address comes out right under multiple inheritance.
    auto object = static_cast<MidiMiniport*>(static_cast<PMINIPORTMIDI>(miniport));
    // GetDescription and NewStream depend on these ports; both refuse when neither is set.
    object->subdevice = this;
    object->renderPort = renderPort;
    object->capturePort = capturePort;
    return STATUS_SUCCESS;
}

BOOLEAN RegisterMidiFilter(MidiSubdevice* subdevice, MidiRenderPort* renderPort, MidiCapturePort* capturePort,
                           PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownAdapter)
{
    PAGED_CODE();
    static WCHAR name[] = L"Midi1-1";
    // Stored before the install, so that any Attach from then on hands the ports to the miniport.
    subdevice->renderPort = renderPort;
    subdevice->capturePort = capturePort;
    // The install's result is answered directly.
    return SubdeviceInstall(subdevice, deviceObject, irp, unknownAdapter, CLSID_PortMidi, name, FALSE);
}
