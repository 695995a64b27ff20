// What the unit asks of its MIDI transport and its engine together: the in-use test and the
// device-parameter block's links.
#include "UnitHandlers.h"
#include "MidiTransport.h"

BOOLEAN UnitStreamsActive(UsbDevice* usbDevice)
{
    return MidiStreamsOpen(usbDevice) || EngineStreamsActive(usbDevice);
}

void GetParamLinks(UsbDevice* usbDevice, DeviceParamLinks* links)
{
    GetMidiParamLinks(usbDevice, links);
    links->engine = EngineParamLink(usbDevice);
}
