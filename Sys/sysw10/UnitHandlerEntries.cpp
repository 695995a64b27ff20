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
    return MidiStreamsOpen(usbDevice) || EngineStreamsActive(usbDevice) ||
           InterlockedCompareExchange(&usbDevice->paramBlock.placeholderCalls.streamsActive, 0, 0) != 0;
}

volatile LONG g_PlaceholderFailStart = 0;

void GetParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links)
{
    GetMidiParamLinks(usbDevice, links);
    links->engine = EngineParamLink(usbDevice);
}
