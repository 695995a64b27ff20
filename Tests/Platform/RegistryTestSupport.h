// Small helpers for the registry tests: counted names, opening and creating keys by path, and
// reading text back as UTF-8 (gtest must never print a 16-bit wchar_t).
#pragma once

#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/RegistryHost.h"
#include "Platform/Nt/WideString.h"
#include "Sim/Core/Machine.h"

#include <string>
#include <vector>

namespace RegistryTest {

// A counted string over a literal, usable where a PUNICODE_STRING is wanted.
class Name
{
public:
    explicit Name(const WCHAR* text) { RtlInitUnicodeString(&string_, text); }
    operator PUNICODE_STRING() { return &string_; }

private:
    UNICODE_STRING string_;
};

inline std::string Utf8(const WCHAR* text, size_t chars)
{
    return Platform::Utf16ToUtf8(std::u16string_view(Platform::AsU16(text), chars));
}
inline std::string Utf8(const WCHAR* text)
{
    return Platform::Utf16ToUtf8(Platform::WideToU16(text));
}

inline NTSTATUS CreateKey(HANDLE* handle, const WCHAR* path, HANDLE root = nullptr,
                          ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr,
                          ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE)
{
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name, attributes, root, nullptr);
    return ZwCreateKey(handle, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disposition);
}

inline NTSTATUS OpenKey(HANDLE* handle, const WCHAR* path, HANDLE root = nullptr,
                        ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE)
{
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name, attributes, root, nullptr);
    return ZwOpenKey(handle, KEY_ALL_ACCESS, &oa);
}

inline NTSTATUS SetDword(HANDLE key, const WCHAR* valueName, ULONG value)
{
    Name name(valueName);
    return ZwSetValueKey(key, name, 0, REG_DWORD, &value, sizeof(value));
}

// The data of a value through partial information, or an empty vector when the query fails.
inline std::vector<UCHAR> QueryData(HANDLE key, const WCHAR* valueName, ULONG* type = nullptr)
{
    Name name(valueName);
    ULONG needed = 0;
    ZwQueryValueKey(key, name, KeyValuePartialInformation, nullptr, 0, &needed);
    std::vector<UCHAR> buffer(needed ? needed : 1);
    if (!NT_SUCCESS(ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), &needed))) {
        return {};
    }
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (type) {
        *type = info->Type;
    }
    return std::vector<UCHAR>(info->Data, info->Data + info->DataLength);
}

} // namespace RegistryTest
