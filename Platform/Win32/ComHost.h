// Host-only: COM set-up helpers for tests on the current machine.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/ObjBase.h"
#include "Platform/Win32/UserModeHost.h"

#include <string>

namespace Platform {

// regsvr32 in the calling simulated process: loads the library by its path, calls its
// DllRegisterServer (or DllUnregisterServer) and frees it. Answers the export's result, or the
// HRESULT of the load failure (HRESULT_FROM_WIN32 of the error) or of a missing export.
HRESULT RegisterServer(const std::u16string& path);
HRESULT UnregisterServer(const std::u16string& path);

} // namespace Platform
