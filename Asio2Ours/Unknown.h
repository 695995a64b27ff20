// COM identity of the driver's objects: the non-delegating IUnknown that answers for an object
// whether or not it lives inside an aggregate, and the base that counts live objects for
// DllCanUnloadNow.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "Asio2Ours/HostExport.h"

// In a namespace of their own: the host build links these beside the kernel's port class, whose
// own CUnknown and INonDelegatingUnknown are other classes.
namespace AsioCom {

// The inner IUnknown of an aggregatable object: never forwarded to the outer object.
struct INonDelegatingUnknown
{
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Counts the live objects of the library (interlocked, so objects may die on any thread).
class ASIO_HOST_EXPORT CBaseObject
{
public:
    explicit CBaseObject(const WCHAR* name);
    ~CBaseObject();

    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ActiveObjects();
};

class ASIO_HOST_EXPORT CUnknown : public INonDelegatingUnknown, public CBaseObject
{
public:
    // The outer object when created inside an aggregate, else this object's own inner IUnknown.
    CUnknown(const WCHAR* name, IUnknown* outer);
    virtual ~CUnknown() = default;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown* Owner() const { return owner; }

protected:
    // The IUnknown calls of an aggregated object's outer interfaces: to the outer object, or to
    // this object's own inner IUnknown (called directly, as the same slots).
    HRESULT OwnerQueryInterface(REFIID riid, void** object);
    ULONG OwnerAddRef();
    ULONG OwnerRelease();

private:
    IUnknown* SelfAsUnknown();

    IUnknown* owner;
    volatile LONG refCount = 0;
};

} // namespace AsioCom

using AsioCom::CBaseObject;
using AsioCom::CUnknown;
using AsioCom::INonDelegatingUnknown;

// The class table's create function: the object's inner IUnknown, or null when out of memory.
// A failure status deletes the object again (the driver's construction never sets one).
typedef CUnknown* (*CreateObjectFn)(IUnknown* outer, HRESULT* status);
