// The application's profile under HKCU\Software\<registry key>\<application name>\<section>,
// over the registry of the platform (the simulated machine's in the host build).
#include "AfxApp.h"

#include <vector>

namespace {

// The section's key, created when `create`; null when there is none (or no registry key is set).
HKEY SectionKey(const CWinApp& app, LPCWSTR section, bool create)
{
    // Any of the three names missing gives no key. With registry key "MyKey", application "Demo"
    // and section "Settings" the path is Software\MyKey\Demo\Settings.
    if (app.m_pszRegistryKey == nullptr || app.m_pszAppName == nullptr || section == nullptr) {
        return nullptr;
    }
    // The empty section is the application's key itself.
    CString path;
    if (section[0] == 0) {
        path.Format(L"Software\\%s\\%s", app.m_pszRegistryKey, app.m_pszAppName);
    } else {
        path.Format(L"Software\\%s\\%s\\%s", app.m_pszRegistryKey, app.m_pszAppName, section);
    }
    HKEY key = nullptr;
    // Creating opens an existing key or makes the missing keys of the path, with read and write
    // access; otherwise an existing key is opened for reading only.
    LONG status = create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                             nullptr, &key, nullptr)
                         : ::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key);
    // The caller must close a key it receives.
    return status == ERROR_SUCCESS ? key : nullptr;
}

} // namespace

UINT CWinApp::GetProfileInt(LPCWSTR section, LPCWSTR entry, int defaultValue)
{
    // Reading never creates the section; a missing section gives the default.
    HKEY key = SectionKey(*this, section, false);
    if (key == nullptr) {
        return static_cast<UINT>(defaultValue);
    }
    DWORD value = 0, type = 0, size = sizeof value;
    LONG status = ::RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    ::RegCloseKey(key);
    // Only a REG_DWORD of exactly four bytes counts; a missing value or any other type gives the
    // default, and a default of -1 comes back as 0xFFFFFFFF.
    return (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value)
               ? value
               : static_cast<UINT>(defaultValue);
}

BOOL CWinApp::WriteProfileInt(LPCWSTR section, LPCWSTR entry, int value)
{
    HKEY key = SectionKey(*this, section, true);
    if (key == nullptr) {
        return FALSE;
    }
    // A negative value is stored as its two's-complement bits, which GetProfileInt returns as the
    // same UINT.
    DWORD data = static_cast<DWORD>(value);
    LONG status =
        ::RegSetValueExW(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

CString CWinApp::GetProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultValue)
{
    CString result(defaultValue);
    HKEY key = SectionKey(*this, section, false);
    if (key == nullptr) {
        return result;
    }
    DWORD type = 0, size = 0;
    // The first query, without a buffer, only measures the value in bytes; a value of any type
    // other than REG_SZ leaves the default.
    if (::RegQueryValueExW(key, entry, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        // The stored text need not end with a null: read into a buffer one character longer.
        std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, 0);
        DWORD bytes = size;
        // If the second read fails, the default is kept.
        if (::RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) ==
            ERROR_SUCCESS) {
            // The text ends at its first null, so a stored terminator or an embedded null ends the
            // result.
            result = CString(text.data());
        }
    }
    ::RegCloseKey(key);
    return result;
}

BOOL CWinApp::WriteProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR value)
{
    HKEY key = SectionKey(*this, section, true);
    if (key == nullptr) {
        return FALSE;
    }
    LONG status;
    // A null value deletes the entry; deleting an entry that does not exist answers FALSE.
    if (value == nullptr) {
        status = ::RegDeleteValueW(key, entry);
    } else {
        CString text(value);
        // The size counts the terminating null: "abc" is stored as 4 × 2 = 8 bytes.
        status =
            ::RegSetValueExW(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(text)),
                             static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)));
    }
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

BOOL CWinApp::GetProfileBinary(LPCWSTR section, LPCWSTR entry, BYTE** data, UINT* bytes)
{
    *data = nullptr;
    *bytes = 0;
    HKEY key = SectionKey(*this, section, false);
    if (key == nullptr) {
        return FALSE;
    }
    DWORD type = 0, size = 0;
    BOOL ok = FALSE;
    if (::RegQueryValueExW(key, entry, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_BINARY) {
        // The caller frees the bytes with delete[], as the framework documents.
        BYTE* buffer = new BYTE[size > 0 ? size : 1];
        if (::RegQueryValueExW(key, entry, nullptr, &type, buffer, &size) == ERROR_SUCCESS) {
            *data = buffer;
            *bytes = size;
            ok = TRUE;
        } else {
            // The buffer is freed when the second read fails, and the outputs stay null and 0.
            delete[] buffer;
        }
    }
    ::RegCloseKey(key);
    return ok;
}

BOOL CWinApp::WriteProfileBinary(LPCWSTR section, LPCWSTR entry, BYTE* data, UINT bytes)
{
    HKEY key = SectionKey(*this, section, true);
    if (key == nullptr) {
        return FALSE;
    }
    // The bytes are stored as given, with no length limit checked here.
    LONG status = ::RegSetValueExW(key, entry, 0, REG_BINARY, data, bytes);
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}
