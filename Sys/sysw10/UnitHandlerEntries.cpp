// The entry points of the unit's components that do not exist yet. Each answers as a unit
// without that component would, until the component replaces it.
#include "UnitHandlers.h"
#include "Shared/ControlCodes.h"

namespace {

// Notes which entry point a request reached, and its code when the entry point is given one.
void NoteCall(DeviceParamBlock* block, ULONG entry, PIRP irp)
{
    block->placeholderCalls.reached |= entry;
    if (irp != nullptr) {
        block->placeholderCalls.lastCode =
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    }
}

} // namespace

NTSTATUS AsioIoctl(UsbDevice* usbDevice, PIRP irp)
{
    NoteCall(&usbDevice->paramBlock, kReachedAsio, irp);
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_ASIO_RESERVED_84B || code == IOCTL_ASIO_RESERVED_84D) {
        // Reserved codes without a case of their own.
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_NOT_IMPLEMENTED;
}

void AsioSettingsChanged(UsbDevice* usbDevice)
{
    UNREFERENCED_PARAMETER(usbDevice);
}

BOOLEAN UnitStreamsActive(UsbDevice* usbDevice)
{
    // The MIDI streams' part is still a placeholder.
    return InterlockedCompareExchange(&usbDevice->paramBlock.placeholderCalls.streamsActive, 0, 0) != 0 ||
           EngineStreamsActive(usbDevice);
}

volatile LONG g_PlaceholderFailStart = 0;

ULONG StartMidiTransport(UsbDevice* usbDevice)
{
    NoteCall(&usbDevice->paramBlock, kReachedMidiStart, nullptr);
    return (InterlockedCompareExchange(&g_PlaceholderFailStart, 0, 0) & kReachedMidiStart) == 0;
}

void GetParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links)
{
    UNREFERENCED_PARAMETER(usbDevice);
    links->midiOut = nullptr;
    links->collector = nullptr;
    links->engine = EngineParamLink(usbDevice);
}

void StopMidiTransport(UsbDevice* usbDevice, BOOLEAN freePackets)
{
    UNREFERENCED_PARAMETER(freePackets);
    NoteCall(&usbDevice->paramBlock, kReachedMidiStop, nullptr);
}

void ResumeMidiTransport(UsbDevice* usbDevice)
{
    NoteCall(&usbDevice->paramBlock, kReachedMidiResume, nullptr);
}

void MidiOutResumePending(UsbDevice* usbDevice)
{
    UNREFERENCED_PARAMETER(usbDevice);
}

void RestartMidiOnAlternate(UsbDevice* usbDevice, ULONG alternate)
{
    // No MIDI pipes yet: the selection always succeeds at high speed.
    if (usbDevice->binding.highSpeed != 0) {
        usbDevice->midiAlternate = alternate;
    }
}

void MidiOutWatchdog(UsbDevice* usbDevice, MidiWorker* worker)
{
    UNREFERENCED_PARAMETER(worker);
    InterlockedIncrement(&usbDevice->paramBlock.placeholderCalls.ticks.watchdogRuns);
}

void MidiInWatchdog(UsbDevice* usbDevice, MidiWorker* worker)
{
    UNREFERENCED_PARAMETER(worker);
    InterlockedIncrement(&usbDevice->paramBlock.placeholderCalls.ticks.watchdogRuns);
}

void RestartMidiOutPipe(UsbDevice* usbDevice)
{
    InterlockedIncrement(&usbDevice->paramBlock.placeholderCalls.ticks.outRestarts);
}

void RestartMidiInPipe(UsbDevice* usbDevice)
{
    InterlockedIncrement(&usbDevice->paramBlock.placeholderCalls.ticks.inRestarts);
}
