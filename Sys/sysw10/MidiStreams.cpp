// The MIDI render and capture streams over the USB-MIDI transport.
#include "MidiStreams.h"
#include "MidiMiniport.h"

// ---- Render ---------------------------------------------------------------------------------

MidiRenderStream::MidiRenderStream(PUNKNOWN outer) : CUnknown(outer)
{
    miniport = nullptr;
    pipe = nullptr;
    RtlZeroMemory(&encoder, sizeof(encoder));
    cable = kMidiPortCable;
    state = KSSTATE_STOP;
    // Stays FALSE until MidiOpenRender accepts the stream, so the destructor gives a count back to
    // the render port only for a stream that the port actually counted.
    opened = FALSE;
}

MidiRenderStream::~MidiRenderStream()
{
    // Only a stream that the port counted gives its count back.
    if (opened) {
        MidiCloseRender(miniport->renderPort);
    }
    RtlZeroMemory(&encoder, sizeof(encoder));
    // miniport is null only when Open was never called. Open takes its reference before the port
    // can refuse, so a refused stream still releases it here.
    if (miniport != nullptr) {
        static_cast<PMINIPORTMIDI>(miniport)->Release();
    }
}

BOOLEAN MidiRenderStream::Open(MidiMiniport* owner)
{
    miniport = owner;
    static_cast<PMINIPORTMIDI>(miniport)->AddRef();
    // The port can overwrite cable. A refusal (four render streams already open) leaves opened
    // FALSE, and the caller sees FALSE.
    opened = MidiOpenRender(miniport->renderPort, &pipe, &cable) != 0;
    return opened;
}

STDMETHODIMP_(NTSTATUS) MidiRenderStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    // Both IIDs resolve to the same IMiniportMidiStream base. The caller gets an added reference
    // on success, or a null pointer with STATUS_INVALID_PARAMETER.
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTMIDISTREAM>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IMiniportMidiStream)) {
        *object = PVOID(static_cast<PMINIPORTMIDISTREAM>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiRenderStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    UNREFERENCED_PARAMETER(DataFormat);
    // The stream carries a plain byte stream, so every format is accepted unchanged.
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiRenderStream::SetState(KSSTATE State)
{
    // The state is only recorded. Write never checks it: whether bytes go out depends on the
    // pipe's own MidiOutState.
    state = State;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiRenderStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead)
{
    UNREFERENCED_PARAMETER(BufferAddress);
    UNREFERENCED_PARAMETER(BufferLength);
    *BytesRead = 0;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) MidiRenderStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)
{
    ULONG remaining = BytesToWrite;
    // MidiOutSend's answer is ignored. remaining comes back as the bytes not consumed. For
    // example, 10 bytes with 3 left over report 7 written. A stopped pipe drops the bytes and
    // returns 0, so all 10 count as written.
    MidiOutSend(pipe, cable, static_cast<const UCHAR*>(BufferAddress), &remaining, &encoder);
    *BytesWritten = BytesToWrite - remaining;
    return STATUS_SUCCESS;
}

// ---- Capture --------------------------------------------------------------------------------

MidiCaptureStream::MidiCaptureStream(PUNKNOWN outer) : CUnknown(outer)
{
    miniport = nullptr;
    capturePort = nullptr;
    ring = nullptr;
    state = KSSTATE_STOP;
}

MidiCaptureStream::~MidiCaptureStream()
{
    // ring is non-null only after a successful Open. Closing it through the port saved at Open
    // frees that capture slot.
    if (ring != nullptr) {
        MidiCloseCapture(capturePort, ring);
        ring = nullptr;
    }
    if (miniport != nullptr) {
        static_cast<PMINIPORTMIDI>(miniport)->Release();
    }
}

BOOLEAN MidiCaptureStream::Open(MidiMiniport* owner)
{
    miniport = owner;
    static_cast<PMINIPORTMIDI>(miniport)->AddRef();
    // capturePort is kept in the stream so the destructor can close the ring without going back
    // through the miniport.
    capturePort = miniport->capturePort;
    ring = MidiOpenCapture(capturePort, this);
    return ring != nullptr;
}

STDMETHODIMP_(NTSTATUS) MidiCaptureStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<PMINIPORTMIDISTREAM>(this)));
    } else if (IsEqualGUIDAligned(iid, IID_IMiniportMidiStream)) {
        *object = PVOID(static_cast<PMINIPORTMIDISTREAM>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiCaptureStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    UNREFERENCED_PARAMETER(DataFormat);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiCaptureStream::SetState(KSSTATE State)
{
    state = State;
    // Only run and stop move the ring; acquire and pause leave it as it was.
    if (State == KSSTATE_RUN) {
        MidiCaptureSetRunning(ring, TRUE);
    } else if (State == KSSTATE_STOP) {
        MidiCaptureSetRunning(ring, FALSE);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiCaptureStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead)
{
    *BytesRead = MidiReadCapture(ring, static_cast<PUCHAR>(BufferAddress), BufferLength);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) MidiCaptureStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)
{
    UNREFERENCED_PARAMETER(BufferAddress);
    UNREFERENCED_PARAMETER(BytesToWrite);
    *BytesWritten = 0;
    // Capture streams only read; writes are refused with nothing consumed.
    return STATUS_UNSUCCESSFUL;
}

void MidiCaptureStream::CaptureDataArrived()
{
    // At DISPATCH_LEVEL under the pipe's lock: the port serves the group later.
    miniport->port->Notify(miniport->serviceGroup);
}
