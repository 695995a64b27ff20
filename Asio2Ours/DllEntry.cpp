// The library's entry routine and the two exports COM calls: the class object and whether the
// library may be unloaded.
#include "Asio2Ours/ClassFactory.h"
#include "Asio2Ours/DllExports.h"

#include <new>

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        moduleInstance = instance;
    }
    for (int i = 0; i < classTableCount; ++i) {
        if (classTable[i].initRoutine != nullptr) {
            if (reason == DLL_PROCESS_ATTACH) {
                classTable[i].initRoutine(TRUE);
            } else if (reason == DLL_PROCESS_DETACH) {
                classTable[i].initRoutine(FALSE);
            }
        }
    }
    return TRUE;
}

// The language run time's start-up calls DllMain once it has run; the library's own entry
// routine follows from there.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    return DllEntryPoint(instance, reason, reserved);
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* object)
{
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < classTableCount; ++i) {
        if (!IsEqualGUID(rclsid, *classTable[i].classId)) {
            continue;
        }
        CClassFactory* factory = new (std::nothrow) CClassFactory(&classTable[i]);
        if (factory == nullptr) {
            *object = nullptr;
            return E_OUTOFMEMORY;
        }
        *object = static_cast<IClassFactory*>(factory);
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    return serverLockCount > 0 || activeObjectCount != 0 ? S_FALSE : S_OK;
}
