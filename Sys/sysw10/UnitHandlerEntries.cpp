// The entry points of the unit's components that do not exist yet. Each answers as a unit
// without that component would, until the component replaces it.
#include "UnitHandlers.h"
#include "MidiTransport.h"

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
