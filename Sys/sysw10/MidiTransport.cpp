// The unit's MIDI transport through its lifecycle: the start, stop and resume of both pipes, the
// resume pending at S0, the tick's watchdogs, the MidiWorker's restarts, the change of the MIDI
// alternate, and what the device-parameter block and the in-use test get from the pipes.
#include "AdapterObject.h"
#include "MidiTransport.h"
#include "UnitHandlers.h"
#include "UnitLifecycle.h"
#include "UsbConfig.h"

ULONG StartMidiTransport(UsbDevice* usbDevice)
{
    PAGED_CODE();
    if (!MidiOutPipePrepare(&usbDevice->midiOut)) {
        return 0;
    }
    if (!MidiInPipePrepare(&usbDevice->midiIn)) {
        MidiOutSetState(&usbDevice->midiOut, kMidiOutStopped);
        MidiOutPipeRelease(&usbDevice->midiOut);
        return 0;
    }
    MidiInSubmitRead(&usbDevice->midiIn);
    return 1;
}

void StopMidiTransport(UsbDevice* usbDevice, ULONG outState, BOOLEAN freePackets)
{
    PAGED_CODE();
    MidiOutSetState(&usbDevice->midiOut, outState);
    MidiOutStopAndClear(&usbDevice->midiOut);
    MidiInStopAndClear(&usbDevice->midiIn);
    if (freePackets) {
        MidiOutPipeRelease(&usbDevice->midiOut);
        MidiInPipeRelease(&usbDevice->midiIn);
    }
}

void ResumeMidiTransport(UsbDevice* usbDevice)
{
    PAGED_CODE();
    MidiOutSetState(&usbDevice->midiOut, kMidiOutRunning);
    MidiOutKick(&usbDevice->midiOut);
    MidiInSubmitRead(&usbDevice->midiIn);
}

void MidiOutResumePending(UsbDevice* usbDevice)
{
    PAGED_CODE();
    MidiOutPipe* pipe = &usbDevice->midiOut;
    KIRQL irql;
    KeAcquireSpinLock(&pipe->lock, &irql);
    if (pipe->state != kMidiOutRunning) {
        pipe->state = kMidiOutResumePending;
    }
    KeReleaseSpinLock(&pipe->lock, irql);
}

void RestartMidiOnAlternate(UsbDevice* usbDevice, ULONG alternate)
{
    PAGED_CODE();
    if (usbDevice->binding.highSpeed == 0) {
        return;
    }
    if (!usbDevice->midiWorkerStarted) {
        // The MIDI side is stopped (low power): nothing is sent to a device in D3; the next D0
        // selects the alternate the settings ask for.
        return;
    }
    // The OUT ring is kept: what was sent before and during the selection goes out after it.
    UnitStopMidi(usbDevice, kMidiOutResumePending, FALSE);
    SetMidiAlternate(usbDevice, alternate);
    UnitResumeMidi(usbDevice);
}

void MidiOutWatchdog(UsbDevice* usbDevice, MidiWorker* worker)
{
    MidiOutWatchdogTick(&usbDevice->midiOut, worker);
}

void MidiInWatchdog(UsbDevice* usbDevice, MidiWorker* worker)
{
    MidiInWatchdogTick(&usbDevice->midiIn, worker);
}

void RestartMidiOutPipe(UsbDevice* usbDevice)
{
    PAGED_CODE();
    if (usbDevice->midiOut.transfer.irp != nullptr) {
        MidiOutRestart(&usbDevice->midiOut);
    }
}

void RestartMidiInPipe(UsbDevice* usbDevice)
{
    PAGED_CODE();
    if (usbDevice->midiIn.transfer.irp != nullptr) {
        MidiInRestart(&usbDevice->midiIn);
    }
}

void GetMidiParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links)
{
    links->midiOut = &usbDevice->midiOut.exclusiveSender;
    links->collector = &usbDevice->midiIn.collector;
}

BOOLEAN MidiStreamsOpen(UsbDevice* usbDevice)
{
    KIRQL irql;
    KeAcquireSpinLock(&usbDevice->midiOut.lock, &irql);
    ULONG render = usbDevice->midiOut.renderPort.openCount;
    KeReleaseSpinLock(&usbDevice->midiOut.lock, irql);
    KeAcquireSpinLock(&usbDevice->midiIn.lock, &irql);
    ULONG capture = usbDevice->midiIn.capturePort.openCount;
    KeReleaseSpinLock(&usbDevice->midiIn.lock, irql);
    return render != 0 || capture != 0;
}
