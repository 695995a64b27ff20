// KsCreatePin: the pin create is a create relative to the filter's handle whose name is the pin
// string, a backslash, and the binary connect request with its data format.
#include "Platform/Win32/KsUser.h"
#include "Platform/Nt/IoPrivate.h"

#include <cstring>

namespace {

// Generic rights become the file rights the handle is granted, as for any file open.
ACCESS_MASK FileAccess(ACCESS_MASK access)
{
    ACCESS_MASK result = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    result |= (access & GENERIC_READ) ? FILE_GENERIC_READ : 0;
    result |= (access & GENERIC_WRITE) ? FILE_GENERIC_WRITE : 0;
    result |= (access & GENERIC_EXECUTE) ? FILE_GENERIC_EXECUTE : 0;
    result |= (access & GENERIC_ALL) ? FILE_ALL_ACCESS : 0;
    return result | SYNCHRONIZE;
}

} // namespace

DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                  PHANDLE ConnectionHandle)
{
    if (Connect == nullptr || ConnectionHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *ConnectionHandle = nullptr;
    auto format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    ULONG formatSize = format->FormatSize;
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > 0x8000) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string name = Platform::IopString(KSSTRING_Pin);
    name.push_back(u'\\');
    size_t bytes = sizeof(KSPIN_CONNECT) + formatSize;
    size_t start = name.size();
    name.resize(start + (bytes + 1) / 2, u'\0');
    std::memcpy(&name[start], Connect, sizeof(KSPIN_CONNECT));
    std::memcpy(reinterpret_cast<char*>(&name[start]) + sizeof(KSPIN_CONNECT), format, formatSize);
    HANDLE handle = nullptr;
    NTSTATUS status =
        Platform::IoCreateRelatedFileForUser(FilterHandle, name, FileAccess(DesiredAccess), 0, &handle);
    if (!NT_SUCCESS(status)) {
        return status == STATUS_INVALID_HANDLE || status == STATUS_OBJECT_TYPE_MISMATCH
                   ? ERROR_INVALID_HANDLE
                   : RtlNtStatusToDosError(status);
    }
    *ConnectionHandle = handle;
    return ERROR_SUCCESS;
}
