// The standard unknown's reference count and its identity answer.
#include "Platform/PortCls/StdUnknown.h"

CUnknown::CUnknown(PUNKNOWN UnknownOuter) : m_lRefCount(0), m_pUnknownOuter(UnknownOuter)
{
    m_self.owner = this;
    if (m_pUnknownOuter == NULL) {
        // When not aggregated, the IUnknown calls forwarded by the interfaces reach m_self, which
        // calls the non-delegating methods below.
        m_pUnknownOuter = &m_self;
    }
}

CUnknown::~CUnknown() = default;

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object)
{
    if (IsEqualGUIDAligned(Interface, IID_IUnknown)) {
        *Object = static_cast<PUNKNOWN>(&m_self);
        // The answer carries its own reference, which the caller releases.
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    // The count starts at 0, so the first AddRef makes it 1.
    return (ULONG)InterlockedIncrement(&m_lRefCount);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Keeps a release from the destructor from deleting twice.
        m_lRefCount = 1;
        delete this;
    }
    // Answers the local copy because the members are gone after delete; 0 means the object was
    // destroyed.
    return (ULONG)count;
}
