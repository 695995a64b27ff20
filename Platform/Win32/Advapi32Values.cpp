// advapi32's registry values: query (size first or into a buffer), set and delete, in wide and
// ANSI forms; the ANSI forms convert string data to and from the ANSI code page.
#include "Platform/Win32/AnsiText.h"
#include "Platform/Win32/RegistryView.h"

#include "Platform/Nt/Kernel.h"
#include "Platform/Nt/WideString.h"

#include <cstring>

namespace Platform::Win32Registry {

namespace {

// Wraps a value name as a counted string whose buffer points into `text`, so `text` must outlive
// it. Callers check the name against kMaxValueNameChars first, which keeps the byte length at or
// below 32766 so it fits the USHORT.
struct CountedValueName
{
    explicit CountedValueName(const std::u16string& text)
    {
        name.Buffer = const_cast<WCHAR*>(AsWide(text.data()));
        name.Length = name.MaximumLength = static_cast<USHORT>(text.size() * sizeof(char16_t));
    }
    UNICODE_STRING name;
};

// These are the types whose data the ANSI forms convert between UTF-16 and the code page.
bool IsStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Value names longer than the platform's limit never reach a key.
constexpr size_t kMaxValueNameChars = 16383;

} // namespace

// Starts with room for 256 data bytes. When the value is larger, the kernel reports the size it
// needs in `length`, the buffer is grown to that and the query is repeated. The loop ends only on
// success or on a failure other than a short buffer. A name too long to exist is reported as not
// found.
LONG QueryValue(HKEY key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data)
{
    CallKey call;
    LONG error = call.Open(key, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (name.size() > kMaxValueNameChars) {
        return ERROR_FILE_NOT_FOUND;
    }
    CountedValueName counted(name);
    std::vector<UCHAR> buffer(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 256);
    for (;;) {
        ULONG length = 0;
        NTSTATUS status = ZwQueryValueKey(call.Handle(), &counted.name, KeyValuePartialInformation,
                                          buffer.data(), static_cast<ULONG>(buffer.size()), &length);
        // For a 1000-byte value, the first call fails and reports the full record size, and the
        // second call fits. If the value grows in between, the loop simply runs again.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
            buffer.resize(length);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return ErrorOf(status);
        }
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        *type = info->Type;
        data->assign(info->Data, info->Data + info->DataLength);
        return ERROR_SUCCESS;
    }
}

LONG SetValue(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size)
{
    CallKey call;
    LONG error = call.Open(key, KEY_SET_VALUE);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Null data is allowed only with a size of zero. In that case a one-byte local is passed so
    // the kernel still gets a pointer, and an empty value is stored.
    if (data == nullptr && size != 0) {
        return ERROR_NOACCESS;
    }
    // Unlike query and delete, an over-long name here is a bad parameter rather than "not found".
    // The key is opened before this check, so a bad handle is reported first.
    if (name.size() > kMaxValueNameChars) {
        return ERROR_INVALID_PARAMETER;
    }
    CountedValueName counted(name);
    BYTE empty = 0;
    return ErrorOf(
        ZwSetValueKey(call.Handle(), &counted.name, 0, type, const_cast<BYTE*>(data ? data : &empty), size));
}

LONG DeleteValue(HKEY key, const std::u16string& name)
{
    CallKey call;
    LONG error = call.Open(key, KEY_SET_VALUE);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (name.size() > kMaxValueNameChars) {
        return ERROR_FILE_NOT_FOUND;
    }
    CountedValueName counted(name);
    return ErrorOf(ZwDeleteValueKey(call.Handle(), &counted.name));
}

namespace {

// The common tail of both query forms: the type, then the size alone or the data.
LONG AnswerQuery(DWORD type, const std::vector<BYTE>& data, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    // There are three cases. With no lpcbData, only the type is returned. With no lpData, this is
    // a size query. With a buffer too small, the needed size is written, the buffer is left
    // unchanged and ERROR_MORE_DATA is returned; a 10-byte value with *lpcbData of 8 gives 10 and
    // ERROR_MORE_DATA.
    if (lpType) {
        *lpType = type;
    }
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD size = static_cast<DWORD>(data.size());
    if (lpData != nullptr && *lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (lpData != nullptr && size > 0) {
        std::memcpy(lpData, data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

} // namespace

} // namespace Platform::Win32Registry

using namespace Platform::Win32Registry;

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    // A data buffer without a size pointer is refused, since its length would be unknown.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG error = QueryValue(hKey, WideArgument(lpValueName), &type, &data);
    return error != ERROR_SUCCESS ? error : AnswerQuery(type, data, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    LONG error = QueryValue(hKey, Platform::AnsiArgument(lpValueName), &type, &data);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Conversion happens before AnswerQuery, so the caller's sizes and ERROR_MORE_DATA checks
    // count ANSI bytes rather than the stored UTF-16 bytes.
    if (IsStringType(type)) {
        // One ANSI byte per UTF-16 unit; an odd last byte is no character and is dropped.
        std::u16string wide(data.size() / 2, u'\0');
        std::memcpy(wide.data(), data.data(), wide.size() * sizeof(char16_t));
        std::string narrow = Platform::Utf16ToAnsi(wide);
        data.assign(narrow.begin(), narrow.end());
    }
    return AnswerQuery(type, data, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValue(hKey, WideArgument(lpValueName), dwType, lpData, cbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    std::u16string name = Platform::AnsiArgument(lpValueName);
    // Non-string types, and null data, are stored as given. String data is read as cbData
    // code-page bytes and stored as UTF-16 with its size in bytes, so ASCII "ab" with cbData 2 is
    // stored as 4 bytes.
    if (!IsStringType(dwType) || lpData == nullptr) {
        return SetValue(hKey, name, dwType, lpData, cbData);
    }
    std::u16string wide =
        Platform::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
    return SetValue(hKey, name, dwType, reinterpret_cast<const BYTE*>(wide.data()),
                    static_cast<DWORD>(wide.size() * sizeof(char16_t)));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return DeleteValue(hKey, WideArgument(lpValueName));
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return DeleteValue(hKey, Platform::AnsiArgument(lpValueName));
}
