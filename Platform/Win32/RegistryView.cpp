// The user-mode registry's roots and views over the machine's registry: predefined keys map onto
// absolute paths, a 32-bit caller's paths are redirected as the 64-bit platform's registry
// redirector does, and key handles carry the rights they were opened with.
#include "Platform/Win32/RegistryView.h"

#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/RegistryInternal.h"
#include "Platform/Nt/WideString.h"
#include "Platform/Win32/WinRegHost.h"
#include "Sim/Core/Process.h"

#include <algorithm>

namespace Platform::Win32Registry {

namespace {

// Absolute namespace paths that HKEY_LOCAL_MACHINE and HKEY_USERS map onto.
const std::u16string kMachine = u"\\Registry\\Machine";
const std::u16string kUsers = u"\\Registry\\User";

std::u16string FromAscii(const char* text)
{
    // Each byte is widened as it is, so only ASCII text keeps its meaning.
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The root's path, made to exist first: the platform always has the user's hive and the machine's
// class registrations.
std::u16string EnsuredRoot(const char* path)
{
    if (!RegistryKeyExists(path)) {
        CreateRegistryKey(path);
    }
    return FromAscii(path);
}

bool IsPredefined(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

// Only ASCII letters fold, so other letters that differ in case compare unequal.
char16_t Upper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    // Names compare without regard to case, so SOFTWARE matches Software.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

std::vector<std::u16string> Split(std::u16string_view path)
{
    std::vector<std::u16string> names;
    size_t start = 0;
    // The <= lets the piece after the last backslash be emitted even when it is empty.
    // \Registry\Machine splits into "", "Registry", "Machine", and a trailing backslash adds one
    // more "".
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Class keys that the 32-bit view sees under Classes\WOW6432Node; the others are shared.
bool IsRedirectedClassKey(std::u16string_view name)
{
    return SameName(name, u"CLSID") || SameName(name, u"Interface") || SameName(name, u"TypeLib") ||
           SameName(name, u"AppID");
}

// names[at] is the Classes key: its redirected class keys move below Classes\WOW6432Node.
void RedirectClasses(std::vector<std::u16string>& names, size_t at)
{
    // For example, [..., "Classes", "CLSID", "{x}"] with at on Classes becomes [..., "Classes",
    // "WOW6432Node", "CLSID", "{x}"]. Classes alone, or followed by a key other than the four, is
    // left as it is.
    if (names.size() > at + 1 && IsRedirectedClassKey(names[at + 1])) {
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at + 1), u"WOW6432Node");
    }
}

} // namespace

bool Uses32BitView(REGSAM sam)
{
    // KEY_WOW64_64KEY wins when both flags are set.
    if (sam & KEY_WOW64_64KEY) {
        return false;
    }
    if (sam & KEY_WOW64_32KEY) {
        return true;
    }
    return Sim::CurrentProcess().Is32Bit();
}

std::u16string Redirect(std::u16string_view path, bool view32)
{
    std::vector<std::u16string> names = Split(path);
    // names[0] is empty (the leading backslash), [1] "Registry", [2] "Machine" or "User".
    if (names.size() < 4 || !SameName(names[1], u"Registry")) {
        return std::u16string(path);
    }
    // The merge below happens for both views, so either spelling names one key.
    if (SameName(names[2], u"Machine") && SameName(names[3], u"SOFTWARE")) {
        // SOFTWARE\WOW6432Node\Classes is the same key as SOFTWARE\Classes\WOW6432Node.
        if (names.size() > 5 && SameName(names[4], u"WOW6432Node") && SameName(names[5], u"Classes")) {
            // For example, SOFTWARE\WOW6432Node\Classes\CLSID loses WOW6432Node at 4, which is
            // then reinserted after Classes, giving SOFTWARE\Classes\WOW6432Node\CLSID.
            names.erase(names.begin() + 4);
            names.insert(names.begin() + 5, u"WOW6432Node");
        } else if (view32 && names.size() > 4 && SameName(names[4], u"Classes")) {
            RedirectClasses(names, 4);
        } else if (view32 && names.size() > 4 && !SameName(names[4], u"WOW6432Node")) {
            names.insert(names.begin() + 4, u"WOW6432Node");
        }
    } else if (view32 && SameName(names[2], u"User") && names.size() > 5 && SameName(names[4], u"Software") &&
               SameName(names[5], u"Classes")) {
        // names[3] is the user's key, so Software and Classes sit at 4 and 5, and their class keys
        // are redirected as the machine's are.
        RedirectClasses(names, 5);
    }
    std::u16string result;
    // Starting at 1 skips the empty name before the leading backslash, and each name gets its
    // backslash back.
    for (size_t i = 1; i < names.size(); ++i) {
        result += u'\\';
        result += names[i];
    }
    return result;
}

LONG PathOf(HKEY key, std::u16string* path)
{
    if (key == HKEY_LOCAL_MACHINE) {
        *path = kMachine;
    } else if (key == HKEY_USERS) {
        *path = kUsers;
    } else if (key == HKEY_CURRENT_USER) {
        *path = EnsuredRoot(kCurrentUserKeyPath);
    } else if (key == HKEY_CLASSES_ROOT) {
        *path = EnsuredRoot(kClassesRootKeyPath);
    } else {
        std::shared_ptr<Registry::Key> object;
        // Any other handle must refer to a key object.
        if (key == nullptr || !NT_SUCCESS(Registry::ReferenceKey(reinterpret_cast<HANDLE>(key), &object))) {
            return ERROR_INVALID_HANDLE;
        }
        Registry::Store& store = Registry::Store::Current();
        // Names and parent links are read under the store's lock, so the chain cannot change
        // during the walk.
        std::lock_guard<std::mutex> guard(store.Lock());
        if (object->deleted) {
            return ERROR_KEY_DELETED;
        }
        std::u16string result;
        // The walk stops below the store's root, whose place the \Registry prefix takes. A key
        // SOFTWARE under Machine gives \Machine\SOFTWARE, then \Registry\Machine\SOFTWARE.
        for (const Registry::Key* k = object.get(); k != nullptr && k != store.Root(); k = k->parent) {
            result = u"\\" + k->name + result;
        }
        *path = u"\\Registry" + result;
    }
    return ERROR_SUCCESS;
}

std::u16string Join(std::u16string_view base, std::u16string_view subkey)
{
    std::u16string result(base);
    // An empty subkey leaves the base as it is, naming the key itself.
    if (!subkey.empty()) {
        result += u'\\';
        result += subkey;
    }
    return result;
}

LONG CheckAccess(HKEY key, ACCESS_MASK needed)
{
    if (IsPredefined(key)) {
        return ERROR_SUCCESS;
    }
    std::shared_ptr<Registry::Key> object;
    if (key == nullptr || !NT_SUCCESS(Registry::ReferenceKey(reinterpret_cast<HANDLE>(key), &object))) {
        return ERROR_INVALID_HANDLE;
    }
    // The rights granted at open come from the process's handle table. For example, a handle
    // opened with KEY_READ and checked for KEY_SET_VALUE gets ERROR_ACCESS_DENIED.
    Sim::HandleTable::Entry entry{};
    if (!Sim::CurrentProcess().Handles().Lookup(reinterpret_cast<HANDLE>(key), &entry)) {
        return ERROR_INVALID_HANDLE;
    }
    return (entry.access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG ErrorOf(NTSTATUS status)
{
    // A few statuses get the Win32 codes the registry routines answer, and STATUS_CANNOT_DELETE
    // becomes ERROR_ACCESS_DENIED. Any other status goes through RtlNtStatusToDosError.
    switch (status) {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_KEY_DELETED:
        return ERROR_KEY_DELETED;
    case STATUS_CANNOT_DELETE:
        return ERROR_ACCESS_DENIED;
    case STATUS_CHILD_MUST_BE_VOLATILE:
        return ERROR_CHILD_MUST_BE_VOLATILE;
    case STATUS_NO_MORE_ENTRIES:
        return ERROR_NO_MORE_ITEMS;
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
        return ERROR_BAD_PATHNAME;
    default:
        return static_cast<LONG>(RtlNtStatusToDosError(status));
    }
}

CallKey::~CallKey()
{
    // Only a root handle that this object opened is closed. A caller's key handle is borrowed and
    // left open.
    if (temporary_ && handle_ != nullptr) {
        ObCloseHandle(handle_, UserMode);
    }
}

LONG CallKey::Open(HKEY key, ACCESS_MASK needed)
{
    // A caller's key is used as it is once the rights check passes, and temporary_ stays false.
    if (!IsPredefined(key)) {
        LONG error = CheckAccess(key, needed);
        handle_ = error == ERROR_SUCCESS ? reinterpret_cast<HANDLE>(key) : nullptr;
        return error;
    }
    std::u16string path;
    // A predefined key always has a path, so the answer is not checked.
    PathOf(key, &path);
    UNICODE_STRING name;
    name.Buffer = AsWide(path.data());
    // Length counts bytes: the 17 characters of \Registry\Machine are 34 bytes.
    name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // The root is opened with every right, so no rights check applies to predefined roots, as in
    // CheckAccess.
    NTSTATUS status = ZwOpenKey(&handle_, KEY_ALL_ACCESS, &attributes);
    // temporary_ is set only on success, so the destructor never closes a handle that the open did
    // not produce.
    temporary_ = NT_SUCCESS(status);
    return ErrorOf(status);
}

} // namespace Platform::Win32Registry
