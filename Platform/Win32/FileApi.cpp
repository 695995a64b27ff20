// Files and device I/O of Win32: CreateFileW opens a device by its "\\.\name" path through the
// I/O manager (a disk path goes to DiskFiles.cpp), DeviceIoControl sends one synchronous device control
// request. Handles are closed with the core's CloseHandle (the last handle sends IRP_MJ_CLEANUP, the last
// reference IRP_MJ_CLOSE).
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Win32/DiskFiles.h"
#include "Platform/Win32/Windows.h"
#include "Sim/Core/Thread.h"

namespace {

// Maps the generic rights of a Win32 open to the file rights that the handle is granted.
ACCESS_MASK FileAccessFromGeneric(DWORD access)
{
    ACCESS_MASK result = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) {
        result |= FILE_GENERIC_READ;
    }
    if (access & GENERIC_WRITE) {
        result |= FILE_GENERIC_WRITE;
    }
    if (access & GENERIC_EXECUTE) {
        result |= FILE_GENERIC_EXECUTE;
    }
    if (access & GENERIC_ALL) {
        result |= FILE_ALL_ACCESS;
    }
    return result | SYNCHRONIZE;
}

bool DispositionFromWin32(DWORD creationDisposition, ULONG* disposition)
{
    switch (creationDisposition) {
    case CREATE_NEW:
        *disposition = FILE_CREATE;
        return true;
    case CREATE_ALWAYS:
        *disposition = FILE_OVERWRITE_IF;
        return true;
    case OPEN_EXISTING:
        *disposition = FILE_OPEN;
        return true;
    case OPEN_ALWAYS:
        *disposition = FILE_OPEN_IF;
        return true;
    case TRUNCATE_EXISTING:
        *disposition = FILE_OVERWRITE;
        return true;
    default:
        return false;
    }
}

DWORD ErrorFromStatus(NTSTATUS status)
{
    if (status == STATUS_INVALID_HANDLE || status == STATUS_OBJECT_TYPE_MISMATCH) {
        return ERROR_INVALID_HANDLE;
    }
    return RtlNtStatusToDosError(status);
}

} // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    ULONG disposition = 0;
    if (lpFileName == nullptr || !DispositionFromWin32(dwCreationDisposition, &disposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only synchronous device I/O exists in the simulation.
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // "\\.\name" and "\\?\name" are "\??\name" in the object namespace; the simulation has no
    // file system behind other paths.
    std::u16string name = Platform::IopString(lpFileName);
    if (Platform::IsDiskPath(name)) {
        return Platform::CreateDiskFile(name, dwDesiredAccess, dwShareMode, dwCreationDisposition);
    }
    if (name.size() < 4 || name[0] != u'\\' || name[1] != u'\\' || (name[2] != u'.' && name[2] != u'?') ||
        name[3] != u'\\') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path = u"\\??\\" + name.substr(4);
    HANDLE handle = nullptr;
    NTSTATUS status =
        Platform::IoCreateFileForUser(path, FileAccessFromGeneric(dwDesiredAccess), dwShareMode, disposition,
                                      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
    if (!NT_SUCCESS(status)) {
        SetLastError(ErrorFromStatus(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped)
{
    // Entering and leaving the kernel are points in user mode, where a termination takes effect.
    Sim::TerminationPoint();
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status = Platform::IoDeviceControlForUser(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                       lpOutBuffer, nOutBufferSize, &ioStatus);
    Sim::TerminationPoint();
    if (lpOverlapped != nullptr) {
        lpOverlapped->Internal = ULONG_PTR(ULONG(status));
        lpOverlapped->InternalHigh = ioStatus.Information;
    }
    // Success (any success status, 1 included) and warnings report the byte count; errors not.
    if (!NT_ERROR(status) && lpBytesReturned != nullptr) {
        *lpBytesReturned = DWORD(ioStatus.Information);
    }
    if (NT_SUCCESS(status)) {
        return TRUE;
    }
    SetLastError(ErrorFromStatus(status));
    return FALSE;
}
