// The library's live-object count and the aggregatable inner IUnknown.
#include "Asio2Ours/Unknown.h"

#include "Asio2Ours/ClassFactory.h"

namespace AsioCom {

CBaseObject::CBaseObject(const WCHAR*)
{
    InterlockedIncrement(&activeObjectCount);
}

CBaseObject::~CBaseObject()
{
    InterlockedDecrement(&activeObjectCount);
}

LONG CBaseObject::ActiveObjects()
{
    return activeObjectCount;
}

CUnknown::CUnknown(const WCHAR* name, IUnknown* outer)
    : CBaseObject(name), owner(outer != nullptr ? outer : SelfAsUnknown())
{
}

IUnknown* CUnknown::SelfAsUnknown()
{
    // The inner IUnknown has IUnknown's three slots in the same order: an aggregate's outer
    // object and COM call it as an IUnknown.
    return reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this));
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** object)
{
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *object = SelfAsUnknown();
        NonDelegatingAddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    LONG count = InterlockedIncrement(&refCount);
    return count > 1 ? static_cast<ULONG>(count) : 1;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&refCount);
    if (count == 0) {
        // Kept at 1 while the destructor runs, so that a reference it takes and drops again
        // cannot delete the object a second time.
        refCount = 1;
        delete this;
        return 0;
    }
    return count > 1 ? static_cast<ULONG>(count) : 1;
}

HRESULT CUnknown::OwnerQueryInterface(REFIID riid, void** object)
{
    return owner == SelfAsUnknown() ? NonDelegatingQueryInterface(riid, object)
                                    : owner->QueryInterface(riid, object);
}

ULONG CUnknown::OwnerAddRef()
{
    return owner == SelfAsUnknown() ? NonDelegatingAddRef() : owner->AddRef();
}

ULONG CUnknown::OwnerRelease()
{
    return owner == SelfAsUnknown() ? NonDelegatingRelease() : owner->Release();
}

} // namespace AsioCom
