// What regsvr32 does for a test: load the library, call its (un)registration export, free it.
#include "Platform/Win32/ComHost.h"

namespace {

HRESULT CallExport(const std::u16string& path, const char* name)
{
    HMODULE library = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
    if (library == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    typedef HRESULT(STDAPICALLTYPE * Routine)();
    auto routine = reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    HRESULT hr = routine != nullptr ? routine() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    FreeLibrary(library);
    return hr;
}

} // namespace

namespace Platform {

HRESULT RegisterServer(const std::u16string& path)
{
    return CallExport(path, "DllRegisterServer");
}

HRESULT UnregisterServer(const std::u16string& path)
{
    return CallExport(path, "DllUnregisterServer");
}

} // namespace Platform
