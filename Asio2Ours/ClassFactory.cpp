// The class factory: hands out the driver object through its inner IUnknown, refusing
// aggregation unless IUnknown is asked for.
#include "Asio2Ours/ClassFactory.h"

#include "Asio2Ours/AsioOurs.h"

#include <new>

const ClassTableEntry classTable[] = {
    {L"TALO-STATION", &CLSID_TaloStation, AsioOurs::CreateInstance, nullptr},
};
const int classTableCount = 1;

HINSTANCE moduleInstance = nullptr;
volatile LONG activeObjectCount = 0;
LONG serverLockCount = 0;

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef()
{
    return static_cast<ULONG>(++refCount);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    if (--refCount == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(refCount);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    // An aggregate's outer object must hold the inner IUnknown.
    if (outer != nullptr && !IsEqualGUID(riid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    HRESULT status = S_OK;
    CUnknown* created = entry->create(outer, &status);
    if (created == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(status)) {
        delete created;
        return status;
    }
    // The object lives on only through the reference the query hands out.
    created->NonDelegatingAddRef();
    HRESULT hr = created->NonDelegatingQueryInterface(riid, object);
    created->NonDelegatingRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    if (lock) {
        ++serverLockCount;
    } else {
        --serverLockCount;
    }
    return S_OK;
}
