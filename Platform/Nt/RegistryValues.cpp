// The value routines: query and enumerate in the three information layouts, set and delete.
#include "Platform/Nt/RegistryInternal.h"
#include "Sim/Core/Thread.h"

#include <mutex>

using namespace Platform::Registry;

namespace {

// Only these three layouts can be written by WriteValueInformation. The callers reject any other
// class before they open the key, so the default branch there can assume the partial layout.
bool IsValueClass(KEY_VALUE_INFORMATION_CLASS informationClass)
{
    return informationClass == KeyValueBasicInformation || informationClass == KeyValueFullInformation ||
           informationClass == KeyValuePartialInformation;
}

// Builds the fixed header on the stack. It then passes WriteLayout the header, the variable pieces
// as (offset, source, length) triples, and the total size the layout needs. Name and data lengths
// are byte counts.
NTSTATUS WriteValueInformation(const Value& value, KEY_VALUE_INFORMATION_CLASS informationClass, PVOID buffer,
                               ULONG length, PULONG resultLength)
{
    const ULONG nameLength = ByteLength(value.name);
    const ULONG dataLength = static_cast<ULONG>(value.data.size());
    switch (informationClass) {
    case KeyValueBasicInformation: {
        KEY_VALUE_BASIC_INFORMATION header{};
        const ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        header.Type = value.type;
        header.NameLength = nameLength;
        return WriteLayout(buffer, length, &header, fixed, {{fixed, value.name.data(), nameLength}},
                           fixed + nameLength, resultLength);
    }
    case KeyValueFullInformation: {
        KEY_VALUE_FULL_INFORMATION header{};
        const ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next multiple of 4 after the name. For example, if fixed plus
        // nameLength is 30, then (30 + 3) & ~3 is 32, which leaves two padding bytes between the
        // name and the data.
        const ULONG dataOffset = (fixed + nameLength + 3) & ~3u;
        header.Type = value.type;
        header.DataOffset = dataOffset;
        header.DataLength = dataLength;
        header.NameLength = nameLength;
        return WriteLayout(
            buffer, length, &header, fixed,
            {{fixed, value.name.data(), nameLength}, {dataOffset, value.data.data(), dataLength}},
            dataOffset + dataLength, resultLength);
    }
    // Only KeyValuePartialInformation reaches this branch, because the callers have already passed
    // the class through IsValueClass.
    default: {
        KEY_VALUE_PARTIAL_INFORMATION header{};
        const ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        header.Type = value.type;
        header.DataLength = dataLength;
        return WriteLayout(buffer, length, &header, fixed, {{fixed, value.data.data(), dataLength}},
                           fixed + dataLength, resultLength);
    }
    }
}

// References the key of a handle and takes the store lock; fails for a deleted key.
class LockedKey
{
public:
    // If the reference fails, the lock is not taken. For a deleted key the lock is still held when
    // STATUS_KEY_DELETED is returned, and it is released when the LockedKey is destroyed.
    NTSTATUS Open(HANDLE handle)
    {
        NTSTATUS status = ReferenceKey(handle, &key_);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        guard_ = std::unique_lock<std::mutex>(Store::Current().Lock());
        return key_->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
    }
    // Use this only after Open has succeeded; otherwise key_ is empty.
    Key* operator->() const { return key_.get(); }

private:
    std::shared_ptr<Key> key_;
    // guard_ is declared after key_, so it is destroyed first. The store lock is therefore
    // released before the key's reference is dropped.
    std::unique_lock<std::mutex> guard_;
};

} // namespace

// The steps run in order: the IRQL check, the scheduling point, then argument validation, and only
// then the lock. A null buffer is accepted only when Length is 0.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength, const std::source_location& where)
{
    if (!CheckPassive("ZwQueryValueKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    Sim::SchedulingPoint(); // the caller may wait for the registry's lock here
    std::u16string_view name;
    if (!ResultLength || (!KeyValueInformation && Length != 0) || !IsValueClass(KeyValueInformationClass) ||
        !NT_SUCCESS(ReadName(ValueName, kMaxValueNameChars, &name))) {
        return STATUS_INVALID_PARAMETER;
    }
    LockedKey key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The Value pointer stays valid only while the lock is held. The layout is therefore written
    // before `key` goes out of scope at return.
    const Value* value = key->FindValue(name);
    if (!value) {
        *ResultLength = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return WriteValueInformation(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Values are found by position in key->values, so no name is read. For example, with three values,
// indexes 0 to 2 answer and index 3 gives STATUS_NO_MORE_ENTRIES with ResultLength set to 0.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength, const std::source_location& where)
{
    if (!CheckPassive("ZwEnumerateValueKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!ResultLength || (!KeyValueInformation && Length != 0) || !IsValueClass(KeyValueInformationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    LockedKey key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Index >= key->values.size()) {
        *ResultLength = 0;
        return STATUS_NO_MORE_ENTRIES;
    }
    return WriteValueInformation(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                 ResultLength);
}

// Data may be null only when DataSize is 0. An oversized DataSize is checked after the name, so a
// malformed name is reported as STATUS_INVALID_PARAMETER first.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize, const std::source_location& where)
{
    UNREFERENCED_PARAMETER(TitleIndex); // reserved: the platform ignores it
    if (!CheckPassive("ZwSetValueKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    Sim::SchedulingPoint(); // the caller may wait for the registry's lock here
    std::u16string_view name;
    if ((!Data && DataSize != 0) || !NT_SUCCESS(ReadName(ValueName, kMaxValueNameChars, &name))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DataSize > kMaxValueDataBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Store& store = Store::Current(); // not under the store lock: it may create the store
    LockedKey key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // SetValue is given the store's current time. Changed runs while the store lock is still held,
    // because `key` is released only at return.
    key->SetValue(name, Type, static_cast<const UCHAR*>(Data), DataSize, Store::Now());
    store.Changed();
    return STATUS_SUCCESS;
}

// When DeleteValue finds no value with that name, the call fails and Changed is not called.
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, const std::source_location& where)
{
    if (!CheckPassive("ZwDeleteValueKey", where)) {
        return STATUS_UNSUCCESSFUL;
    }
    std::u16string_view name;
    if (!NT_SUCCESS(ReadName(ValueName, kMaxValueNameChars, &name))) {
        return STATUS_INVALID_PARAMETER;
    }
    Store& store = Store::Current(); // not under the store lock: it may create the store
    LockedKey key;
    NTSTATUS status = key.Open(KeyHandle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!key->DeleteValue(name, Store::Now())) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    store.Changed();
    return STATUS_SUCCESS;
}
