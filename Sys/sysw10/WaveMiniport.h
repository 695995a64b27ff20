// A wave filter's WaveCyclic miniport: its descriptor built for the filter's rate, the data-range
// intersection, the format proposal handler, the format check and rate rule of a new pin, and
// NewStream. The streams are in WaveStream.*.
#pragma once

#include "KernelApi.h"
#include "WaveFilters.h"

class IAdapterCommon;

// The filter descriptor of one miniport in non-paged pool: the filter, its pins (at most four),
// the two streaming pins' own data ranges, the bridge range, nodes and connections.
struct WaveDescriptor
{
    PCFILTER_DESCRIPTOR filter;
    PCPIN_DESCRIPTOR pins[4];
    KSDATARANGE_AUDIO streamRanges[2];
    PKSDATARANGE streamRangeLists[2][1];
    KSDATARANGE bridgeRange;
    PKSDATARANGE bridgeRangeList[1];
    PCNODE_DESCRIPTOR nodes[2];
    PCCONNECTION_DESCRIPTOR connections[4];
    PCPROPERTY_ITEM properties[1];
    PCAUTOMATION_TABLE automation;
};

// Byte counts the proposal and intersection answer with.
constexpr ULONG kWaveFormatExBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);                 // 82
constexpr ULONG kWaveFormatExtensibleBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE); // 104
constexpr ULONG kWaveValidBitsEnd = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) + sizeof(WORD);   // 84

class WaveMiniport final : public IMiniportWaveCyclic, public CUnknown
{
public:
    explicit WaveMiniport(PUNKNOWN outer);
    ~WaveMiniport() override;

    DECLARE_STD_UNKNOWN();
    IMP_IMiniportWaveCyclic;

    // The pin's channel limit: capture channels for the capture-only filter's pin 0 and the
    // duplex filter's pin 2, else render channels.
    ULONG PinChannels(ULONG pin, BOOLEAN capture) const;

    // From Attach.
    WaveSubdevice* subdevice;
    WaveSubdeviceSet* set;
    WaveStreamSlot* renderSlot;
    WaveStreamSlot* captureSlot;
    ClockManager* clock;
    WaveLayoutRow row;
    ULONG rate;
    // From Init, each referenced.
    PPORTWAVECYCLIC port;
    PSERVICEGROUP serviceGroup;
    IAdapterCommon* adapterCommon;
    WaveDescriptor* descriptor;
};

// Builds the miniport's descriptor for its row and rate; nullptr without memory.
_IRQL_requires_max_(PASSIVE_LEVEL)
WaveDescriptor* BuildWaveDescriptor(const WaveLayoutRow* row, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL)
void FreeWaveDescriptor(WaveDescriptor* descriptor);

// KSPROPERTY_PIN_PROPOSEDATAFORMAT of the filter's pins; the major target is the miniport.
NTSTATUS WaveProposeFormat(PPCPROPERTY_REQUEST request);
// The proposal's test of a value of `size` bytes against the filter's rate; STATUS_SUCCESS or
// STATUS_NO_MATCH.
NTSTATUS WaveProposalMatches(const void* value, ULONG size, ULONG rate);

// The format check of a new pin or SetFormat: the format in `format` (the port has checked
// that its FormatSize bytes are there), the pin's channel limit and the filter's rate. On
// success the slot's fields in *out.
BOOLEAN WaveFormatCheck(const KSDATAFORMAT* format, ULONG channelLimit, ULONG filterRate, ClockManager* clock,
                        WaveSlotFormat* out);
// The data format's subformat is a GUID made from a wave format tag.
BOOLEAN WaveSubformatIsTag(const KSDATAFORMAT* format);
