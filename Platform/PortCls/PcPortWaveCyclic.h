// Port class's WaveCyclic port: the port object with its miniport and open pins, the filter
// file's pin counts, and the pin object with its stream, its DMA channel, its KS state and the
// position the port follows at each notification.
#pragma once

#include "Platform/PortCls/PortClsPrivate.h"

namespace Platform::PortCls {

class PortWaveCyclic;

constexpr ULONG kMaxWavePins = 16;

// What the port keeps of one open filter file: its pin instances. The file and each of its pins
// hold a reference, so a filter closed before its pins stays until they close.
struct WaveFilter
{
    volatile LONG references;
    ULONG instances[kMaxWavePins]; // under the port's lock
};

// One open pin of the port's filter.
struct WavePin
{
    LIST_ENTRY link; // in the port's pins, under the port's lock
    PortWaveCyclic* port;
    WaveFilter* filter;
    ULONG pinId;
    BOOLEAN capture;
    PMINIPORTWAVECYCLICSTREAM stream;
    PDMACHANNEL dma;
    PSERVICEGROUP group;  // the stream's service group, referenced, or NULL
    PKSDATAFORMAT format; // the pin's current format (pool)
    KSSTATE state;        // written under the port's lock, by one state walk at a time (stateLock)
    KEVENT stateLock;
    ULONG framing;  // bytes per notification, from SetNotificationFreq
    ULONG interval; // ms between notifications, from SetNotificationFreq
    // The position the port followed at the notifications of the running pin: the last byte
    // offset read and the bytes the device went through since the pin left STOP.
    ULONG lastOffset;
    ULONGLONG bytesMoved;
    ULONG notifications;
};

// Drops a reference on the filter's record, freeing it with the last.
void ReleaseFilter(WaveFilter* filter);

class PortWaveCyclic final : public IPortWaveCyclic,
                             public IUnregisterSubdevice,
                             public IServiceSink,
                             public ISubdevicePort,
                             public CUnknown
{
public:
    explicit PortWaveCyclic(PUNKNOWN outer);
    ~PortWaveCyclic() override;

    DECLARE_STD_UNKNOWN()

    // IPort, IPortWaveCyclic
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
         PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                       ULONG DmaIndex, ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed) override;
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                        ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                        DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) override;
    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    // IServiceSink: the group's DPC follows the running pins' positions.
    STDMETHODIMP_(void) RequestService() override;
    // ISubdevicePort
    NTSTATUS CreateFilter(PIRP irp, PFILE_OBJECT file) override;
    NTSTATUS CreatePin(PIRP irp, PFILE_OBJECT file, SubdeviceFile* filter) override;
    NTSTATUS FileRequest(PIRP irp, SubdeviceFile* file) override;
    void ReleaseChildren() override;
    ULONG Categories(const GUID* const** categories) override;

    // The pin's buffer and progress (host side of the engine's copy, QueryWavePin).
    void PinInfo(WavePin* pin, struct WavePinInfo* info);

private:
    // Pins (PcWavePin.cpp).
    NTSTATUS ValidateConnect(const PCFILTER_DESCRIPTOR* descriptor, PFILE_OBJECT file, ULONG* pinId,
                             PKSDATAFORMAT* format);
    void ClosePin(WavePin* pin);
    NTSTATUS SetPinState(WavePin* pin, KSSTATE target);
    NTSTATUS SetPinFormat(WavePin* pin, const KSDATAFORMAT* format);
    void FollowPosition(WavePin* pin);
    // Properties (PcWaveProperties.cpp).
    struct PropertyCall; // one property request, its buffers copied in (PcWaveProperties.cpp)
    NTSTATUS Property(PIRP irp, SubdeviceFile* file);
    NTSTATUS FilterProperty(PropertyCall& call, WaveFilter* filter);
    NTSTATUS PinProperty(PropertyCall& call, WavePin* pin);
    NTSTATUS Intersect(PropertyCall& call, ULONG pinId);
    void JoinGroup(PSERVICEGROUP group);
    void LeaveGroup(PSERVICEGROUP group);

    KSPIN_LOCK lock_;
    PDEVICE_OBJECT device_ = nullptr;
    PUNKNOWN unknownMiniport_ = nullptr;        // as Init had it, the major target of requests
    PMINIPORTWAVECYCLIC miniport_ = nullptr;    // referenced until ReleaseChildren
    PPCFILTER_DESCRIPTOR descriptor_ = nullptr; // the miniport's, while the miniport is held
    // The groups the port is a member of (referenced), with the pins that use each.
    static constexpr ULONG kMaxGroups = 8;
    PSERVICEGROUP groups_[kMaxGroups] = {};
    ULONG groupUsers_[kMaxGroups] = {};
    ULONG groupCount_ = 0;
    LIST_ENTRY pins_;
    ULONG globalInstances_[kMaxWavePins] = {};
    bool children_ = false; // between a successful Init and ReleaseChildren
    // The categories the filter's device interfaces are registered under.
    const GUID* categories_[8] = {};
    ULONG categoryCount_ = 0;
};

} // namespace Platform::PortCls
