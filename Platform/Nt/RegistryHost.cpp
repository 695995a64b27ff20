// Path-based access to the current machine's registry for the simulation and tests.
#include "Platform/Nt/RegistryHost.h"

#include "Platform/Nt/RegistryStore.h"
#include "Platform/Nt/WideString.h"

#include <cstring>
#include <mutex>

namespace Platform {

using Registry::Key;
using Registry::Store;

namespace {

// Runs `action` with the store locked and the path's key (nullptr when it does not exist or
// the path is malformed); create makes missing keys.
template <class Action> auto WithKey(std::string_view path, bool create, bool isVolatile, Action action)
{
    // A path that fails to split leaves valid false but still takes the lock and runs action with
    // nullptr, so every caller treats a malformed path like a missing key.
    std::u16string widePath = Utf8ToUtf16(path);
    std::vector<std::u16string_view> names;
    bool valid = NT_SUCCESS(Registry::SplitAbsolutePath(widePath, &names));
    Store& store = Store::Current();
    // The lock is held while action runs, so the key pointer stays valid and a flush snapshots
    // before or after the whole action; an action must not call back into these functions, since
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(store.Lock());
    Key* key = nullptr;
    if (valid && create) {
        // Finding an existing path changes nothing; the extra lazy flush it may arm is harmless.
        key = store.CreatePath(names, isVolatile);
        store.Changed();
    } else if (valid) {
        // For "\Registry" the names list is empty and Find returns the root itself, so
        // RegistryKeyExists("\Registry") is true.
        key = store.Find(store.Root(), names);
    }
    return action(store, key);
}

bool ValidValueName(const std::u16string& name)
{
    return name.size() <= Registry::kMaxValueNameChars;
}

} // namespace

bool CreateRegistryKey(std::string_view path, bool isVolatile)
{
    // True for a new and an existing key alike; false for a malformed path or a refused name, such
    // as "\Registry\New", which would sit directly under the root.
    return WithKey(path, true, isVolatile, [](Store&, Key* key) { return key != nullptr; });
}

bool RegistryKeyExists(std::string_view path)
{
    return WithKey(path, false, false, [](Store&, Key* key) { return key != nullptr; });
}

bool DeleteRegistryKey(std::string_view path)
{
    return WithKey(path, false, false, [](Store& store, Key* key) {
        // Predefined keys such as \Registry\Machine are refused; unlike ZwDeleteKey, a key with
        // subkeys goes with its whole subtree.
        if (!key || key->isPredefined) {
            return false;
        }
        key->Detach(Store::Now());
        store.Changed();
        return true;
    });
}

std::vector<std::string> RegistrySubkeys(std::string_view path)
{
    return WithKey(path, false, false, [](Store&, Key* key) {
        std::vector<std::string> names;
        if (key) {
            // The map is keyed by upper-cased name, so names come out in that order but with the
            // case they were created with.
            for (const auto& entry : key->subkeys) {
                names.push_back(Utf16ToUtf8(entry.second->name));
            }
        }
        return names;
    });
}

bool SetRegistryValue(std::string_view path, std::string_view name, ULONG type, const void* data, size_t size)
{
    std::u16string valueName = Utf8ToUtf16(name);
    // Checked before any key is made, so a refused value creates no keys; null data is allowed
    // only for an empty value.
    if (!ValidValueName(valueName) || size > Registry::kMaxValueDataBytes || (!data && size != 0)) {
        return false;
    }
    // The change was counted by WithKey's Changed call; with the lock held, the lazy flush cannot
    // snapshot the key before the value is set.
    return WithKey(path, true, false, [&](Store&, Key* key) {
        if (!key) {
            return false;
        }
        // An existing value of the same name in any case keeps its stored name and position; only
        // its type and data change.
        key->SetValue(valueName, type, static_cast<const UCHAR*>(data), size, Store::Now());
        return true;
    });
}

bool SetRegistryValue(std::string_view path, std::string_view name, ULONG type,
                      const std::vector<UCHAR>& data)
{
    return SetRegistryValue(path, name, type, data.data(), data.size());
}

bool SetRegistryDword(std::string_view path, std::string_view name, ULONG value)
{
    return SetRegistryValue(path, name, REG_DWORD, &value, sizeof(value));
}

bool SetRegistryString(std::string_view path, std::string_view name, std::string_view text, ULONG type)
{
    std::u16string wide = Utf8ToUtf16(text);
    // The size counts the terminator: "ab" becomes three units, six bytes.
    return SetRegistryValue(path, name, type, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
}

std::optional<RegistryValue> GetRegistryValue(std::string_view path, std::string_view name)
{
    std::u16string valueName = Utf8ToUtf16(name);
    return WithKey(path, false, false, [&](Store&, Key* key) -> std::optional<RegistryValue> {
        const Registry::Value* value = key ? key->FindValue(valueName) : nullptr;
        if (!value) {
            return std::nullopt;
        }
        return RegistryValue{value->type, value->data};
    });
}

std::optional<ULONG> GetRegistryDword(std::string_view path, std::string_view name)
{
    std::optional<RegistryValue> value = GetRegistryValue(path, name);
    // Type and size must both match, so a REG_DWORD of 3 bytes reads as absent.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(ULONG)) {
        return std::nullopt;
    }
    ULONG result;
    memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

std::optional<std::string> GetRegistryString(std::string_view path, std::string_view name)
{
    std::optional<RegistryValue> value = GetRegistryValue(path, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ && value->type != REG_MULTI_SZ)) {
        return std::nullopt;
    }
    // An odd trailing byte is dropped by the division: 7 bytes give 3 units.
    std::u16string text(value->data.size() / sizeof(char16_t), u'\0');
    memcpy(text.data(), value->data.data(), text.size() * sizeof(char16_t));
    // Text stops at the first null, so a REG_MULTI_SZ yields only its first string; data without a
    // terminator is kept whole.
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos) {
        text.resize(end);
    }
    return Utf16ToUtf8(text);
}

bool DeleteRegistryValue(std::string_view path, std::string_view name)
{
    std::u16string valueName = Utf8ToUtf16(name);
    return WithKey(path, false, false, [&](Store& store, Key* key) {
        if (key == nullptr || !key->DeleteValue(valueName, Store::Now())) {
            return false;
        }
        store.Changed();
        return true;
    });
}

bool FlushRegistry()
{
    // False when writing the temporary file or replacing the file fails; true without writing when
    // there is no disk or the power is cut.
    return NT_SUCCESS(Store::Current().Flush());
}

bool RegistryHasUnwrittenChanges()
{
    return Store::Current().HasUnwrittenChanges();
}

void CutRegistryPower()
{
    Store::Current().CutPower();
}

} // namespace Platform
