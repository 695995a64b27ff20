// Port class's MIDI port: the port object with its miniport, service groups and open pins, and
// the pin object with its stream, its KS state and its queue of stream requests.
#pragma once

#include "Platform/PortCls/PortClsPrivate.h"

namespace Platform::PortCls {

class PortMidi;

// One open pin of the port's filter.
struct MidiPin
{
    LIST_ENTRY link; // in the port's pins, under the port's lock
    PortMidi* port;
    ULONG pinId;
    BOOLEAN capture;
    PMINIPORTMIDISTREAM stream;
    PSERVICEGROUP group; // the stream's service group, referenced, or NULL
    KSSTATE state;       // written under the port's lock, by one state walk at a time (stateLock)
    KEVENT stateLock;
    // Stream requests in arrival order (read requests of a capture pin, write requests of a render
    // pin), each with its locked stream header and data.
    LIST_ENTRY requests;
    // Render: where the head request stands (byte offset into its data, bytes of the current
    // event already written) and the time the last event was due (interrupt time).
    ULONG eventOffset;
    ULONG eventWritten;
    ULONGLONG lastEventTime;
    // Capture: the interrupt time at which the pin last entered RUN.
    ULONGLONG runTime;
    KTIMER timer; // render: the next event's due time, or a retry of a full output
    KDPC timerDpc;
};

// A stream request while it waits in a pin's queue (kept in IRP.Tail.Overlay.DriverContext).
struct StreamRequest
{
    PKSSTREAM_HEADER header; // system mapping of the caller's header
    PUCHAR data;             // system mapping of the caller's data, or NULL when there is none
    ULONG length;            // render: DataUsed; capture: FrameExtent
    ULONG used;              // capture: bytes filled
    ULONGLONG firstEventTime;
    ULONGLONG lastEventTime;
    // The request's cancel routine is set (it waits on the pin).
    BOOLEAN cancellable;
};

class PortMidi final : public IPortMidi,
                       public IUnregisterSubdevice,
                       public IServiceSink,
                       public ISubdevicePort,
                       public CUnknown
{
public:
    explicit PortMidi(PUNKNOWN outer);
    ~PortMidi() override;

    DECLARE_STD_UNKNOWN()

    // IPort, IPortMidi
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
         PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override;
    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    // IServiceSink: the group's DPC serves the capture pins.
    STDMETHODIMP_(void) RequestService() override;
    // ISubdevicePort
    NTSTATUS CreateFilter(PIRP irp, PFILE_OBJECT file) override;
    NTSTATUS CreatePin(PIRP irp, PFILE_OBJECT file, SubdeviceFile* filter) override;
    NTSTATUS FileRequest(PIRP irp, SubdeviceFile* file) override;
    void ReleaseChildren() override;
    ULONG Categories(const GUID* const** categories) override;

    // Runs a render pin's queue (DISPATCH_LEVEL, the port's lock held).
    void PumpRender(MidiPin* pin, LIST_ENTRY* done);

private:
    // Pin requests (PcMidiPin.cpp).
    NTSTATUS PinProperty(PIRP irp, MidiPin* pin);
    NTSTATUS PinStream(PIRP irp, MidiPin* pin, bool write);
    void ClosePin(MidiPin* pin);
    void SetPinState(MidiPin* pin, KSSTATE target);
    void ServeCapture(MidiPin* pin, LIST_ENTRY* done);
    static void RenderTimer(PKDPC, PVOID context, PVOID, PVOID);
    static void CancelStreamRequest(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS ValidateConnect(PFILE_OBJECT file, ULONG* pinId, PKSDATAFORMAT* format);
    void JoinGroup(PSERVICEGROUP group);

    KSPIN_LOCK lock_;
    PDEVICE_OBJECT device_ = nullptr;
    PMINIPORTMIDI miniport_ = nullptr; // referenced until ReleaseChildren
    PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
    // The groups the port is a member of (referenced).
    static constexpr ULONG kMaxGroups = 4;
    PSERVICEGROUP groups_[kMaxGroups] = {};
    ULONG groupCount_ = 0;
    LIST_ENTRY pins_;
    ULONG pinInstances_[8] = {};
    bool children_ = false; // between a successful Init and ReleaseChildren
};

// Completes the requests gathered on the list (after the port's lock is released).
void CompleteRequests(LIST_ENTRY* done);

} // namespace Platform::PortCls
