// Host-only: the driver library as the simulated machine's loader sees it. A program linked with
// the 64-bit library (asio2ours) or the 32-bit one (asio3264) installs it with
// Platform::InstallLinkedModule(AsioDriverModule()); processes of its width then load it by its
// file name, and regsvr32 (Platform::RegisterServer) or COM find it there.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/UserModeHost.h"

#include <string>

#include "Asio2Ours/HostExport.h"

// The library's full path in the system directory of its width.
ASIO_HOST_EXPORT std::u16string AsioDriverPath();
// Its path, width, entry routine and the five exports with their ordinals.
ASIO_HOST_EXPORT Platform::LinkedModule AsioDriverModule();
