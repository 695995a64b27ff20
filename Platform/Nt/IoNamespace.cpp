// The object namespace of the I/O manager: device names, symbolic links and driver names, one
// namespace per machine. Names compare without regard to case, as the object manager's
// directories do for the names that drivers and CreateFile use.
#include "Platform/Nt/IoPrivate.h"
#include "Platform/Nt/AllocationFaults.h"
#include "Platform/Nt/IrqlRules.h"

namespace Platform {

namespace {

// Bounds the symbolic-link hops that ResolveDevice follows, so a chain of links that never reaches
// a device (such as two links naming each other) ends in STATUS_OBJECT_NAME_NOT_FOUND after 32
// rounds instead of looping.
constexpr int kMaximumLinkDepth = 32;

bool HasPrefixNoCase(const std::u16string& s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && EqualNoCase(std::u16string_view(s).substr(0, prefix.size()), prefix);
}

} // namespace

std::u16string IopNormalizeName(const std::u16string& name)
{
    for (std::u16string_view prefix : {u"\\DosDevices\\", u"\\GLOBAL??\\"}) {
        if (HasPrefixNoCase(name, prefix)) {
            return u"\\??\\" + name.substr(prefix.size());
        }
    }
    return name;
}

std::u16string IopNameKey(const std::u16string& name)
{
    return UpcaseU16(IopNormalizeName(name));
}

IoNamespace& IoNamespace::Current()
{
    return Sim::Machine::Current().Service<IoNamespace>();
}

bool IoNamespace::Insert(const std::u16string& name, const IoNameEntry& entry)
{
    // emplace never overwrites: an existing key of any kind leaves its entry as it was and answers
    // false.
    return names_.emplace(IopNameKey(name), entry).second;
}

bool IoNamespace::Remove(const std::u16string& name)
{
    return names_.erase(IopNameKey(name)) != 0;
}

const IoNameEntry* IoNamespace::Find(const std::u16string& name) const
{
    auto it = names_.find(IopNameKey(name));
    // The pointer is into a std::map node, so it stays valid until that key is removed. Callers
    // read it under the database lock.
    return it == names_.end() ? nullptr : &it->second;
}

NTSTATUS IoNamespace::ResolveDevice(const std::u16string& path, PDEVICE_OBJECT* device,
                                    std::u16string* remainder) const
{
    std::u16string current = IopNormalizeName(path);
    for (int depth = 0; depth < kMaximumLinkDepth; ++depth) {
        // The longest prefix that ends at a path separator names the object; what follows is
        // parsed by the object (a device takes it as the file name).
        size_t end = current.size();
        const IoNameEntry* entry = nullptr;
        while (end > 1) {
            entry = Find(current.substr(0, end));
            if (entry != nullptr) {
                break;
            }
            size_t slash = current.rfind(u'\\', end - 1);
            // A separator at 0 would leave only "\", so the root alone is never looked up.
            if (slash == std::u16string::npos || slash == 0) {
                break;
            }
            end = slash;
        }
        if (entry == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        switch (entry->kind) {
        case IoNameEntry::Kind::Device:
            *device = entry->device;
            *remainder = current.substr(end);
            return STATUS_SUCCESS;
        case IoNameEntry::Kind::SymbolicLink:
            // The tail that was not matched rides along behind the normalized target, and the next
            // round resolves the joined path from scratch. The target is stored as given and is
            // normalized only here.
            current = IopNormalizeName(entry->target) + current.substr(end);
            break;
        case IoNameEntry::Kind::Driver:
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    // Only reached once kMaximumLinkDepth links have been followed without reaching a device or a
    // failure.
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace Platform

using namespace Platform;

namespace {

bool IsValidName(PUNICODE_STRING name)
{
    // Only absolute names pass: at least one whole WCHAR, an even byte length and a leading
    // backslash. MaximumLength is not looked at.
    return name != nullptr && name->Buffer != nullptr && name->Length >= sizeof(WCHAR) &&
           name->Length % sizeof(WCHAR) == 0 && name->Buffer[0] == L'\\';
}

} // namespace

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName,
                              const std::source_location& where)
{
    CheckIrql("IoCreateSymbolicLink", where);
    if (!IsValidName(SymbolicLinkName) || !IsValidName(DeviceName)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (AllocationRefused(AllocationKind::SymbolicLink, "IoCreateSymbolicLink", where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string link = IopString(SymbolicLinkName);
    // The device name is kept as text and is not looked up, so a link may be created before its
    // target exists; resolution is what fails later.
    IoNameEntry entry{IoNameEntry::Kind::SymbolicLink, nullptr, IopString(DeviceName)};
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    // A name that exists already, whether device, link or driver, gives
    // STATUS_OBJECT_NAME_COLLISION.
    return IoNamespace::Current().Insert(link, entry) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName,
                                         const std::source_location& where)
{
    CheckIrql("IoCreateUnprotectedSymbolicLink", where);
    // The simulation has no security descriptors: the link is the same as a protected one.
    return IoCreateSymbolicLink(SymbolicLinkName, DeviceName, where);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName, const std::source_location& where)
{
    CheckIrql("IoDeleteSymbolicLink", where);
    if (!IsValidName(SymbolicLinkName)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string link = IopString(SymbolicLinkName);
    std::lock_guard<std::mutex> lock(IopDatabaseLock());
    IoNamespace& names = IoNamespace::Current();
    // Find, the kind check and Remove run under one hold of the lock, so the entry cannot change
    // between them.
    const IoNameEntry* entry = names.Find(link);
    if (entry == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Device and driver names cannot be deleted through here and stay in the namespace.
    if (entry->kind != IoNameEntry::Kind::SymbolicLink) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    names.Remove(link);
    return STATUS_SUCCESS;
}
