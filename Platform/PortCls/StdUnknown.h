// The standard unknown of port class drivers: an object holds its interfaces first and the
// CUnknown base last. CUnknown keeps the reference count and the outer unknown (itself when
// the object is not aggregated); the interfaces' IUnknown methods forward to the outer unknown
// (DECLARE_STD_UNKNOWN), and the object's NonDelegatingQueryInterface answers its interfaces.
// At a count of 0 the object is deleted through its virtual destructor and its pool is freed.
#pragma once

#include "Platform/Nt/Ex.h"
#include "Platform/PortCls/Unknown.h"

DECLARE_INTERFACE(INonDelegatingUnknown)
{
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID iid, PVOID * object) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown
{
public:
    // With a NULL outer unknown the object is its own outer unknown.
    explicit CUnknown(PUNKNOWN UnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    // Answers IUnknown with the non-delegating unknown; anything else is
    // STATUS_INVALID_PARAMETER with *Object NULL.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    // At 0 the object is destroyed (virtual destructor) and its pool freed.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // Objects are allocated from pool (new (PoolType, Tag) T(...)) and go back to it here, so
    // the deleting destructor frees the whole object whichever base it is reached through.
    static void operator delete(void* memory) { ExFreePool(memory); }

protected:
    volatile LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

private:
    // The outer unknown of an object that is not aggregated: an IUnknown whose methods are the
    // object's non-delegating ones.
    struct SelfUnknown : public IUnknown
    {
        CUnknown* owner;
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Object) override
        {
            return owner->NonDelegatingQueryInterface(InterfaceId, Object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->NonDelegatingRelease(); }
    } m_self;
};

// The IUnknown methods of every interface of an object, forwarded to its outer unknown, and the
// declaration of its own NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                                                \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override;         \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Object) override                       \
    {                                                                                                        \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Object);                                       \
    }                                                                                                        \
    STDMETHODIMP_(ULONG) AddRef() override                                                                   \
    {                                                                                                        \
        return GetOuterUnknown()->AddRef();                                                                  \
    }                                                                                                        \
    STDMETHODIMP_(ULONG) Release() override                                                                  \
    {                                                                                                        \
        return GetOuterUnknown()->Release();                                                                 \
    }

#define DEFINE_STD_CONSTRUCTOR(Class)                                                                        \
    Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

// Casts for NonDelegatingQueryInterface answers.
#define QICAST(Type)        PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))
