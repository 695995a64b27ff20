// The standard unknown of port class drivers for the Windows build: the toolchain's stdunk.h
// declares CUnknown but no library of the toolchain implements it, and a kernel image has no C++
// run time to supply the operator delete that a deleting destructor calls. Objects come from
// pool (new (PoolType, Tag) T), so delete gives the memory back to pool.
#include "Platform/WinPrelude/KernelPrelude.h"

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_ref_count(0), m_outer_unknown(pUnknownOuter)
{
    // Not aggregated: the object is its own outer unknown (the non-delegating methods sit in the
    // slots of IUnknown's).
    if (m_outer_unknown == NULL) {
        m_outer_unknown = reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(this));
    }
}

CUnknown::~CUnknown() {}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid)
{
    if (IsEqualGUIDAligned(rIID, IID_IUnknown)) {
        *ppVoid = reinterpret_cast<PVOID>(static_cast<PNONDELEGATINGUNKNOWN>(this));
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return (ULONG)InterlockedIncrement(&m_ref_count);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_ref_count);
    if (count == 0) {
        // Keeps a release from the destructor from deleting twice.
        m_ref_count = 1;
        delete this;
    }
    return (ULONG)count;
}

void operator delete(void* memory) noexcept
{
    if (memory != NULL) {
        ExFreePool(memory);
    }
}

void operator delete(void* memory, size_t) noexcept
{
    if (memory != NULL) {
        ExFreePool(memory);
    }
}
