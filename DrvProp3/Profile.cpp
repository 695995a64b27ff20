// The profile's warning flag, the product information key's values and the README.
#include "DrvProp3/Profile.h"

#include "DrvProp3/resource.h"
#include "Shared/ProductInfo.h"

#include <shellapi.h>

bool ProfileShowWarning()
{
    CWinApp* app = AfxGetApp();
    // Without an application object the warning counts as shown, the same as the default 1.
    return app == nullptr || app->GetProfileInt(L"", kProfileShowWarn, 1) != 0;
}

void WriteProfileShowWarning(bool show)
{
    // Without an application object nothing is written.
    if (CWinApp* app = AfxGetApp()) {
        app->WriteProfileInt(L"", kProfileShowWarn, show ? 1 : 0);
    }
}

namespace {
// Values this long or longer count as absent.
constexpr DWORD kProductValueBytes = 360;
} // namespace

bool ReadProductInfo(LPCWSTR name, CString& value)
{
    CString path;
    // The L"" prefixes make the two macros wide literals; the path is CLSID\<clsid>\<subkey> under
    // HKEY_CLASSES_ROOT.
    path.Format(L"%s\\%s\\%s", L"CLSID", L"" PRODUCT_INFO_CLSID, L"" PRODUCT_INFO_SUBKEY);
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    bool found = false;
    DWORD type = 0, size = 0;
    // The first query only asks for type and size; the value is read only when it is REG_SZ and
    // under 360 bytes.
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size < kProductValueBytes) {
        // 181 zeroed characters: 180 for the 360 bytes plus one more that stays null.
        WCHAR buffer[kProductValueBytes / sizeof(WCHAR) + 1] = {};
        DWORD bytes = kProductValueBytes;
        if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            // Up to the first null or the end of the stored data.
            value = CString(buffer, static_cast<int>(bytes / sizeof(WCHAR)));
            // Cuts at the first null, which drops the stored terminator.
            int end = value.Find(L'\0');
            if (end >= 0) {
                value = value.Left(end);
            }
            found = true;
        }
    }
    ::RegCloseKey(key);
    return found;
}

CString ReadmePath()
{
    CString folder;
    // A null name reads the key's default value; an empty folder gives no path.
    if (!ReadProductInfo(nullptr, folder) || folder.IsEmpty()) {
        return CString();
    }
    CString name;
    if (!name.LoadString(IDS_README_PATH)) {
        return CString();
    }
    CString path;
    path.Format(L"%s\\%s", static_cast<LPCWSTR>(folder), static_cast<LPCWSTR>(name));
    return path;
}

bool ReadmeExists()
{
    CString path = ReadmePath();
    if (path.IsEmpty()) {
        return false;
    }
    WIN32_FIND_DATAW found = {};
    HANDLE search = ::FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::FindClose(search);
    // A directory of that name does not count.
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void ShowReadme()
{
    // ReadmePath is built again for the shell call.
    if (ReadmeExists()) {
        ::ShellExecuteW(nullptr, L"open", ReadmePath(), L"", L"", SW_SHOW);
    }
}
