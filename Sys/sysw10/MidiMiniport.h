// The unit's MIDI filter "Midi1-1": its subdevice object with the two ports of the USB-MIDI
// transport (render on the MidiOutPipe's cable 0, capture from the MidiInPipe), and the MIDI
// miniport with its filter descriptors. The streams are in MidiStreams.*.
#pragma once

#include "KernelApi.h"
#include "MidiInPipe.h"
#include "MidiOutPipe.h"
#include "Subdevice.h"

class IAdapterCommon;

// The MIDI filter's subdevice object.
class MidiSubdevice final : public SubdeviceObject
{
public:
    NTSTATUS CreateMiniport(PUNKNOWN outer, POOL_TYPE poolType, PUNKNOWN* miniport) override;
    NTSTATUS Attach(PUNKNOWN miniport) override;

    // The transport's ports; either may be nullptr (that side has no pins).
    MidiRenderPort* renderPort = nullptr;
    MidiCapturePort* capturePort = nullptr;
};

// The filter descriptors: render only, capture only, or both, by the ports present.
struct MidiFilterDescriptors
{
    KSDATARANGE_MUSIC streamRange;
    KSDATARANGE busRange;
    PKSDATARANGE streamRanges[1];
    PKSDATARANGE busRanges[1];
    PCPIN_DESCRIPTOR renderOnlyPins[2];
    PCPIN_DESCRIPTOR captureOnlyPins[2];
    PCPIN_DESCRIPTOR bothPins[4];
    PCCONNECTION_DESCRIPTOR renderOnlyConnections[1];
    PCCONNECTION_DESCRIPTOR captureOnlyConnections[1];
    PCCONNECTION_DESCRIPTOR bothConnections[2];
    PCFILTER_DESCRIPTOR renderOnly;
    PCFILTER_DESCRIPTOR captureOnly;
    PCFILTER_DESCRIPTOR both;
};

class MidiMiniport final : public IMiniportMidi, public CUnknown
{
public:
    explicit MidiMiniport(PUNKNOWN outer);
    ~MidiMiniport() override;

    DECLARE_STD_UNKNOWN();
    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength) override;
    // IMiniportMidi
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
         PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
              BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) override;

    // What Attach gives it.
    MidiSubdevice* subdevice;
    MidiRenderPort* renderPort;
    MidiCapturePort* capturePort;
    // From Init, each referenced.
    PPORTMIDI port;
    PSERVICEGROUP serviceGroup;
    IAdapterCommon* adapterCommon;

private:
    MidiFilterDescriptors descriptors_;
};

// Registers the unit's MIDI filter "Midi1-1" with the render port of the MidiOutPipe and the
// capture port of the MidiInPipe, without an extra reference. TRUE on success.
_IRQL_requires_max_(PASSIVE_LEVEL)
BOOLEAN RegisterMidiFilter(MidiSubdevice* subdevice, MidiRenderPort* renderPort, MidiCapturePort* capturePort,
                           PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownAdapter);
