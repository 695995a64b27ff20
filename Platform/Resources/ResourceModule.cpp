// Modules loaded from .res files, and FindResourceW/FindResourceExW, LoadResource, LockResource
// and SizeofResource over them. The language version that FindResourceW picks follows the thread's
// user-interface language (ResourceLanguage.cpp).
#include "Platform/Resources/ResourceHost.h"
#include "Platform/Resources/ResourcePrivate.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

namespace Platform {
namespace {

// Each loaded .res file is one of these, and its address is the HMODULE handed out for it. The
// whole file stays in bytes for as long as the module is registered, and records holds what
// ParseResFile read from it.
struct ResourceModule
{
    // Only a to z are folded, so GetModuleHandleW can match a name with plain equality after
    // upper-casing the query. Non-ASCII letters must match exactly.
    std::u16string fileName; // upper case
    std::vector<BYTE> bytes;
    std::vector<ResourceRecord> records;
};

// Guards modules and mainModule.
std::mutex modulesLock;
// Holds the address of every registered module. A handle counts as valid only while its address is
// in this set, so Lookup can reject unknown handles without dereferencing them.
std::set<ResourceModule*> modules;
// The module that a null hModule stands for. It stays null until SetMainResourceModule is called,
// and it is cleared again when that module is unloaded.
HMODULE mainModule = nullptr;

// Returns the module only when the handle is a registered address, and nullptr otherwise; nullptr
// itself is never registered.
ResourceModule* Lookup(HMODULE handle)
{
    auto* module = reinterpret_cast<ResourceModule*>(handle);
    std::lock_guard<std::mutex> guard(modulesLock);
    return modules.count(module) ? module : nullptr;
}

// Folds only ASCII, so u'é' comes back unchanged.
char16_t UpperAscii(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c;
}

// Reads up to the terminating null. ArgumentId and GetModuleHandleW both use it, so string names
// compare without regard to ASCII case.
std::u16string Upper(LPCWSTR text)
{
    std::u16string out;
    for (; *text; ++text) {
        out.push_back(UpperAscii(char16_t(*text)));
    }
    return out;
}

// A type or name argument: an integer resource, "#decimal", or a string.
ResourceId ArgumentId(LPCWSTR arg)
{
    ResourceId id;
    // A value that fits in the low word is an integer id carried in the pointer itself, not a
    // string.
    if (IS_INTRESOURCE(arg)) {
        id.isId = true;
        id.id = WORD(reinterpret_cast<ULONG_PTR>(arg));
        return id;
    }
    if (arg[0] == L'#') {
        unsigned value = 0;
        LPCWSTR p = arg + 1;
        // The loop stops at the first non-digit, or once the value passes 0xFFFF, so a long digit
        // run cannot overflow. "#123" gives id 123. "#70000" stops above 0xFFFF, and "#", "#12a"
        // fail the check below, so all three fall through to string names.
        for (; *p >= L'0' && *p <= L'9' && value <= 0xFFFF; ++p) {
            value = value * 10 + unsigned(*p - L'0');
        }
        if (*p == 0 && p != arg + 1 && value <= 0xFFFF) {
            id.isId = true;
            id.id = WORD(value);
            return id;
        }
    }
    // The argument is upper-cased here, and SameId then compares it exactly with the record's
    // text.
    id.isId = false;
    id.text = Upper(arg);
    return id;
}

// An integer id never equals a string id, so string "5" differs from id 5. "#5" has already become
// id 5.
bool SameId(const ResourceId& a, const ResourceId& b)
{
    return a.isId == b.isId && (a.isId ? a.id == b.id : a.text == b.text);
}

// A null hModule means the main module; while none is set, Lookup(nullptr) yields nullptr.
ResourceModule* ModuleOrMain(HMODULE hModule)
{
    return Lookup(hModule ? hModule : mainModule);
}

} // namespace

// Reads the whole file, parses it, and registers it. On any failure *error is set, nothing is
// registered, and unique_ptr frees the partial module; error must be non-null.
HMODULE LoadResourceModule(const std::string& path, const std::u16string& fileName, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return nullptr;
    }
    auto module = std::make_unique<ResourceModule>();
    module->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!ParseResFile(module->bytes, &module->records, error)) {
        *error = path + ": " + *error;
        return nullptr;
    }
    for (char16_t c : fileName) {
        module->fileName.push_back(UpperAscii(c));
    }
    // Registration comes last, so a handle becomes findable only once the module is complete.
    std::lock_guard<std::mutex> guard(modulesLock);
    modules.insert(module.get());
    // Ownership moves to the set and is given back in UnloadResourceModule.
    return reinterpret_cast<HMODULE>(module.release());
}

void UnloadResourceModule(HMODULE handle)
{
    auto* module = reinterpret_cast<ResourceModule*>(handle);
    {
        std::lock_guard<std::mutex> guard(modulesLock);
        // An unknown handle, or a second unload of the same one, returns here without touching
        // memory.
        if (!modules.erase(module)) {
            return;
        }
        // Clearing this keeps a null hModule from resolving to the module about to be freed.
        if (mainModule == handle) {
            mainModule = nullptr;
        }
    }
    // Icons built from these records are released before the records go with the module.
    ForgetModuleIcons(module->records);
    delete module;
}

// The value is not checked against the set; Lookup rejects it later if it is not registered.
void SetMainResourceModule(HMODULE module)
{
    std::lock_guard<std::mutex> guard(modulesLock);
    mainModule = module;
}

// An unknown handle yields a static empty vector, so callers can iterate without a null check. A
// null handle does not fall back to the main module here.
const std::vector<ResourceRecord>& ResourceRecords(HMODULE handle)
{
    static const std::vector<ResourceRecord> none;
    ResourceModule* module = Lookup(handle);
    return module ? module->records : none;
}

const ResourceRecord* FindRecord(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD language, bool exact)
{
    ResourceModule* module = ModuleOrMain(hModule);
    // A missing module, or one with no records, is reported before the arguments are checked.
    if (!module || module->records.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    if (!lpType || !lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const ResourceId type = ArgumentId(lpType);
    const ResourceId name = ArgumentId(lpName);
    std::vector<const ResourceRecord*> versions;
    // Lets a missing name (the type exists) be told apart from a missing type.
    bool typeSeen = false;
    // Collects every language version of (type, name) in file order.
    for (const ResourceRecord& record : module->records) {
        if (SameId(record.type, type)) {
            typeSeen = true;
            if (SameId(record.name, name)) {
                versions.push_back(&record);
            }
        }
    }
    if (versions.empty()) {
        SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // An exact request takes the first version with exactly that LANGID and has no
    // primary-language fallback.
    if (exact) {
        for (const ResourceRecord* record : versions) {
            if (record->language == language) {
                return record;
            }
        }
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return nullptr;
    }
    // versions is non-empty here, which PickLanguageVersion requires.
    return PickLanguageVersion(versions);
}

} // namespace Platform

using Platform::FindRecord;

// A null name returns the main module, possibly null, without setting an error. Otherwise the
// query is compared case-insensitively for ASCII, so "res.dll" matches "RES.DLL". The set is
// ordered by address.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (!lpModuleName) {
        std::lock_guard<std::mutex> guard(Platform::modulesLock);
        return Platform::mainModule;
    }
    const std::u16string wanted = Platform::Upper(lpModuleName);
    std::lock_guard<std::mutex> guard(Platform::modulesLock);
    for (Platform::ResourceModule* module : Platform::modules) {
        if (module->fileName == wanted) {
            return reinterpret_cast<HMODULE>(module);
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// FindRecord takes type before name, the reverse of this signature. The language is always chosen
// from the thread's UI language.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    auto* record = FindRecord(hModule, lpType, lpName, 0, false);
    return reinterpret_cast<HRSRC>(const_cast<Platform::ResourceRecord*>(record));
}

// Neutral (LANGID 0) picks a version the same way FindResourceW does. Any other value, such as
// 0x0407, must match exactly.
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    const bool exact = wLanguage != MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    auto* record = FindRecord(hModule, lpType, lpName, wLanguage, exact);
    return reinterpret_cast<HRSRC>(const_cast<Platform::ResourceRecord*>(record));
}

namespace {

// The record that hResInfo stands for, when it belongs to the module.
const Platform::ResourceRecord* RecordOf(HMODULE hModule, HRSRC hResInfo)
{
    // A null hModule means the main module.
    Platform::ResourceModule* module = Platform::ModuleOrMain(hModule);
    auto* record = reinterpret_cast<const Platform::ResourceRecord*>(hResInfo);
    if (!module || !record) {
        return nullptr;
    }
    const auto& records = module->records;
    // Accepts the handle only if it points into this module's records array, so an HRSRC from
    // another module is rejected.
    if (records.empty() || record < records.data() || record >= records.data() + records.size()) {
        return nullptr;
    }
    return record;
}

} // namespace

// The returned handle is the record's data pointer, and it stays valid until the module is
// unloaded.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo)
{
    const Platform::ResourceRecord* record = RecordOf(hModule, hResInfo);
    if (!record) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // The data stays mapped with the module; the handle is its address, as on Windows.
    return reinterpret_cast<HGLOBAL>(const_cast<BYTE*>(record->data));
}

// Returns the handle unchanged; a null handle stays null.
LPVOID LockResource(HGLOBAL hResData)
{
    return hResData;
}

// Returns 0 with the last error set when the HRSRC is not one of the module's records.
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
    const Platform::ResourceRecord* record = RecordOf(hModule, hResInfo);
    if (!record) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return record->size;
}

// Does nothing: the data lives until its module is unloaded.
BOOL FreeResource(HGLOBAL)
{
    return FALSE;
}
