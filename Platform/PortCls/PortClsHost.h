// Host side of port class: what the simulation's clients use to find a registered subdevice, as
// the set-up API's enumeration of device interfaces does on Windows, and to reach a wave pin's
// cyclic buffer.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/PortCls/PortCls.h"

#include <string>
#include <vector>

namespace Platform::PortCls {

// The Win32 paths ("\\?\...\<reference string>") of the port class device's subdevices that are
// registered under the interface category, in registration order.
std::vector<std::u16string> SubdeviceInterfacePaths(PDEVICE_OBJECT portClassDevice, const GUID& category);

// A WaveCyclic pin as the port sees it.
struct WavePinInfo
{
    PUCHAR buffer;        // the cyclic buffer the stream's DMA channel lends now
    ULONG size;           // its size in bytes
    ULONG framing;        // bytes per notification, as SetNotificationFreq answered
    ULONG notifications;  // notifications served while the pin ran, since it left STOP
    ULONGLONG bytesMoved; // bytes the device went through while the pin ran, since it left STOP
    LONGLONG streamTime;  // bytesMoved in 100 ns units (the stream's NormalizePhysicalPosition)
};

// The pin behind a handle of the calling process. On Windows the port copies the audio engine's
// stream requests into and out of the cyclic buffer; the simulated engine does that copy itself
// through `buffer` (valid while the pin is open and its format unchanged). A handle that is no
// WaveCyclic pin answers STATUS_INVALID_HANDLE. PASSIVE_LEVEL.
NTSTATUS QueryWavePin(HANDLE pin, WavePinInfo* info);

// Whether the driver of that name ("\Driver\...") was bound by PcInitializeAdapterDriver and
// port class's own unload routine has not run for it since.
bool AdapterDriverBound(const std::u16string& driverName);

} // namespace Platform::PortCls
