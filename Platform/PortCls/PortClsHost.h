// Host side of port class: what the simulation's clients use to find a registered subdevice, as
// the set-up API's enumeration of device interfaces does on Windows.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/PortCls/PortCls.h"

#include <string>
#include <vector>

namespace Platform::PortCls {

// The Win32 paths ("\\?\...\<reference string>") of the port class device's subdevices that are
// registered under the interface category, in registration order.
std::vector<std::u16string> SubdeviceInterfacePaths(PDEVICE_OBJECT portClassDevice, const GUID& category);

} // namespace Platform::PortCls
