// Key objects and the key routines: open, create, delete, flush and enumerate subkeys.
#include "Platform/Nt/RegistryInternal.h"
#include "Platform/Nt/ObHost.h"
#include "Platform/Nt/AllocationFaults.h"

#include "Platform/Nt/Rtl.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Thread.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The body of a key object: a share of the key, so that a deleted key outlives its handles.
struct KeyBody
{
    // Copied out by ReferenceKey; the body's own share is released only when the object is
    // destroyed.
    std::shared_ptr<Platform::Registry::Key> key;
};

void DeleteKeyBody(PVOID body)
{
    // Only the destructor runs, since the body was built with placement new inside memory
    // CreateObject owns; dropping the share may free a deleted key nobody else holds.
    static_cast<KeyBody*>(body)->~KeyBody();
}

POBJECT_TYPE gKeyType = Platform::CreateObjectType({"Key", &DeleteKeyBody, nullptr});

} // namespace

POBJECT_TYPE* CmKeyObjectType = &gKeyType;

namespace Platform::Registry {

NTSTATUS ReferenceKey(HANDLE handle, std::shared_ptr<Key>* key)
{
    PVOID object = nullptr;
    // The object type is checked here, so a handle to anything but a key object fails; the object
    // reference is dropped at once, the copied share keeping the key alive.
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, gKeyType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *key = static_cast<KeyBody*>(object)->key;
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

namespace {

// Generic rights as the registry maps them; the WOW64 view flags are not access rights.
ACCESS_MASK MapAccess(ACCESS_MASK desired)
{
    // Example: GENERIC_READ | KEY_WOW64_64KEY | KEY_SET_VALUE gives KEY_SET_VALUE | KEY_READ.
    ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                     MAXIMUM_ALLOWED | KEY_WOW64_RES);
    if (desired & GENERIC_READ) {
        access |= KEY_READ;
    }
    if (desired & GENERIC_WRITE) {
        access |= KEY_WRITE;
    }
    if (desired & GENERIC_EXECUTE) {
        access |= KEY_EXECUTE;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= KEY_ALL_ACCESS;
    }
    return access;
}

struct CreateRequest
{
    // The routine asked and its caller's line, to which the key object is attributed.
    const char* routine = nullptr;
    const std::source_location* where = nullptr;
    // create, className and isVolatile are inputs; created is the output, set only when the walk
    // adds the final key.
    bool create = false;
    std::u16string_view className;
    bool isVolatile = false;
    bool created = false;
};

// Finds (or creates) the key named by the attributes and makes a key object for it.
NTSTATUS OpenKeyObject(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                       CreateRequest& request)
{
    if (!keyHandle || !attributes) {
        return STATUS_INVALID_PARAMETER;
    }
    *keyHandle = nullptr;
    if (attributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name;
    // An odd byte length is reported as an invalid name before ReadName, whose own failure becomes
    // STATUS_INVALID_PARAMETER; a null ObjectName leaves the name empty.
    if (attributes->ObjectName && attributes->ObjectName->Length % sizeof(WCHAR) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (attributes->ObjectName &&
        !NT_SUCCESS(ReadName(attributes->ObjectName, UNICODE_STRING_MAX_CHARS, &name))) {
        return STATUS_INVALID_PARAMETER;
    }

    std::shared_ptr<Key> base;
    std::vector<std::u16string_view> names;
    NTSTATUS status;
    // Relative to RootDirectory an empty name opens that key itself, since SplitKeyPath gives no
    // names; an absolute empty name fails with STATUS_OBJECT_PATH_SYNTAX_BAD.
    if (attributes->RootDirectory) {
        if (!name.empty() && name[0] == u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        // The base is referenced before the store lock is taken; whether it was deleted meanwhile
        // is checked under the lock below.
        status = ReferenceKey(attributes->RootDirectory, &base);
        if (NT_SUCCESS(status)) {
            status = SplitKeyPath(name, &names);
        }
    } else {
        status = SplitAbsolutePath(name, &names);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The key object is what low resources refuse; its pool is not counted again.
    if (AllocationRefused(AllocationKind::RegistryKey, request.routine, *request.where)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID object = nullptr;
    {
        NestedAllocations nested;
        object = CreateObject(gKeyType, sizeof(KeyBody));
    }
    if (!object) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The body is constructed before any later failure, because the final ObDereferenceObject
    // destroys the object through DeleteKeyBody on every path.
    KeyBody* body = new (object) KeyBody();

    Store& store = Store::Current();
    {
        std::lock_guard<std::mutex> guard(store.Lock());
        Key* key = base ? base.get() : store.Root();
        if (key->deleted) {
            status = STATUS_KEY_DELETED;
        }
        // Only the last name may be created: for names A\B\C with B missing, the walk fails with
        // STATUS_OBJECT_NAME_NOT_FOUND at B, whereas CreatePath would make both.
        for (size_t i = 0; NT_SUCCESS(status) && i < names.size(); ++i) {
            Key* child = key->Child(names[i]);
            if (!child && request.create && i + 1 == names.size()) {
                // No key can be added directly under \Registry; a volatile parent takes only
                // volatile children, while a volatile child under a non-volatile parent is
                // allowed; depth is capped at kMaxDepth.
                if (key == store.Root()) {
                    status = STATUS_ACCESS_DENIED;
                } else if (key->isVolatile && !request.isVolatile) {
                    status = STATUS_CHILD_MUST_BE_VOLATILE;
                } else if (key->depth >= kMaxDepth) {
                    status = STATUS_INVALID_PARAMETER;
                } else {
                    // AddChild copies the class, so the caller's Class buffer is not held after
                    // the call; Changed is called under the lock, as it requires.
                    child = key->AddChild(names[i], request.isVolatile, request.className, Store::Now());
                    request.created = true;
                    store.Changed();
                }
            } else if (!child) {
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            }
            // A null child comes only with a failed status, which ends the loop before it is
            // dereferenced.
            key = child;
        }
        if (NT_SUCCESS(status)) {
            // Keys are owned by shared_ptr (root_ and the subkeys map), so shared_from_this holds;
            // the body's share keeps the key readable after deletion.
            body->key = key->shared_from_this();
        }
    }

    if (NT_SUCCESS(status)) {
        status = InsertHandle(object, MapAccess(desiredAccess),
                              (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0, keyHandle);
    }
    // The handle holds its own reference; a failed open frees the object here.
    ObDereferenceObject(object);
    if (!NT_SUCCESS(status)) {
        *keyHandle = nullptr;
    }
    return status;
}

} // namespace

} // namespace Platform::Registry

using namespace Platform::Registry;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                   const std::source_location& where)
{
    // A call the verifier stops returns STATUS_UNSUCCESSFUL with *KeyHandle untouched.
    if (!CheckPassive("ZwOpenKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    Sim::SchedulingPoint(); // the caller may wait for the registry's lock here
    CreateRequest request;
    request.routine = "ZwOpenKey";
    request.where = &where;
    return OpenKeyObject(KeyHandle, DesiredAccess, ObjectAttributes, request);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition,
                     const std::source_location& where)
{
    UNREFERENCED_PARAMETER(TitleIndex); // reserved: the platform ignores it
    if (!CheckPassive("ZwCreateKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    Sim::SchedulingPoint(); // the caller may wait for the registry's lock here
    CreateRequest request;
    request.routine = "ZwCreateKey";
    request.where = &where;
    request.create = true;
    // No links and no backup semantics here; opening a link is opening the key itself.
    if (CreateOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_OPEN_LINK)) {
        return STATUS_INVALID_PARAMETER;
    }
    request.isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    // The class only matters when the key is created; an existing key keeps its own class.
    if (Class && !NT_SUCCESS(ReadName(Class, UNICODE_STRING_MAX_CHARS, &request.className))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = OpenKeyObject(KeyHandle, DesiredAccess, ObjectAttributes, request);
    // Disposition is written only on success; created tells whether the final name was new.
    if (NT_SUCCESS(status) && Disposition) {
        *Disposition = request.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle, const std::source_location& where)
{
    if (!CheckPassive("ZwDeleteKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store& store = Store::Current();
    std::lock_guard<std::mutex> guard(store.Lock());
    if (key->deleted) {
        return STATUS_KEY_DELETED;
    }
    // Unlike DeleteRegistryKey, only a key without subkeys can be deleted, and a predefined key
    // never.
    if (key->isPredefined || !key->subkeys.empty()) {
        return STATUS_CANNOT_DELETE;
    }
    // Handles still holding the key keep it alive; calls through them then answer
    // STATUS_KEY_DELETED.
    key->Detach(Store::Now());
    store.Changed();
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle, const std::source_location& where)
{
    if (!CheckPassive("ZwFlushKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store& store = Store::Current();
    {
        std::lock_guard<std::mutex> guard(store.Lock());
        if (key->deleted) {
            return STATUS_KEY_DELETED;
        }
    }
    // The store lock is released first: Flush takes fileLock_ and then the store lock, which is
    // not recursive. The whole registry is written, not only this key.
    return store.Flush();
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength,
                        const std::source_location& where)
{
    if (!CheckPassive("ZwEnumerateKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    // A null buffer is allowed only with Length 0, as a call that asks only for the size.
    if (!ResultLength || (!KeyInformation && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyFullInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Key> key;
    NTSTATUS status = ReferenceKey(KeyHandle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Store& store = Store::Current();
    std::lock_guard<std::mutex> guard(store.Lock());
    if (key->deleted) {
        return STATUS_KEY_DELETED;
    }
    // With three subkeys, indexes 0 to 2 are entries and 3 returns STATUS_NO_MORE_ENTRIES with a
    // zero length.
    if (Index >= key->subkeys.size()) {
        *ResultLength = 0;
        return STATUS_NO_MORE_ENTRIES;
    }
    auto it = key->subkeys.begin();
    // Order follows the upper-cased names, so adding or deleting a subkey between calls shifts the
    // indexes; advancing is linear in Index.
    std::advance(it, Index);
    const Key& subkey = *it->second;

    if (KeyInformationClass == KeyBasicInformation) {
        KEY_BASIC_INFORMATION header{};
        // The name follows the fixed part without a terminator: a name "Abc" gives NameLength 6
        // and a required size of fixed + 6.
        const ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        header.LastWriteTime.QuadPart = subkey.lastWriteTime;
        header.NameLength = ByteLength(subkey.name);
        return WriteLayout(KeyInformation, Length, &header, fixed,
                           {{fixed, subkey.name.data(), header.NameLength}}, fixed + header.NameLength,
                           ResultLength);
    }

    KEY_FULL_INFORMATION header{};
    const ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
    header.LastWriteTime.QuadPart = subkey.lastWriteTime;
    header.ClassOffset = fixed;
    header.ClassLength = ByteLength(subkey.className);
    // The counts and maxima describe the enumerated subkey's own subkeys and values, with lengths
    // in bytes.
    header.SubKeys = static_cast<ULONG>(subkey.subkeys.size());
    for (const auto& entry : subkey.subkeys) {
        header.MaxNameLen = std::max(header.MaxNameLen, ByteLength(entry.second->name));
        header.MaxClassLen = std::max(header.MaxClassLen, ByteLength(entry.second->className));
    }
    header.Values = static_cast<ULONG>(subkey.values.size());
    for (const Value& value : subkey.values) {
        header.MaxValueNameLen = std::max(header.MaxValueNameLen, ByteLength(value.name));
        header.MaxValueDataLen = std::max(header.MaxValueDataLen, static_cast<ULONG>(value.data.size()));
    }
    return WriteLayout(KeyInformation, Length, &header, fixed,
                       {{fixed, subkey.className.data(), header.ClassLength}}, fixed + header.ClassLength,
                       ResultLength);
}
