// FindFirstFileW and its family over the files that the machine's disk holds (Sim/Core/UserModules).
// Folders are implied by the files below them.
#include "Platform/Win32/WinLibrary.h"

#include "Platform/Nt/WideString.h"
#include "Sim/Core/UserModules.h"
#include "Sim/Core/Thread.h"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

// A find handle is a pointer to one of these. found is a snapshot taken by FindFirstFileW, so
// later disk changes do not appear; next is the index of the entry that FindNextFileW reports
// next.
struct Search
{
    std::vector<std::pair<std::u16string, DWORD>> found; // names and attributes
    size_t next = 0;
};

// gSearches holds every live search, guarded by gLock. A handle not in it is refused as
// ERROR_INVALID_HANDLE rather than dereferenced.
std::mutex gLock;
std::set<Search*> gSearches;

// * and ? over upper-cased names.
bool Matches(std::u16string_view pattern, std::u16string_view name)
{
    if (pattern.empty()) {
        return name.empty();
    }
    // '*' tries every split, the empty one included. "*.TXT" against "A.TXT" fails at split 0 and
    // matches at split 1.
    if (pattern[0] == u'*') {
        for (size_t i = 0; i <= name.size(); ++i) {
            if (Matches(pattern.substr(1), name.substr(i))) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && (pattern[0] == u'?' || pattern[0] == name[0]) &&
           Matches(pattern.substr(1), name.substr(1));
}

void Fill(const std::pair<std::u16string, DWORD>& entry, LPWIN32_FIND_DATAW data)
{
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = entry.second;
    size_t count = std::min(entry.first.size(), size_t{MAX_PATH - 1});
    for (size_t i = 0; i < count; ++i) {
        data->cFileName[i] = static_cast<WCHAR>(entry.first[i]);
    }
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    // The pattern is upper-cased like the disk's keys, so matching ignores case.
    std::u16string path = Sim::UpperPath(lpFileName ? Platform::WideToU16(lpFileName) : u"");
    size_t slash = path.rfind(u'\\');
    // Null arguments give ERROR_INVALID_PARAMETER. A path with no backslash, or one ending in a
    // backslash, gives ERROR_FILE_NOT_FOUND.
    if (path.empty() || lpFindFileData == nullptr || slash == std::u16string::npos ||
        slash + 1 == path.size()) {
        SetLastError(path.empty() || lpFindFileData == nullptr ? ERROR_INVALID_PARAMETER
                                                               : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // "C:\DOCS\*.TXT" gives folder "C:\DOCS\", trailing backslash kept, and pattern "*.TXT".
    std::u16string folder = path.substr(0, slash + 1);
    std::u16string pattern = path.substr(slash + 1);
    auto search = std::make_unique<Search>();
    {
        Sim::UserModules& modules = Sim::UserModules::Current();
        std::lock_guard<std::mutex> guard(modules.lock);
        std::set<std::u16string> seen;
        for (const auto& [upper, spelled] : modules.files) {
            if (upper.compare(0, folder.size(), folder) != 0) {
                continue;
            }
            std::u16string rest = upper.substr(folder.size());
            // Only the first part below the folder is listed. If another backslash follows, that
            // part is a subfolder, marked as a directory, and seen lists it once however many
            // files lie below it.
            size_t below = rest.find(u'\\');
            std::u16string name = rest.substr(0, below);
            DWORD attributes =
                below == std::u16string::npos ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_DIRECTORY;
            if (Matches(pattern, name) && seen.insert(name).second) {
                // The name as the file was given (upper-casing keeps the length).
                search->found.emplace_back(spelled.substr(folder.size(), name.size()), attributes);
            }
        }
    }
    if (search->found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The first match fills the caller's data, and the search is registered only once it has found
    // something.
    Fill(search->found[0], lpFindFileData);
    search->next = 1;
    std::lock_guard<std::mutex> guard(gLock);
    gSearches.insert(search.get());
    // From here gSearches owns the Search until FindClose.
    return search.release();
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    std::lock_guard<std::mutex> guard(gLock);
    auto* search = static_cast<Search*>(hFindFile);
    if (gSearches.count(search) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Once the list is used up, every further call answers ERROR_NO_MORE_FILES.
    if (search->next >= search->found.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(search->found[search->next++], lpFindFileData);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    // Declared before the guard, so the Search is deleted after gLock has been released.
    std::unique_ptr<Search> search;
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gSearches.find(static_cast<Search*>(hFindFile));
    if (it == gSearches.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    search.reset(*it);
    gSearches.erase(it);
    return TRUE;
}
