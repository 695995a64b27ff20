// What advapi32's registry routines share: the predefined roots, the 32-bit view, absolute paths
// of open keys, access checks of key handles and the key routines' UTF-16 cores, which the wide
// and ANSI forms wrap.
#pragma once

#include "Platform/Nt/HostOnly.h"
#include "Platform/Win32/Windows.h"

#include <string>
#include <string_view>
#include <vector>

namespace Platform::Win32Registry {

// Whether a call with these options sees the 32-bit view: a 32-bit process unless it asks for
// the 64-bit one, a 64-bit process only when it asks for the 32-bit one.
bool Uses32BitView(REGSAM sam);
// The path with the 32-bit view's redirection applied (HKLM\SOFTWARE\X -> SOFTWARE\WOW6432Node\X,
// Classes\CLSID -> Classes\WOW6432Node\CLSID); unchanged for the 64-bit view.
std::u16string Redirect(std::u16string_view path, bool view32);
// The absolute path of a predefined root or of an open key; ERROR_INVALID_HANDLE otherwise.
LONG PathOf(HKEY key, std::u16string* path);
std::u16string Join(std::u16string_view base, std::u16string_view subkey);
// ERROR_ACCESS_DENIED when the handle was not opened with every right in `needed` (predefined
// roots have them all), ERROR_INVALID_HANDLE when it is no key.
LONG CheckAccess(HKEY key, ACCESS_MASK needed);
LONG ErrorOf(NTSTATUS status);

// An open key for one call: the handle itself, or a handle to a predefined root opened for the call.
class CallKey
{
public:
    ~CallKey();
    LONG Open(HKEY key, ACCESS_MASK needed);
    HANDLE Handle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
    bool temporary_ = false;
};

LONG OpenKey(HKEY key, const std::u16string* subkey, DWORD options, REGSAM sam, PHKEY result);
LONG CreateKey(HKEY key, const std::u16string& subkey, const std::u16string* className, DWORD options,
               REGSAM sam, PHKEY result, LPDWORD disposition);
LONG DeleteKey(HKEY key, const std::u16string& subkey);
LONG EnumerateKey(HKEY key, DWORD index, std::u16string* name, FILETIME* lastWrite);
LONG QueryValue(HKEY key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data);
LONG SetValue(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size);
LONG DeleteValue(HKEY key, const std::u16string& name);

// A null name is the empty one.
inline std::u16string WideArgument(LPCWSTR text)
{
    std::u16string result;
    for (const WCHAR* p = text; p && *p; ++p) {
        result.push_back(static_cast<char16_t>(*p));
    }
    return result;
}

} // namespace Platform::Win32Registry
