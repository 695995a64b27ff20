// The MIDI IN pipe (bodies still to come).
#include "MidiInPipe.h"
#include "AdapterObject.h"

void MidiInPipeInitialize(MidiInPipe* pipe, UsbDevice* owner, UsbPipe* usbPipe)
{
    pipe->usbPipe = usbPipe;
    pipe->owner = owner;
    KeInitializeSpinLock(&pipe->lock);
    KeInitializeEvent(&pipe->stopEvent, NotificationEvent, FALSE);
    pipe->capturePort.pipe = pipe;
}

ULONG MidiInPipePrepare(MidiInPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
    return 1;
}

void MidiInPipeRelease(MidiInPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiInSubmitReadLocked(MidiInPipe* pipe, KIRQL* oldIrql)
{
    UNREFERENCED_PARAMETER(pipe);
    UNREFERENCED_PARAMETER(oldIrql);
}

void MidiInSubmitRead(MidiInPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiInStop(MidiInPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiInStopAndClear(MidiInPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiInRestart(MidiInPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiInWatchdogTick(MidiInPipe* pipe, MidiWorker* worker)
{
    UNREFERENCED_PARAMETER(pipe);
    UNREFERENCED_PARAMETER(worker);
}

void MidiInRoutePacketsLocked(MidiInPipe* pipe, const UCHAR* data, ULONG length)
{
    UNREFERENCED_PARAMETER(pipe);
    UNREFERENCED_PARAMETER(data);
    UNREFERENCED_PARAMETER(length);
}

MidiCaptureRing* MidiOpenCapture(MidiCapturePort* port, IMidiCaptureStream* stream)
{
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(stream);
    return nullptr;
}

void MidiCloseCapture(MidiCapturePort* port, MidiCaptureRing* ring)
{
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(ring);
}

void MidiCaptureSetRunning(MidiCaptureRing* ring, BOOLEAN running)
{
    ring->running = running;
}

ULONG MidiReadCapture(MidiCaptureRing* ring, PUCHAR buffer, ULONG size)
{
    UNREFERENCED_PARAMETER(ring);
    UNREFERENCED_PARAMETER(buffer);
    UNREFERENCED_PARAMETER(size);
    return 0;
}
