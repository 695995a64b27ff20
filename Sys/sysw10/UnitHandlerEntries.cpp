// The entry points of the unit's components that do not exist yet. Each answers as a unit
// without that component would, until the component replaces it.
#include "UnitHandlers.h"

NTSTATUS ClockIoctl(UsbDevice* usbDevice, PIRP irp)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS AsioIoctl(UsbDevice* usbDevice, PIRP irp)
{
    return STATUS_NOT_IMPLEMENTED;
}

void AsioSettingsChanged(UsbDevice* usbDevice) {}

BOOLEAN ParamRequestIoctl(DeviceParamBlock* block, PIRP irp, PVOID request)
{
    return FALSE;
}

NTSTATUS InputMonitorIoctl(DeviceParamBlock* block, const InputMonitorFields* fields)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PeakStreamIoctl(DeviceParamBlock* block, ULONG value, PRKEVENT event)
{
    // No engine yet: only the switch state is kept.
    block->peakStream.on = value == 1 ? 1 : 0;
    block->peakStream.switches += 1;
    block->peakStream.lastValue = value;
    block->peakStream.event = event;
    return STATUS_NOT_IMPLEMENTED;
}

BOOLEAN UnitStreamsActive(UsbDevice* usbDevice)
{
    return FALSE;
}

void RestartMidiOnAlternate(UsbDevice* usbDevice, ULONG alternate)
{
    // No MIDI pipes yet: the selection always succeeds at high speed.
    if (usbDevice->binding.highSpeed != 0) {
        usbDevice->midiAlternate = alternate;
    }
}

NTSTATUS DispatchPortClassDevice(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}
