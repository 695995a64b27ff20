// ole32's start-up per thread and object creation through in-process servers: the class's
// InprocServer32 library, found in the caller's registry view, is loaded through the process's
// loader and asked for its class object, as COM does for CLSCTX_INPROC_SERVER. Apartments are
// not modelled beyond the start-up's answers: an object is called on the thread that calls it.
#include "Platform/Win32/ObjBase.h"
#include "Platform/Win32/WinLibrary.h"

#include "Sim/Core/Process.h"
#include "Sim/Core/Thread.h"
#include "Sim/Core/UserModules.h"

#include <algorithm>
#include <vector>

namespace {

using Sim::UserModules;

// The calling thread's id, which keys each thread's start-up state in modules.comThreads.
ULONG ThreadId()
{
    return Sim::RequireThread("COM").id;
}

// True from a thread's first successful CoInitializeEx until its last matching CoUninitialize,
// because CoUninitialize erases the entry when the count reaches zero.
bool Initialized(UserModules& modules)
{
    std::lock_guard<std::mutex> guard(modules.lock);
    auto it = modules.comThreads.find(ThreadId());
    return it != modules.comThreads.end() && it->second.count > 0;
}

// The default value of HKCR\CLSID\{clsid}\InprocServer32, in the caller's view.
bool InprocServerPath(REFCLSID rclsid, std::vector<WCHAR>* path)
{
    // 40 characters hold the 38 of the braced form plus its null, and only the 38 are copied into
    // the key name.
    WCHAR clsid[40];
    StringFromGUID2(rclsid, clsid, 40);
    std::vector<WCHAR> keyName;
    auto append = [&](const char* text) {
        for (const char* p = text; *p; ++p) {
            keyName.push_back(static_cast<WCHAR>(*p));
        }
    };
    append("CLSID\\");
    keyName.insert(keyName.end(), clsid, clsid + 38);
    append("\\InprocServer32");
    keyName.push_back(0);
    // No WOW64 flag is passed, so the caller's own view decides which CLSID key is read.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.data(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    // The first query passes no buffer and only learns the type and the data's size in bytes. A
    // value that is not a string, or is shorter than one character, fails here.
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR);
    if (ok) {
        // One character more than the data, so that a value stored without its null ends anyway.
        path->assign(size / sizeof(WCHAR) + 1, 0);
        // For example, 10 bytes of data give a 6-character buffer: 5 characters and a null. The
        // second read is passed the size first reported, and a value starting with a null, an
        // empty path, is refused.
        ok = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path->data()), &size) ==
                 ERROR_SUCCESS &&
             (*path)[0] != 0;
    }
    RegCloseKey(key);
    return ok;
}

} // namespace

HRESULT CoInitialize(LPVOID pvReserved)
{
    // It counts together with CoInitializeEx, so a later COINIT_MULTITHREADED start-up on the same
    // thread gets RPC_E_CHANGED_MODE.
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    // The reserved pointer must be null and any flag outside these three is refused.
    // COINIT_MULTITHREADED is 0, so it always passes.
    if (pvReserved != nullptr ||
        (dwCoInit & ~static_cast<DWORD>(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE |
                                        COINIT_SPEED_OVER_MEMORY)) != 0) {
        return E_INVALIDARG;
    }
    Sim::Process& process = Sim::RequireUserProcess("CoInitializeEx");
    UserModules& modules = UserModules::Current();
    // Only the apartment bit sets the model: 0 is multithreaded and 0x2 is apartment. The other
    // two flags are accepted and have no effect.
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    std::lock_guard<std::mutex> guard(modules.lock);
    // operator[] creates a zero-count entry for a thread seen for the first time, and the check
    // below treats such an entry as not started.
    UserModules::ComThread& state = modules.comThreads[ThreadId()];
    if (state.count > 0) {
        // For example, CoInitialize followed by CoInitializeEx(nullptr, COINIT_MULTITHREADED)
        // compares models 0x2 and 0. The second call fails and the count stays 1.
        if (state.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++state.count;
        return S_FALSE;
    }
    state.count = 1;
    state.model = model;
    // The owning process lets CoUninitialize tell whether another thread of the same process still
    // has COM started.
    state.process = &process;
    return S_OK;
}

void CoUninitialize()
{
    Sim::Process& process = Sim::RequireUserProcess("CoUninitialize");
    UserModules& modules = UserModules::Current();
    std::vector<HMODULE> toFree;
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        auto it = modules.comThreads.find(ThreadId());
        if (it == modules.comThreads.end() || it->second.count == 0) {
            return; // not initialised: nothing to undo
        }
        // Only the last of a thread's matching calls goes on to clean up.
        if (--it->second.count > 0) {
            return;
        }
        modules.comThreads.erase(it);
        // Libraries are kept per process, so they are freed only when no remaining thread of this
        // process is initialised.
        bool others = std::any_of(modules.comThreads.begin(), modules.comThreads.end(),
                                  [&](const auto& entry) { return entry.second.process == &process; });
        if (!others) {
            // swap empties the process's list under the lock, so a later CoGetClassObject starts a
            // new list.
            toFree.swap(modules.comLibraries[&process]);
        }
    }
    // FreeLibrary runs after the lock is released, so nothing that runs while a library unloads
    // finds modules.lock held.
    for (HMODULE library : toFree) {
        FreeLibrary(library);
    }
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    // A null ppv is refused. Otherwise *ppv is null on every failure below.
    if (ppv == nullptr) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    Sim::Process& process = Sim::RequireUserProcess("CoGetClassObject");
    UserModules& modules = UserModules::Current();
    if (!Initialized(modules)) {
        return CO_E_NOTINITIALIZED;
    }
    std::vector<WCHAR> path;
    // Only in-process servers are served. A context without CLSCTX_INPROC_SERVER, such as
    // CLSCTX_LOCAL_SERVER alone, gets the same answer as an unregistered class.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0 || !InprocServerPath(rclsid, &path)) {
        return REGDB_E_CLASSNOTREG;
    }
    // Each LoadLibraryW takes one more reference on the library.
    HMODULE library = LoadLibraryW(path.data());
    if (library == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    bool known = false;
    {
        // COM keeps one reference per library and process, until it frees the library.
        std::lock_guard<std::mutex> guard(modules.lock);
        auto& list = modules.comLibraries[&process];
        known = std::find(list.begin(), list.end(), library) != list.end();
        if (!known) {
            list.push_back(library);
        }
    }
    // On a second or later load of a library already in the list, the reference just taken is
    // dropped. Two calls for one server thus leave one list entry and one reference.
    if (known) {
        FreeLibrary(library); // COM's own reference keeps it loaded
    }
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "DllGetClassObject")));
    // A library without the export stays loaded and listed.
    if (getClassObject == nullptr) {
        return CO_E_ERRORINDLL;
    }
    return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    // The factory comes through CoGetClassObject, so start-up, registration and loading errors are
    // returned unchanged.
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory's reference is dropped whether or not creation succeeded.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    Sim::Process& process = Sim::RequireUserProcess("CoFreeUnusedLibraries");
    UserModules& modules = UserModules::Current();
    std::vector<HMODULE> libraries;
    {
        std::lock_guard<std::mutex> guard(modules.lock);
        // The list is copied so that DllCanUnloadNow is called without the lock held.
        libraries = modules.comLibraries[&process];
    }
    for (HMODULE library : libraries) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, "DllCanUnloadNow")));
        // A library without DllCanUnloadNow, or answering anything other than S_OK (S_FALSE
        // included), stays loaded.
        if (canUnload == nullptr || canUnload() != S_OK) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(modules.lock);
            auto& list = modules.comLibraries[&process];
            // The library is removed by value under the lock before COM's reference is released
            // below.
            list.erase(std::remove(list.begin(), list.end(), library), list.end());
        }
        FreeLibrary(library);
    }
}
