// The driver object's COM identity and the answers that need no unit.
#include "Asio2Ours/AsioOurs.h"

#include <string.h>

// {6B0E4C2A-93D5-4F71-A8E2-3C57D91B04F6}
extern "C" const CLSID CLSID_TaloStation = {
    0x6b0e4c2a, 0x93d5, 0x4f71, {0xa8, 0xe2, 0x3c, 0x57, 0xd9, 0x1b, 0x04, 0xf6}};

AsioOursBase::AsioOursBase(IUnknown* outer) : CUnknown(L"TALO-STATION", outer) {}

HRESULT STDMETHODCALLTYPE AsioOursBase::QueryInterface(REFIID riid, void** object)
{
    return OwnerQueryInterface(riid, object);
}

ULONG STDMETHODCALLTYPE AsioOursBase::AddRef()
{
    return OwnerAddRef();
}

ULONG STDMETHODCALLTYPE AsioOursBase::Release()
{
    return OwnerRelease();
}

HRESULT STDMETHODCALLTYPE AsioOursBase::NonDelegatingQueryInterface(REFIID riid, void** object)
{
    // Hosts ask for IASIO with the driver's class identifier.
    if (object != nullptr && IsEqualGUID(riid, CLSID_TaloStation)) {
        *object = static_cast<IASIO*>(this);
        AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, object);
}

void AsioOursBase::getDriverName(char* name)
{
    if (name != nullptr) {
        memcpy(name, kAsioDriverName, sizeof(kAsioDriverName));
    }
}

LONG AsioOursBase::getDriverVersion()
{
    return 1;
}

ASIOError AsioOursBase::outputReady()
{
    return ASE_OK;
}
