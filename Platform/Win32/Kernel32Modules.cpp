// kernel32's libraries: a process "loads" a library by its file name from the libraries that the
// test program was linked with and installed on the machine (Sim/Core/UserModules), calling its
// DllMain as the loader does; GetProcAddress answers its exports.
#include "Platform/Win32/AnsiText.h"
#include "Platform/Win32/UserModeHost.h"
#include "Platform/Win32/WinLibrary.h"

#include "Platform/Nt/WideString.h"
#include "Sim/Core/Process.h"
#include "Sim/Core/UserModules.h"

#include <cstring>

namespace {

using Sim::UserModules;

// Keeps the text after the last backslash or slash: "C:\\a/b.dll" gives "b.dll", and a name with
// no separator comes back whole.
std::u16string FileNameOf(const std::u16string& path)
{
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool HasDirectory(const std::u16string& name)
{
    return name.find_first_of(u"\\/") != std::u16string::npos;
}

// Searches linearly by handle within the calling process's list. It returns null when the process
// has no list or the handle is not in it. Every caller holds modules.lock around the call and its
// use of the result.
UserModules::Loaded* FindLoaded(UserModules& modules, Sim::Process& process, HMODULE handle)
{
    auto it = modules.loaded.find(&process);
    if (it == modules.loaded.end()) {
        return nullptr;
    }
    for (auto& entry : it->second) {
        if (entry.handle == handle) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

namespace Platform {

// Where a name is found as the loader searches: a path as given, else the system directory of the
// caller's width, then the Windows directory. Empty when no such file is on the disk.
std::u16string SearchMachineFile(const std::u16string& name, bool is32Bit)
{
    // The order of the candidates is the search order, and the first one that exists wins.
    std::vector<std::u16string> candidates;
    if (HasDirectory(name)) {
        candidates.push_back(name);
    } else {
        // Only bare names are searched; a relative name such as "sub\\x.dll" has a directory and
        // is tried as given.
        candidates.push_back(SystemDirectoryFor(is32Bit) + u"\\" + name);
        candidates.push_back(std::u16string(kWindowsDirectory) + u"\\" + name);
    }
    for (const auto& candidate : candidates) {
        if (MachineFileExists(candidate)) {
            return candidate;
        }
    }
    return u"";
}

} // namespace Platform

HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    Sim::Process& process = Sim::RequireUserProcess("LoadLibraryW");
    std::u16string name = Platform::WideToU16(lpLibFileName);
    // An empty name is rejected before any search.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A name without an extension is a library name: ".dll" is added (a trailing dot means none).
    std::u16string file = FileNameOf(name);
    // Only the file part is tested for a dot, so a dot in a directory does not count:
    // "dir.v2\\lib" becomes "dir.v2\\lib.dll", and "lib." becomes "lib".
    if (file.find(u'.') == std::u16string::npos) {
        name += u".dll";
    } else if (name.back() == u'.') {
        name.pop_back();
    }
    std::u16string path = Platform::SearchMachineFile(name, process.Is32Bit());
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    UserModules& modules = UserModules::Current();
    Platform::DllMainRoutine dllMain = nullptr;
    HMODULE handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        // Linked libraries are keyed by upper-cased path, so the match ignores case. A file that
        // exists on disk but was not linked, or was linked for the other width, is reported as a
        // bad format.
        auto linked = modules.linked.find(Sim::UpperPath(path));
        if (linked == modules.linked.end() || linked->second.is32Bit != process.Is32Bit()) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        // operator[] creates an empty list for a process loading its first library.
        auto& list = modules.loaded[&process];
        // A library the process already has gets its count raised and the same handle back,
        // without DllMain running again.
        for (auto& entry : list) {
            if (entry.module == &linked->second) {
                ++entry.count;
                return entry.handle;
            }
        }
        // Each new load takes the next handle and advances the counter by 0x10000, so handles do
        // not repeat within one UserModules.
        handle = reinterpret_cast<HMODULE>(modules.nextModuleHandle);
        modules.nextModuleHandle += 0x10000;
        // The entry is added before DllMain runs. Calls made from DllMain can therefore already
        // find the handle, and a nested load of the same library only raises the count.
        list.push_back({&linked->second, handle, 1, false});
        dllMain = linked->second.dllMain;
    }
    // DllMain runs outside the table's lock: it may load other libraries.
    if (dllMain != nullptr && !dllMain(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
        // A failed attach removes the entry again by handle. The lock was released while DllMain
        // ran, so the list is searched afresh.
        std::lock_guard<std::mutex> guard(modules.lock);
        auto& list = modules.loaded[&process];
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->handle == handle) {
                list.erase(it);
                break;
            }
        }
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return handle;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    std::u16string name = Platform::AnsiArgument(lpLibFileName);
    // The converted name is passed on as a wide string.
    return LoadLibraryW(reinterpret_cast<LPCWSTR>(name.c_str()));
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    Sim::Process& process = Sim::RequireUserProcess("FreeLibrary");
    UserModules& modules = UserModules::Current();
    Platform::DllMainRoutine dllMain = nullptr;
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        UserModules::Loaded* entry = FindLoaded(modules, process, hLibModule);
        if (entry == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // Only the release that brings the count to zero detaches; earlier ones just return TRUE.
        if (--entry->count > 0) {
            return TRUE;
        }
        // Only the routine is kept past the lock. After DllMain runs without the lock, the entry
        // is found again by handle, because the list may have changed meanwhile.
        dllMain = entry->module->dllMain;
    }
    if (dllMain != nullptr) {
        dllMain(reinterpret_cast<HINSTANCE>(hLibModule), DLL_PROCESS_DETACH, nullptr);
    }
    std::lock_guard<std::mutex> guard(modules.lock);
    auto& list = modules.loaded[&process];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->handle == hLibModule) {
            list.erase(it);
            break;
        }
    }
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    Sim::Process& process = Sim::RequireUserProcess("GetProcAddress");
    UserModules& modules = UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    UserModules::Loaded* entry = FindLoaded(modules, process, hModule);
    if (entry == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A value with no bits above the low 16 is an ordinal rather than a pointer. Exports with
    // ordinal 0 never match, so a null lpProcName finds nothing.
    const bool byOrdinal = (reinterpret_cast<ULONG_PTR>(lpProcName) >> 16) == 0;
    for (const auto& exported : entry->module->exports) {
        if (byOrdinal ? exported.ordinal != 0 && exported.ordinal == reinterpret_cast<ULONG_PTR>(lpProcName)
                      : exported.name == lpProcName) {
            return exported.address;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule)
{
    Sim::Process& process = Sim::RequireUserProcess("DisableThreadLibraryCalls");
    UserModules& modules = UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    UserModules::Loaded* entry = FindLoaded(modules, process, hLibModule);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the flag is set here.
    entry->threadCallsOff = true;
    return TRUE;
}

namespace {

// Copies a path out as GetModuleFileName does: cut to size - 1 characters and terminated when too long.
template <class Char> DWORD CopyModulePath(const std::u16string& path, Char* buffer, DWORD size)
{
    // A zero-sized buffer has no room even for the terminator, so nothing is written.
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD count = static_cast<DWORD>(path.size());
    // Room is needed for the terminator. A 10-character path with a size of 10 copies 9 characters
    // plus the terminator and returns 10 with ERROR_INSUFFICIENT_BUFFER; with a size of 11 it
    // copies all 10 and returns 10 with ERROR_SUCCESS.
    bool cut = count >= size;
    if (cut) {
        count = size - 1;
    }
    for (DWORD i = 0; i < count; ++i) {
        // Narrow buffers get '?' for any character at or above 0x100; wide buffers receive every
        // character unchanged.
        buffer[i] = static_cast<Char>(path[i] < 0x100 || sizeof(Char) > 1 ? path[i] : u'?');
    }
    buffer[count] = 0;
    SetLastError(cut ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return cut ? size : count;
}

bool PathOfModule(HMODULE module, std::u16string* path)
{
    Sim::Process& process = Sim::RequireUserProcess("GetModuleFileName");
    UserModules& modules = UserModules::Current();
    std::lock_guard<std::mutex> guard(modules.lock);
    // A null handle finds no entry, so both GetModuleFileName forms fail for it with
    // ERROR_MOD_NOT_FOUND.
    UserModules::Loaded* entry = module ? FindLoaded(modules, process, module) : nullptr;
    if (entry == nullptr) {
        return false;
    }
    *path = entry->module->path;
    return true;
}

} // namespace

// The path is copied out while modules.lock is held; the conversion into the caller's buffer
// happens after the lock is released.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::u16string path;
    if (!PathOfModule(hModule, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyModulePath(path, lpFilename, nSize);
}

// Shares PathOfModule and the CopyModulePath template with the wide form, instantiated for narrow
// characters.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::u16string path;
    if (!PathOfModule(hModule, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyModulePath(path, lpFilename, nSize);
}
