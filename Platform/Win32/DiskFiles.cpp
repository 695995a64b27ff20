// Files of the machine's disk (Sim/Core/UserModules) as CreateFileW, ReadFile and WriteFile
// reach them: paths "X:\folder\name", the creation dispositions, the access a handle was opened
// with, sharing between opens, and a disk that can fill up. Rules from the CreateFileW, ReadFile
// and WriteFile pages.
#include "Platform/Win32/DiskFiles.h"

#include "Platform/Nt/Io.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/UserModules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// One open of a disk file: the body of a handle's object.
struct DiskFile
{
    // Also the key into modules.files, contents and openFiles, so two spellings that differ only
    // in case reach the same file.
    std::u16string key; // upper-cased path
    bool reads;
    bool writes;
    // Names this open's entry in modules.openFiles, which sharing checks consult; CloseLastHandle
    // erases it.
    uint64_t openId;
    // Byte offset of the next read or write. Each open has its own, so two handles to one file
    // move independently.
    uint64_t position;
};

struct DiskFileBody
{
    // The object body holds only this pointer; the DiskFile itself is on the heap, and DeleteBody
    // frees it.
    DiskFile* file;
};

void CloseLastHandle(PVOID body)
{
    DiskFile* file = static_cast<DiskFileBody*>(body)->file;
    Sim::UserModules& modules = Sim::UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    // Removing the entry ends this open's part in sharing checks, so a later CreateDiskFile no
    // longer conflicts with it.
    modules.openFiles.erase(file->openId);
}

void DeleteBody(PVOID body)
{
    delete static_cast<DiskFileBody*>(body)->file;
}

POBJECT_TYPE DiskFileType()
{
    // The type is created once, on the first call (a function-local static), and shared by every
    // disk-file handle.
    static POBJECT_TYPE type = Platform::CreateObjectType({"DiskFile", DeleteBody, CloseLastHandle});
    return type;
}

bool IsDriveRoot(const std::u16string& folder)
{
    // A folder part such as "C:", left after splitting "C:\A.TXT" at its last backslash.
    return folder.size() == 2 && folder[1] == u':';
}

// A folder exists as a drive root, a folder made empty, or while a file lies below it.
bool FolderExists(Sim::UserModules& modules, const std::u16string& folder)
{
    if (IsDriveRoot(folder) || modules.folders.count(folder) != 0) {
        return true;
    }
    std::u16string prefix = folder + u"\\";
    // Keys are ordered, so the first key not less than "C:\DOCS\" starts with that prefix whenever
    // any file lies below "C:\DOCS".
    auto below = modules.files.lower_bound(prefix);
    if (below != modules.files.end() && below->first.compare(0, prefix.size(), prefix) == 0) {
        return true;
    }
    // A folder that was made below this one, such as "C:\DOCS\SUB", also implies that "C:\DOCS"
    // exists.
    for (const std::u16string& made : modules.folders) {
        if (made.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool Conflicts(const Sim::UserModules::OpenFile& open, bool reads, bool writes, DWORD share)
{
    // Checks both ways: the existing open must share what the new one asks for, and the new one
    // must share what the existing open does. For example, an open that reads and shares only
    // FILE_SHARE_READ refuses a new writer, and a new reader that passes share 0 is refused by an
    // existing reader.
    return (reads && !(open.share & FILE_SHARE_READ)) || (writes && !(open.share & FILE_SHARE_WRITE)) ||
           (open.reads && !(share & FILE_SHARE_READ)) || (open.writes && !(share & FILE_SHARE_WRITE));
}

HANDLE Failed(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// The open behind a handle, referenced (release with ObfDereferenceObject on the body); null
// with the error for another kind of handle or an access the open lacks.
DiskFileBody* Reference(HANDLE handle, bool write, DWORD* error)
{
    PVOID body = nullptr;
    // The type argument makes a handle of any other kind fail here; access is then checked against
    // the open's own reads and writes flags.
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, DiskFileType(), UserMode, &body, nullptr);
    if (!NT_SUCCESS(status)) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    DiskFile* file = static_cast<DiskFileBody*>(body)->file;
    if (write ? !file->writes : !file->reads) {
        // The reference just taken is dropped before failing, so a refused call holds nothing.
        ObfDereferenceObject(body);
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return static_cast<DiskFileBody*>(body);
}

// The I/O routines require the count's address for a synchronous handle: Windows writes through
// it, so a null one faults there.
void RequireCount(const void* count, const char* routine)
{
    // Aborts the whole run rather than returning an error, mirroring the fault Windows would
    // raise.
    if (count == nullptr) {
        std::fprintf(stderr, "*** %s: null byte count with no OVERLAPPED (Windows writes through it)\n",
                     routine);
        std::abort();
    }
}

} // namespace

namespace Platform {

bool IsDiskPath(const std::u16string& path)
{
    // The drive letter may be either case. "c:/x" passes; "\\.\dev" and a bare "C:" do not.
    return path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/') &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

HANDLE CreateDiskFile(const std::u16string& path, DWORD access, DWORD share, DWORD disposition)
{
    Sim::RequireUserProcess("CreateFileW");
    std::u16string key = Sim::UpperPath(path);
    // For "C:\DIR\A.TXT" the slash is at 6, so name is "A.TXT" and folder is "C:\DIR". A trailing
    // backslash leaves the name empty, which answers ERROR_PATH_NOT_FOUND.
    size_t slash = key.rfind(u'\\');
    std::u16string name = key.substr(slash + 1);
    if (name.empty()) {
        return Failed(ERROR_PATH_NOT_FOUND);
    }
    // The scan starts after the "X:" drive part, so any further colon, a wildcard or a control
    // character below 32 makes the name invalid.
    for (char16_t c : key.substr(2)) {
        if (c < 32 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*' ||
            c == u':') {
            return Failed(ERROR_INVALID_NAME);
        }
    }
    // GENERIC_ALL grants both reading and writing. The specific data rights count too.
    bool reads = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    // Only GENERIC_WRITE or GENERIC_ALL allow truncation; FILE_WRITE_DATA alone is refused.
    if (disposition == TRUNCATE_EXISTING && !(access & (GENERIC_WRITE | GENERIC_ALL))) {
        return Failed(ERROR_INVALID_PARAMETER);
    }
    Sim::UserModules& modules = Sim::UserModules::Current();
    // The lock is held to the end of the function, so the existence checks, the sharing checks and
    // the table updates act as one step against other opens.
    std::lock_guard<std::mutex> guard(modules.lock);
    std::u16string folder = key.substr(0, slash);
    if (!FolderExists(modules, folder)) {
        return Failed(ERROR_PATH_NOT_FOUND);
    }
    // A path that names a folder, whether made or implied by files below it, cannot be opened as a
    // file.
    if (FolderExists(modules, key)) {
        return Failed(ERROR_ACCESS_DENIED); // a folder is no file
    }
    bool exists = modules.files.count(key) != 0;
    switch (disposition) {
    case CREATE_NEW:
        if (exists) {
            return Failed(ERROR_FILE_EXISTS);
        }
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        if (!exists) {
            return Failed(ERROR_FILE_NOT_FOUND);
        }
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        break;
    default:
        return Failed(ERROR_INVALID_PARAMETER);
    }
    // Each existing open of the same key is checked, and a single conflict refuses the open.
    for (auto& [id, open] : modules.openFiles) {
        if (open.key == key && Conflicts(open, reads, writes, share)) {
            return Failed(ERROR_SHARING_VIOLATION);
        }
    }
    if (!exists) {
        // Keeps the path as the caller spelled it; FindFirstFileW reports names in this spelling.
        modules.files[key] = path;
        modules.contents[key].clear();
    } else if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        std::vector<uint8_t>& content = modules.contents[key];
        // Truncation gives the old length back to the free space, unless it is UINT64_MAX (no
        // limit). Freeing 30 bytes with diskFree at 100 leaves 130.
        modules.diskFree = modules.diskFree == UINT64_MAX ? UINT64_MAX : modules.diskFree + content.size();
        content.clear();
    }
    auto* body = static_cast<DiskFileBody*>(CreateObject(DiskFileType(), sizeof(DiskFileBody)));
    if (body == nullptr) {
        return Failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    // nextOpenId only grows, so each open gets its own id.
    uint64_t openId = modules.nextOpenId++;
    body->file = new DiskFile{key, reads, writes, openId, 0};
    modules.openFiles[openId] = {key, reads, writes, share};
    HANDLE handle = nullptr;
    NTSTATUS status = InsertHandle(body, FILE_ALL_ACCESS, false, &handle);
    // The creation reference is dropped once the handle has been inserted, whether or not the
    // insert succeeded.
    ObfDereferenceObject(body);
    if (!NT_SUCCESS(status)) {
        return Failed(ERROR_TOO_MANY_OPEN_FILES);
    }
    // CREATE_ALWAYS and OPEN_ALWAYS tell an existing file by ERROR_ALREADY_EXISTS.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return handle;
}

} // namespace Platform

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED); // only synchronous file I/O exists here
        return FALSE;
    }
    // The count is zeroed before the handle is checked, so a failing call still reports 0 bytes.
    RequireCount(lpNumberOfBytesRead, "ReadFile");
    *lpNumberOfBytesRead = 0;
    DWORD error = 0;
    DiskFileBody* body = Reference(hFile, false, &error);
    if (body == nullptr) {
        SetLastError(error);
        return FALSE;
    }
    DiskFile* file = body->file;
    Sim::UserModules& modules = Sim::UserModules::Current();
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        const std::vector<uint8_t>& content = modules.contents[file->key];
        // A position at or past the end, for instance after another open truncated the file,
        // leaves 0 available.
        uint64_t available = file->position < content.size() ? content.size() - file->position : 0;
        // With 10 bytes, position 8 and a request for 5, count is 2 and the position becomes 10.
        DWORD count = static_cast<DWORD>(std::min<uint64_t>(available, nNumberOfBytesToRead));
        if (count != 0) {
            std::memcpy(lpBuffer, content.data() + file->position, count);
        }
        file->position += count;
        *lpNumberOfBytesRead = count;
    }
    ObfDereferenceObject(body);
    SetLastError(ERROR_SUCCESS);
    return TRUE; // the end of the file is a read of 0 bytes, not an error
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    RequireCount(lpNumberOfBytesWritten, "WriteFile");
    *lpNumberOfBytesWritten = 0;
    DWORD error = 0;
    DiskFileBody* body = Reference(hFile, true, &error);
    if (body == nullptr) {
        SetLastError(error);
        return FALSE;
    }
    DiskFile* file = body->file;
    Sim::UserModules& modules = Sim::UserModules::Current();
    BOOL done = TRUE;
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        std::vector<uint8_t>& content = modules.contents[file->key];
        // Only bytes past the current end cost disk space. With size 10, position 8 and 5 bytes to
        // write, end is 13 and growth is 3; a write that stays inside the file has no growth.
        uint64_t end = file->position + nNumberOfBytesToWrite;
        uint64_t growth = end > content.size() ? end - content.size() : 0;
        if (growth > modules.diskFree) {
            // Position and the reported count stay as they were.
            error = ERROR_DISK_FULL; // nothing is written
            done = FALSE;
        } else {
            // UINT64_MAX means unlimited space and is never reduced.
            if (modules.diskFree != UINT64_MAX) {
                modules.diskFree -= growth;
            }
            if (growth != 0) {
                content.resize(end);
            }
            if (nNumberOfBytesToWrite != 0) {
                std::memcpy(content.data() + file->position, lpBuffer, nNumberOfBytesToWrite);
            }
            file->position = end;
            *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
        }
    }
    // The reference from Reference is dropped after the lock is released, whichever way the write
    // went.
    ObfDereferenceObject(body);
    SetLastError(done ? ERROR_SUCCESS : error);
    return done;
}
