// Kernel-mode COM as port class uses it: GUIDs as interface identifiers, the interface
// declaration macros and IUnknown, whose QueryInterface answers an NTSTATUS (an unknown
// identifier fails with STATUS_INVALID_PARAMETER and leaves the out pointer NULL).
#pragma once

#include "Platform/Nt/Io.h"

typedef GUID IID;
typedef GUID CLSID;
#ifdef __cplusplus
typedef const IID& REFIID;
typedef const GUID& REFGUID;
typedef const CLSID& REFCLSID;
#endif

#define EXTERN_C extern "C"
#define STDMETHODCALLTYPE
#define STDMETHOD(method)        virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP             NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type)      type STDMETHODCALLTYPE
#define PURE                     = 0
#define THIS_
#define THIS                            void
#define DECLARE_INTERFACE(iface)        struct iface
#define DECLARE_INTERFACE_(iface, base) struct iface : public base

inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           *reinterpret_cast<const ULONG64*>(a.Data4) == *reinterpret_cast<const ULONG64*>(b.Data4);
}
#define IsEqualGUIDAligned(a, b) IsEqualGUID(a, b)

DECLARE_INTERFACE(IUnknown)
{
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID iid, PVOID * object) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
};
typedef IUnknown* PUNKNOWN;

// The three methods every interface starts with, for interfaces derived from IUnknown.
#define DEFINE_ABSTRACT_UNKNOWN()                                                                            \
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;                  \
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;                                                                    \
    STDMETHOD_(ULONG, Release)(THIS) PURE;

EXTERN_C const GUID IID_IUnknown;
