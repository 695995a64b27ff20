// The disk-file side of CreateFileW (paths "X:\..."), shared by FileApi.cpp and DiskFiles.cpp.
#pragma once

#include "Platform/Win32/Windows.h"

#include <string>

namespace Platform {

// "X:\..." (or "X:/..."): a path on the machine's disk rather than a device.
bool IsDiskPath(const std::u16string& path);
// CreateFileW for a disk path; the Win32 answer with the last error set.
HANDLE CreateDiskFile(const std::u16string& path, DWORD access, DWORD share, DWORD disposition);

} // namespace Platform
