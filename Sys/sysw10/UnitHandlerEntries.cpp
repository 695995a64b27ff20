// The entry points of the unit's components that do not exist yet. Each answers as a unit
// without that component would, until the component replaces it.
#include "UnitHandlers.h"
#include "MidiTransport.h"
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

NTSTATUS ClockIoctl(UsbDevice* usbDevice, PIRP irp)
{
    NoteCall(&usbDevice->paramBlock, kReachedClock, irp);
    return STATUS_NOT_IMPLEMENTED;
}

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
    return MidiStreamsOpen(usbDevice) ||
           InterlockedCompareExchange(&usbDevice->paramBlock.placeholderCalls.streamsActive, 0, 0) != 0;
}

volatile LONG g_PlaceholderFailStart = 0;

ULONG StartStreamEngine(UsbDevice* usbDevice)
{
    NoteCall(&usbDevice->paramBlock, kReachedEngineStart, nullptr);
    return (InterlockedCompareExchange(&g_PlaceholderFailStart, 0, 0) & kReachedEngineStart) == 0;
}

void GetParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links)
{
    GetMidiParamLinks(usbDevice, links);
    links->engine = nullptr;
}

ULONG EnginePowerCommand(UsbDevice* usbDevice, ULONG command)
{
    NoteCall(&usbDevice->paramBlock, command == 0 ? kReachedEngineResume : kReachedEngineSuspend, nullptr);
    return 1;
}

void StopStreamEngine(UsbDevice* usbDevice)
{
    NoteCall(&usbDevice->paramBlock, kReachedEngineStop, nullptr);
}

void EngineTick(UsbDevice* usbDevice, ULONG elapsed)
{
    // No engine yet: the tick's elapsed times are kept for the tests.
    PlaceholderTicks* ticks = &usbDevice->paramBlock.placeholderCalls.ticks;
    ticks->lastElapsed = elapsed;
    if (ticks->minElapsed == 0 || elapsed < ticks->minElapsed) {
        ticks->minElapsed = elapsed;
    }
    if (elapsed > ticks->maxElapsed) {
        ticks->maxElapsed = elapsed;
    }
    InterlockedIncrement(&ticks->engineTicks);
    if (ticks->probe != nullptr) {
        ticks->probe(ticks->probeContext);
    }
}
