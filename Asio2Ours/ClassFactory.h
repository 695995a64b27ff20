// The library's one-class table and its class factory, and the module-wide counts that
// DllCanUnloadNow answers from.
#pragma once

#include "Asio2Ours/Unknown.h"

struct ClassTableEntry
{
    const WCHAR* name;
    const CLSID* classId;
    CreateObjectFn create;
    void (*initRoutine)(BOOL loading); // per-class set-up at attach (TRUE) and detach; may be null
};

extern const ClassTableEntry classTable[];
extern const int classTableCount;

extern ASIO_HOST_EXPORT HINSTANCE moduleInstance;
extern volatile LONG activeObjectCount; // live CBaseObjects; interlocked
extern LONG serverLockCount;            // LockServer's count; plain

class CClassFactory : public IClassFactory
{
public:
    explicit CClassFactory(const ClassTableEntry* classEntry) : entry(classEntry) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    const ClassTableEntry* entry;
    LONG refCount = 0; // plain: a factory is used by one thread at a time
};
