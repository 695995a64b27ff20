// The MIDI OUT pipe (bodies still to come).
#include "MidiOutPipe.h"
#include "AdapterObject.h"

BOOLEAN MidiExclusiveSender::SendExclusive(const UCHAR* bytes, ULONG length, UsbMidiEncoderState* encoder)
{
    ULONG count = length;
    MidiOutSend(pipe, kMidiParamCable, bytes, &count, encoder);
    return count == 0;
}

void MidiOutPipeInitialize(MidiOutPipe* pipe, UsbDevice* owner, UsbPipe* usbPipe)
{
    pipe->usbPipe = usbPipe;
    pipe->owner = owner;
    KeInitializeSpinLock(&pipe->lock);
    KeInitializeEvent(&pipe->stopEvent, NotificationEvent, FALSE);
    pipe->state = kMidiOutStopped;
    pipe->renderPort.pipe = pipe;
    pipe->renderPort.cable = kMidiPortCable;
    pipe->exclusiveSender.pipe = pipe;
}

ULONG MidiOutPipePrepare(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
    return 1;
}

void MidiOutPipeRelease(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

ULONG MidiOutSend(MidiOutPipe* pipe, ULONG cable, const UCHAR* bytes, ULONG* count, UsbMidiEncoderState* encoder)
{
    UNREFERENCED_PARAMETER(pipe);
    UNREFERENCED_PARAMETER(cable);
    UNREFERENCED_PARAMETER(bytes);
    UNREFERENCED_PARAMETER(encoder);
    *count = 0;
    return 1;
}

void MidiOutKick(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiOutSetState(MidiOutPipe* pipe, ULONG state)
{
    pipe->state = state;
}

void MidiOutStop(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiOutStopAndClear(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiOutRestart(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
}

void MidiOutWatchdogTick(MidiOutPipe* pipe, MidiWorker* worker)
{
    UNREFERENCED_PARAMETER(pipe);
    UNREFERENCED_PARAMETER(worker);
}

ULONG MidiOpenRender(MidiRenderPort* port, MidiOutPipe** pipe, ULONG* cable)
{
    *pipe = port->pipe;
    *cable = port->cable;
    return 1;
}

void MidiCloseRender(MidiRenderPort* port)
{
    UNREFERENCED_PARAMETER(port);
}

ULONG MidiOutQueuedPackets(MidiOutPipe* pipe)
{
    UNREFERENCED_PARAMETER(pipe);
    return 0;
}
