// The test server's library: DllMain, the four COM exports, its class factory and object.
#include "TestServer.h"

#include <new>

namespace TestServer {

const CLSID kClassId = {0x5A1E0001, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const IID kCounterId = {0x5A1E0002, 0x1234, 0x4321, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
bool failAttach = false;

namespace {

Calls gSeen;
std::u16string gPath;

class Counter : public ICounter
{
public:
    Counter() { InterlockedIncrement(&gSeen.liveObjects); }
    virtual ~Counter() { InterlockedDecrement(&gSeen.liveObjects); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kCounterId)) {
            *object = static_cast<ICounter*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    LONG STDMETHODCALLTYPE Next() override { return ++value_; }

private:
    LONG refs_ = 0;
    LONG value_ = 0;
};

class Factory final : public IClassFactory
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        Counter* counter = new (std::nothrow) Counter;
        if (counter == nullptr) {
            return E_OUTOFMEMORY;
        }
        counter->AddRef();
        HRESULT hr = counter->QueryInterface(riid, object);
        counter->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock) {
            InterlockedIncrement(&gSeen.locks);
        } else {
            InterlockedDecrement(&gSeen.locks);
        }
        return S_OK;
    }

private:
    ULONG refs_ = 0;
};

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        if (failAttach) {
            return FALSE;
        }
        ++gSeen.attaches;
        gSeen.instance = instance;
        gSeen.threadCallsOff = DisableThreadLibraryCalls(instance) != FALSE;
    } else if (reason == DLL_PROCESS_DETACH) {
        ++gSeen.detaches;
    }
    return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object)
{
    if (!IsEqualGUID(clsid, kClassId)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    Factory* factory = new Factory;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return gSeen.liveObjects == 0 && gSeen.locks == 0 ? S_OK : S_FALSE;
}

HKEY ClassKey(bool create)
{
    WCHAR clsid[40];
    StringFromGUID2(kClassId, clsid, 40);
    std::u16string name = u"CLSID\\" + std::u16string(reinterpret_cast<const char16_t*>(clsid));
    HKEY key = nullptr;
    LONG error = create ? RegCreateKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(name.c_str()), 0,
                                          nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
                        : RegOpenKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(name.c_str()), 0,
                                        KEY_ALL_ACCESS, &key);
    return error == ERROR_SUCCESS ? key : nullptr;
}

HRESULT STDAPICALLTYPE DllRegisterServer()
{
    HKEY key = ClassKey(true);
    HKEY inproc = nullptr;
    if (key == nullptr || RegCreateKeyExW(key, L"InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &inproc, nullptr) != ERROR_SUCCESS) {
        return E_FAIL;
    }
    RegSetValueExW(inproc, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(gPath.c_str()),
                   static_cast<DWORD>((gPath.size() + 1) * sizeof(char16_t)));
    RegCloseKey(inproc);
    RegCloseKey(key);
    return S_OK;
}

HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    HKEY key = ClassKey(false);
    if (key == nullptr) {
        return S_OK;
    }
    RegDeleteKeyW(key, L"InprocServer32");
    RegCloseKey(key);
    WCHAR clsid[40];
    StringFromGUID2(kClassId, clsid, 40);
    std::u16string name = u"CLSID\\" + std::u16string(reinterpret_cast<const char16_t*>(clsid));
    RegDeleteKeyW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(name.c_str()));
    return S_OK;
}

} // namespace

Calls& Seen()
{
    return gSeen;
}

void Reset()
{
    gSeen = Calls{};
    failAttach = false;
}

Platform::LinkedModule Module(const std::u16string& path, bool is32Bit, bool withClassObject)
{
    gPath = path;
    Platform::LinkedModule module{path, is32Bit, DllMain, {}};
    if (withClassObject) {
        module.exports.push_back({"DllGetClassObject", 5, Platform::ExportAddress(DllGetClassObject)});
    }
    module.exports.push_back({"DllCanUnloadNow", 4, Platform::ExportAddress(DllCanUnloadNow)});
    module.exports.push_back({"DllRegisterServer", 2, Platform::ExportAddress(DllRegisterServer)});
    module.exports.push_back({"DllUnregisterServer", 3, Platform::ExportAddress(DllUnregisterServer)});
    return module;
}

} // namespace TestServer
