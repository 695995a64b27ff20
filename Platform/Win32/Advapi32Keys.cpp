// advapi32's registry keys: open, create (with every missing key of the path), close, delete and
// enumerate, over the machine's registry by absolute paths in the caller's view.
#include "Platform/Win32/AnsiText.h"
#include "Platform/Win32/RegistryView.h"

#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/RegistryInternal.h"
#include "Platform/Nt/WideString.h"

namespace Platform::Win32Registry {

namespace {

// Holds a UTF-16 path as a counted kernel string plus object attributes with case-insensitive
// lookup and no root directory, so only a full path from the registry's root can be opened through
// it. The string's buffer points into `path` itself, so `path` must outlive this object and must
// not change while it is in use.
struct CountedName
{
    explicit CountedName(const std::u16string& path)
    {
        name.Buffer = const_cast<WCHAR*>(AsWide(path.data()));
        // The length is in bytes, excludes any terminator and must fit a USHORT, which is why each
        // caller runs Fits on the path before building one.
        name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * sizeof(char16_t));
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    }
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
};

// Paths longer than a counted string can hold are refused before they reach the kernel.
bool Fits(const std::u16string& path)
{
    // 0xFFFE is the largest even byte count a USHORT can hold. A path of 32767 units (65534 bytes)
    // passes, and one of 32768 units (65536 bytes) is refused.
    return path.size() * sizeof(char16_t) <= 0xFFFE;
}

NTSTATUS OpenAbsolute(const std::u16string& path, ACCESS_MASK access, HANDLE* handle)
{
    CountedName counted(path);
    return ZwOpenKey(handle, access, &counted.attributes);
}

// The rights a handle gets: the WOW64 view flags select a view and are no rights.
ACCESS_MASK RightsOf(REGSAM sam)
{
    // Clears both view bits and keeps everything else, so KEY_READ combined with KEY_WOW64_32KEY
    // asks the kernel for KEY_READ only.
    return sam & ~static_cast<REGSAM>(KEY_WOW64_RES);
}

bool ValidView(REGSAM sam)
{
    // A request may name one view or none; setting both view flags at once is refused.
    return (sam & KEY_WOW64_RES) != KEY_WOW64_RES;
}

// Keys directly below HKLM and HKEY_USERS are hives: a program cannot make one.
bool IsHiveLevel(const std::u16string& parentPath)
{
    // Only ASCII letters are upper-cased. That is enough for the three fixed names compared below,
    // so "\Registry\Machine" matches, while other characters compare unchanged.
    std::u16string upper;
    for (char16_t c : parentPath) {
        upper.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
    }
    return upper == u"\\REGISTRY\\MACHINE" || upper == u"\\REGISTRY\\USER" || upper == u"\\REGISTRY";
}

} // namespace

// On success, the result is the raw kernel handle cast to an HKEY. A bad argument returns before
// `*result` is touched, while any later failure leaves it null. Among the options, only
// REG_OPTION_OPEN_LINK passes the check, and nothing after the check reads `options`.
LONG OpenKey(HKEY key, const std::u16string* subkey, DWORD options, REGSAM sam, PHKEY result)
{
    if (result == nullptr || (options & ~static_cast<DWORD>(REG_OPTION_OPEN_LINK)) != 0 || !ValidView(sam)) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::u16string base;
    LONG error = PathOf(key, &base);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Redirect receives the joined full path, so the view chosen by `sam` applies to the whole
    // path, not just to the subkey.
    std::u16string path = Redirect(Join(base, subkey ? *subkey : u""), Uses32BitView(sam));
    if (!Fits(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = OpenAbsolute(path, RightsOf(sam), &handle);
    if (NT_SUCCESS(status)) {
        *result = reinterpret_cast<HKEY>(handle);
    }
    return ErrorOf(status);
}

// Tries a plain open first. An existing key is returned with REG_OPENED_EXISTING_KEY, and only
// "name not found" leads on to creation; any other open failure, such as access denied, is
// returned unchanged. REG_OPTION_BACKUP_RESTORE passes the option check.
LONG CreateKey(HKEY key, const std::u16string& subkey, const std::u16string* className, DWORD options,
               REGSAM sam, PHKEY result, LPDWORD disposition)
{
    if (result == nullptr || !ValidView(sam) ||
        (options & ~static_cast<DWORD>(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::u16string base;
    LONG error = PathOf(key, &base);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::u16string path = Redirect(Join(base, subkey), Uses32BitView(sam));
    if (!Fits(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = OpenAbsolute(path, RightsOf(sam), &handle);
    if (NT_SUCCESS(status)) {
        *result = reinterpret_cast<HKEY>(handle);
        if (disposition) {
            *disposition = REG_OPENED_EXISTING_KEY;
        }
        return ERROR_SUCCESS;
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        return ErrorOf(status);
    }

    // Find the deepest key of the path that exists; every key below it is made.
    std::vector<size_t> ends; // end of each name in `path`
    // Starting at 1 skips the path's leading backslash. For \REGISTRY\MACHINE\SOFTWARE\A\B, the
    // ends mark \REGISTRY, \REGISTRY\MACHINE, ...\SOFTWARE, ...\A and the whole path, so ends[i]
    // closes the (i+1)th name.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\') {
            ends.push_back(i);
        }
    }
    // The full path is already known to be missing, so the search starts from its parent,
    // ends[existing - 1]. When the loop stops, `existing` is the index of the first key to make.
    // In the example, if ...\A opens, `existing` stays 4 and only B is made; if only ...\SOFTWARE
    // opens, it is 3 and both A and B are made.
    size_t existing = ends.size() - 1; // index of the deepest existing key's end
    while (existing > 0) {
        HANDLE probe = nullptr;
        // The probe needs only enough rights to prove the key exists and is closed at once. Any
        // failure other than "not found", such as access denied on a parent, ends the call with
        // that error.
        NTSTATUS found = OpenAbsolute(path.substr(0, ends[existing - 1]), KEY_QUERY_VALUE, &probe);
        if (NT_SUCCESS(found)) {
            ObCloseHandle(probe, UserMode);
            break;
        }
        if (found != STATUS_OBJECT_NAME_NOT_FOUND) {
            return ErrorOf(found);
        }
        --existing;
    }
    // Refuses the call when not even the first name opened, or when the deepest existing key is
    // \REGISTRY, \REGISTRY\MACHINE or \REGISTRY\USER. For example, \REGISTRY\MACHINE\NEW would
    // itself be a new hive, so the call returns access denied.
    if (existing == 0 || IsHiveLevel(path.substr(0, ends[existing - 1]))) {
        return ERROR_ACCESS_DENIED;
    }
    // Making a key needs the right to create subkeys on the key the call started from.
    error = CheckAccess(key, KEY_CREATE_SUB_KEY);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Only the volatile bit reaches ZwCreateKey; REG_OPTION_BACKUP_RESTORE is accepted above but
    // is not passed on.
    ULONG createOptions = (options & REG_OPTION_VOLATILE) ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
    // Every key in between is made with only KEY_CREATE_SUB_KEY and then closed. The last key gets
    // the caller's rights and class. If a later create fails, the keys already made stay in place.
    for (size_t i = existing; i < ends.size(); ++i) {
        bool last = i + 1 == ends.size();
        std::u16string prefix = path.substr(0, ends[i]);
        CountedName counted(prefix);
        UNICODE_STRING classString{};
        if (last && className != nullptr) {
            classString.Buffer = const_cast<WCHAR*>(AsWide(className->data()));
            classString.Length = classString.MaximumLength =
                static_cast<USHORT>(className->size() * sizeof(char16_t));
        }
        HANDLE made = nullptr;
        ULONG how = 0;
        // `how` comes from the kernel as created-new or opened-existing. Only the last key's value
        // reaches `disposition`, which covers another caller making the same key between the probe
        // and this create.
        status = ZwCreateKey(&made, last ? RightsOf(sam) : KEY_CREATE_SUB_KEY, &counted.attributes, 0,
                             last && className != nullptr ? &classString : nullptr, createOptions, &how);
        if (!NT_SUCCESS(status)) {
            return ErrorOf(status);
        }
        if (!last) {
            ObCloseHandle(made, UserMode);
            continue;
        }
        *result = reinterpret_cast<HKEY>(made);
        if (disposition) {
            *disposition = how;
        }
    }
    return ERROR_SUCCESS;
}

// Always uses the view of a flagless request and opens the target with DELETE alone. The root
// check then runs on the path the kernel reports for the opened handle, so a root reached through
// any base key or redirection is still caught.
LONG DeleteKey(HKEY key, const std::u16string& subkey)
{
    std::u16string base;
    LONG error = PathOf(key, &base);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::u16string path = Redirect(Join(base, subkey), Uses32BitView(0));
    if (!Fits(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = OpenAbsolute(path, DELETE, &handle);
    if (!NT_SUCCESS(status)) {
        return ErrorOf(status);
    }
    // The roots of the user's hive and of the class registrations are kept as the platform's are.
    std::u16string hkcu, hkcr;
    PathOf(HKEY_CURRENT_USER, &hkcu);
    PathOf(HKEY_CLASSES_ROOT, &hkcr);
    std::u16string actual;
    PathOf(reinterpret_cast<HKEY>(handle), &actual);
    // The text before the last backslash is the parent's path. For example,
    // \REGISTRY\MACHINE\SOFTWARE has the hive-level parent \REGISTRY\MACHINE and is kept, while
    // \REGISTRY\MACHINE\SOFTWARE\A is deleted.
    bool root = IsHiveLevel(actual.substr(0, actual.rfind(u'\\'))) || actual == hkcu || actual == hkcr;
    status = root ? STATUS_CANNOT_DELETE : ZwDeleteKey(handle);
    ObCloseHandle(handle, UserMode);
    return ErrorOf(status);
}

// The buffer has room for a name of Registry::kMaxKeyNameChars, so one query is made and there is
// no retry on a short buffer. An index past the last subkey fails in ZwEnumerateKey and is
// returned through ErrorOf. The copied name is exactly NameLength bytes, with no terminator.
LONG EnumerateKey(HKEY key, DWORD index, std::u16string* name, FILETIME* lastWrite)
{
    CallKey call;
    LONG error = call.Open(key, KEY_ENUMERATE_SUB_KEYS);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<UCHAR> buffer(sizeof(KEY_BASIC_INFORMATION) + Registry::kMaxKeyNameChars * sizeof(WCHAR));
    ULONG length = 0;
    NTSTATUS status = ZwEnumerateKey(call.Handle(), index, KeyBasicInformation, buffer.data(),
                                     static_cast<ULONG>(buffer.size()), &length);
    if (!NT_SUCCESS(status)) {
        return ErrorOf(status);
    }
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
    name->assign(AsU16(info->Name), info->NameLength / sizeof(WCHAR));
    if (lastWrite) {
        // The kernel's write time and FILETIME count the same units from the same start, so the
        // 64-bit value is only split into its low and high halves.
        lastWrite->dwLowDateTime = static_cast<DWORD>(info->LastWriteTime.QuadPart);
        lastWrite->dwHighDateTime = static_cast<DWORD>(info->LastWriteTime.QuadPart >> 32);
    }
    return ERROR_SUCCESS;
}

} // namespace Platform::Win32Registry

using namespace Platform::Win32Registry;
using Platform::AnsiArgument;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    std::u16string subkey = WideArgument(lpSubKey);
    return OpenKey(hKey, &subkey, ulOptions, samDesired, phkResult);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    std::u16string subkey = AnsiArgument(lpSubKey);
    return OpenKey(hKey, &subkey, ulOptions, samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES*, PHKEY phkResult,
                        LPDWORD lpdwDisposition)
{
    // Reserved and security-attribute arguments are ignored. The class is converted for every call
    // but is passed on only when the caller gave one.
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string className = WideArgument(lpClass);
    return CreateKey(hKey, WideArgument(lpSubKey), lpClass ? &className : nullptr, dwOptions, samDesired,
                     phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string className = AnsiArgument(lpClass);
    return CreateKey(hKey, AnsiArgument(lpSubKey), lpClass ? &className : nullptr, dwOptions, samDesired,
                     phkResult, lpdwDisposition);
}

LSTATUS RegCloseKey(HKEY hKey)
{
    // The predefined roots are not kernel handles, so closing one does nothing and succeeds.
    if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE ||
        hKey == HKEY_USERS) {
        return ERROR_SUCCESS;
    }
    std::shared_ptr<Platform::Registry::Key> object;
    // The reference is taken only to prove that the handle names a registry key, and it is
    // released before the handle itself is closed.
    if (hKey == nullptr ||
        !NT_SUCCESS(Platform::Registry::ReferenceKey(reinterpret_cast<HANDLE>(hKey), &object))) {
        return ERROR_INVALID_HANDLE;
    }
    object.reset();
    return ErrorOf(ObCloseHandle(reinterpret_cast<HANDLE>(hKey), UserMode));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeleteKey(hKey, WideArgument(lpSubKey));
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeleteKey(hKey, AnsiArgument(lpSubKey));
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    // *lpcchName counts characters: on entry it must leave room for the terminator, and on return
    // it excludes the terminator. A subkey named "Run" needs at least 4 and comes back as 3. When
    // the buffer is too small, ERROR_MORE_DATA is returned and *lpcchName keeps the caller's
    // value.
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string name;
    LONG error = EnumerateKey(hKey, dwIndex, &name, lpftLastWriteTime);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (name.size() + 1 > *lpcchName) {
        return ERROR_MORE_DATA;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        lpName[i] = static_cast<WCHAR>(name[i]);
    }
    lpName[name.size()] = 0;
    *lpcchName = static_cast<DWORD>(name.size());
    // Classes are not kept apart from their keys here: every key reports an empty class.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string name;
    LONG error = EnumerateKey(hKey, dwIndex, &name, lpftLastWriteTime);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::string narrow = Platform::Utf16ToAnsi(name);
    // The size check uses the converted byte count, so under a multibyte code page one character
    // can take more than one slot.
    if (narrow.size() + 1 > *lpcchName) {
        return ERROR_MORE_DATA;
    }
    narrow.copy(lpName, narrow.size());
    lpName[narrow.size()] = 0;
    *lpcchName = static_cast<DWORD>(narrow.size());
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    return ERROR_SUCCESS;
}
