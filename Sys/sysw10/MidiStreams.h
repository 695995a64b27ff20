// The MIDI filter's streams: a render stream sends its client's bytes on cable 0 of the
// MidiOutPipe with an encoder state of its own (so a message may span Write calls); a capture
// stream reads its ring of the MidiInPipe and has the port notified when bytes arrive.
#pragma once

#include "KernelApi.h"
#include "MidiInPipe.h"
#include "MidiOutPipe.h"

class MidiMiniport;

class MidiRenderStream final : public IMiniportMidiStream, public CUnknown
{
public:
    explicit MidiRenderStream(PUNKNOWN outer);
    ~MidiRenderStream() override;

    DECLARE_STD_UNKNOWN();
    // IMiniportMidiStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

    // References the miniport and opens the render port; FALSE when the port refuses (four
    // render streams are open).
    BOOLEAN Open(MidiMiniport* miniport);

    MidiMiniport* miniport;
    MidiOutPipe* pipe;
    UsbMidiEncoderState encoder;
    ULONG cable;
    KSSTATE state;
    BOOLEAN opened;
};

class MidiCaptureStream final : public IMiniportMidiStream, public IMidiCaptureStream, public CUnknown
{
public:
    explicit MidiCaptureStream(PUNKNOWN outer);
    ~MidiCaptureStream() override;

    DECLARE_STD_UNKNOWN();
    // IMiniportMidiStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

    // The pipe appended bytes to the ring: the port is asked to serve the stream (it reads later).
    void CaptureDataArrived() override;

    // References the miniport and opens a capture ring; FALSE when refused (four capture
    // streams are open) or without pool.
    BOOLEAN Open(MidiMiniport* miniport);

    MidiMiniport* miniport;
    MidiCapturePort* capturePort;
    MidiCaptureRing* ring;
    KSSTATE state;
};
